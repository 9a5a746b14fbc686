"""Code that runs in the middle of a change the module's caches depend on.

A dictionary watcher of another component, made through ctypes: the module
adds its own watcher at its first call, so a watcher added later runs after
it at every change of a dictionary both watch, after the module's caches were
told and before the change is stored.  Whatever the neighbour's callback runs
there (a call of a module function, a thread that calls one) sees the
dictionary as it still is.  And the release of what a cache held, which can
run a weak-reference callback that calls in.

The scenarios that read freed memory when a cache trusts what it should not
run in child processes (tests/children/cache_hazard.py); this file is plain Python
without pytest so that they can import it.
"""

import contextlib
import ctypes
import importlib
import re
import threading
import types
import weakref

from support.deployment_urls import url_for
from support.facts import REALM_LOOKUP
from support.odd_values import CollidingKey

# The key and the new value are NULL at a clear and at the dictionary's end.
CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p)
# An API handle of its own, so that no other user of ctypes.pythonapi sees these argtypes.
_api = ctypes.PyDLL(None)
_api.PyDict_AddWatcher.argtypes = [CALLBACK]
_api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]
_api.PyDict_Watch.argtypes = [ctypes.c_int, ctypes.py_object]
_api.PyDict_Unwatch.argtypes = [ctypes.c_int, ctypes.py_object]


@contextlib.contextmanager
def _watching(dictionary, callback):
    """`callback(event, dict_address, key, new_value)` watches `dictionary`
    while the block runs.  The watcher is removed on leaving: one left
    installed crashes the interpreter at its exit."""
    c_callback = CALLBACK(callback)
    watcher = _api.PyDict_AddWatcher(c_callback)
    try:
        _api.PyDict_Watch(watcher, dictionary)
        yield
    finally:
        _api.PyDict_Unwatch(watcher, dictionary)
        _api.PyDict_ClearWatcher(watcher)


@contextlib.contextmanager
def neighbour_on_first_event(dictionary, on_first_event):
    """Watches `dictionary`; its first event runs `on_first_event()`, later
    ones nothing.  Yields the list of what that call returned (empty until it
    ran); what the call raised is raised on leaving."""
    returned, errors = [], []

    def callback(_event, dict_address, _key, _new_value):
        if dict_address == id(dictionary) and not (returned or errors):
            try:
                returned.append(on_first_event())
            except BaseException as error:  # raised after the change, in the test
                errors.append(error)
        return 0

    with _watching(dictionary, callback):
        yield returned
    if errors:
        raise errors[0]


@contextlib.contextmanager
def neighbour_on_every_event(dictionary, on_event):
    """Watches `dictionary`; every event runs `on_event()`, while the change it
    is told of is still in flight."""
    with _watching(dictionary, lambda _event, _dict, _key, _new_value: on_event() or 0):
        yield


def touch_re_namespace():
    """A store and a deletion in re's namespace that leave it as it was: the
    next call looks at re afresh, with none of its patterns kept."""
    re.EVENT = None
    del re.EVENT


def calls_in(call):
    """A neighbour's callback that calls in itself."""
    return call


def waits_while_a_thread_calls_in(call):
    """A neighbour's callback that waits while another thread calls in."""

    def wait():
        returned = []
        thread = threading.Thread(target=lambda: returned.append(call()))
        thread.start()
        thread.join()
        return returned[0]

    return wait


def fresh_text(name):
    """A str that no one else holds (never interned, never shared)."""
    return "".join(["endpoint ", name])


def replace_while_a_neighbour_calls_in(target):
    """In a child: replaces a value that only its dictionary holds while a
    neighbour's callback calls in, then returns what the next calls see
    (each is the new value, unless a cache kept the freed one)."""
    module = importlib.import_module(REALM_LOOKUP)
    namespace = vars(module)
    namespace["IAM_URLS"] = {"prod": fresh_text("replaced")}
    call = lambda: module.get_iam_url_from_qx_url(None)  # noqa: E731
    for _ in range(100):
        call()
    if target == "namespace entry":
        watched, key, replacement = namespace, "IAM_URLS", {"prod": fresh_text("new")}
    else:
        watched, key, replacement = namespace["IAM_URLS"], "prod", fresh_text("new")
    with neighbour_on_first_event(watched, call):
        watched[key] = replacement
    return sorted({call() for _ in range(100)})


def rebind_re_while_a_release_calls_in(released):
    """In a child: binds another module as re, so that the next call refills
    the re cache and releases what it held: the module bound before (when
    `released` is "module") or the compiled pattern of the only row (when it
    is "pattern").  A weak-reference callback on that object calls in; returns
    what it and the call after it got, and what the new binding gives."""
    module = importlib.import_module(REALM_LOOKUP)
    namespace = vars(module)
    pattern = r"\.deployment\w*\.example"  # compiled: not a plain literal
    namespace["QUORVEX_URL_PATTERNS"] = {pattern: "dev"}
    url = url_for(pattern.replace("\\w*", ""))
    call = lambda: module.get_iam_url_from_qx_url(url)  # noqa: E731
    if released == "module":
        namespace["re"] = types.ModuleType("re_before")
        namespace["re"].search = lambda pattern, url: None
        for _ in range(100):
            call()
        held = namespace["re"]
    else:
        for _ in range(100):
            call()
        held = re.compile(pattern)  # the object re's cache and the module's hold
        re.purge()
    seen = []
    reference = weakref.ref(held, lambda _reference: seen.append(call()))
    del held
    rebound = types.ModuleType("re_after")
    rebound.search = lambda pattern, url: True
    namespace["re"] = rebound
    seen.append(call())
    return {"seen": seen, "freed": reference() is None, "expected": module.IAM_URLS["dev"]}


def refill_inside_the_lookup(target):
    """In a child: a key with the hash of the looked-up name, whose __eq__
    rebinds what is looked up and calls in, so that the nested call refills
    the cache for the new dictionary while the outer lookup is still under
    way; the old dictionary is then dropped.  Returns what the outer call and
    the next calls got, and what they should get."""
    module = importlib.import_module(REALM_LOOKUP)
    namespace = vars(module)
    call = lambda: module.get_iam_url_from_qx_url(None)  # noqa: E731
    new_table = {"dev": "d2-dev", "test": "d2-test", "prod": fresh_text("d2-prod")}
    armed = []

    def rebind_and_call_in(_other):
        if armed:
            armed.clear()
            namespace["IAM_URLS"] = new_table
            call()
        return False

    if target == "IAM_URLS entry":
        old_table = {CollidingKey("prod", rebind_and_call_in): "k", "prod": fresh_text("d1-prod")}
        namespace["IAM_URLS"] = old_table
    else:  # the namespace entry of IAM_URLS, added again after the key
        # that collides with it, so that a lookup meets that key first
        del namespace["IAM_URLS"]
        namespace[CollidingKey("IAM_URLS", rebind_and_call_in)] = None
        namespace["IAM_URLS"] = {"prod": fresh_text("d1-prod")}
    armed.append(True)
    outer = call()
    old_table = None
    return {"outer": outer, "next": sorted({call() for _ in range(100)}),
            "armed": bool(armed)}

