"""Changes that must reach the very next call, made after many warm calls.

The functions keep module names, `re.search`, the IAM_URLS entries and the
compiled patterns between calls; every test here warms them first, changes
what they were taken from in one of the ways a caller can, and checks that the
next call sees it, and that undoing the change is seen as well.
"""

import builtins
import contextlib
import importlib
import importlib.util
import json
import re
import threading
import types
from unittest import mock

import pytest

from conftest import run_python_json
from facts import native_entries, url_for
from resolution_support import PATTERN_ROWS, entries, realm_lookup

NAMESPACE = vars(realm_lookup)
WARM_CALLS = 300
from_url = realm_lookup.get_iam_url_from_qx_url
get_iam_url = realm_lookup.get_iam_url

FIRST_PATTERN, FIRST_KEY = PATTERN_ROWS[0]
FIRST_URL = url_for(FIRST_PATTERN)
# The first row's suffix in upper case: matched only when case is ignored.
UPPER_URL = "https://tenant" + FIRST_PATTERN.replace("\\", "").upper()
NO_ROW_URL = "https://tenant.unrelated.example/identity"


def endpoint(key):
    return NAMESPACE["IAM_URLS"][key]


def warm(*calls):
    for _ in range(WARM_CALLS):
        for call in calls:
            call()


@pytest.fixture(autouse=True)
def restored():
    """Puts back the module namespace (in its order), both tables and re."""
    namespace = dict(NAMESPACE)
    tables = {name: dict(NAMESPACE[name]) for name in ("IAM_URLS", "QUORVEX_URL_PATTERNS")}
    re_namespace = dict(vars(re))
    search_attributes = (re.search.__code__, re.search.__defaults__, re.search.__kwdefaults__)
    yield
    for name, saved in tables.items():
        namespace[name].clear()
        namespace[name].update(saved)
    NAMESPACE.clear()
    NAMESPACE.update(namespace)
    for name in set(vars(re)) - set(re_namespace):
        delattr(re, name)
    for name, value in re_namespace.items():
        if vars(re).get(name, object()) is not value:
            setattr(re, name, value)
    search = re_namespace["search"]
    search.__code__, search.__defaults__, search.__kwdefaults__ = search_attributes
    re.purge()


# --- module-level names -----------------------------------------------------------


def resolver_stand_in(url):
    return "from the stand-in resolver"


# name: (stand-in, a call that reads the name first, what it gives with the stand-in)
NAME_CASES = {
    "IAM_URLS": (lambda: {"dev": "D", "test": "T", "prod": "P"},
                 lambda: from_url(None), lambda: "P"),
    "QUORVEX_URL_PATTERNS": (lambda: {r"\.unrelated\.example": "dev"},
                             lambda: from_url(NO_ROW_URL), lambda: endpoint("dev")),
    "re": (lambda: types.SimpleNamespace(search=lambda pattern, url: True),
           lambda: from_url(NO_ROW_URL), lambda: endpoint(FIRST_KEY)),
    "get_iam_url_from_qx_url": (lambda: resolver_stand_in, lambda: get_iam_url(),
                                lambda: "from the stand-in resolver"),
}


def bind(name, value, way):
    if way == "attribute":
        setattr(realm_lookup, name, value)
    elif way == "store":
        NAMESPACE[name] = value
    else:
        NAMESPACE.update({name: value})


def unbind(name, way):
    if way == "del":
        del NAMESPACE[name]
    elif way == "pop":
        NAMESPACE.pop(name)
    elif way == "delattr":
        delattr(realm_lookup, name)
    else:
        NAMESPACE.clear()


def check(call, expected):
    result = call()
    assert result is expected or (isinstance(expected, str) and result == expected)


@pytest.mark.parametrize("way", ["attribute", "store", "update"])
@pytest.mark.parametrize("name", sorted(NAME_CASES))
def test_rebinding_a_name_reaches_the_next_call(name, way):
    make, call, result = NAME_CASES[name]
    original, original_result = NAMESPACE[name], call()
    warm(call)
    stand_in = make()
    bind(name, stand_in, way)
    check(call, result())
    warm(call)
    check(call, result())
    bind(name, original, way)
    check(call, original_result)


@pytest.mark.parametrize("way", ["del", "pop", "delattr", "clear"])
@pytest.mark.parametrize("name", sorted(NAME_CASES))
def test_removing_a_name_reaches_the_next_call(name, way):
    _make, call, _result = NAME_CASES[name]
    saved, expected = dict(NAMESPACE), call()
    warm(call)
    unbind(name, way)
    with pytest.raises(NameError) as raised:
        call()
    if way != "clear":
        assert str(raised.value) == f"name '{name}' is not defined"
    NAMESPACE.update(saved)
    check(call, expected)


@pytest.mark.parametrize("name", sorted(NAME_CASES))
def test_built_in_names_are_read_afresh_and_shadowed_again(name):
    make, call, result = NAME_CASES[name]
    original, expected = NAMESPACE[name], call()
    warm(call)
    try:
        setattr(builtins, name, make())
        check(call, expected)  # the module's own name shadows the built-in one
        del NAMESPACE[name]
        check(call, result())
        warm(call)
        setattr(builtins, name, "not callable, not a table")
        with pytest.raises((TypeError, AttributeError)):
            call()
        NAMESPACE[name] = original
        check(call, expected)
    finally:
        delattr(builtins, name)


class Alias(str):
    """A key that claims to equal another text while `active`, with no dict event."""

    def __new__(cls, text, behaviour="equal"):
        alias = super().__new__(cls, "alias of " + text)
        alias.text, alias.behaviour = text, behaviour
        return alias

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        if self.behaviour == "raise":
            raise LookupError("comparison failed")
        return self.behaviour == "equal" and other == self.text


def test_a_non_str_key_in_the_namespace_is_never_served_from_a_cache():
    call = lambda: from_url(None)  # noqa: E731
    stand_in = {"prod": "through the alias"}
    warm(call)
    original = NAMESPACE.pop("IAM_URLS")
    alias = Alias("IAM_URLS")
    NAMESPACE[alias] = stand_in
    assert call() == "through the alias"
    warm(call)
    alias.behaviour = "unequal"
    with pytest.raises(NameError, match="name 'IAM_URLS' is not defined"):
        call()
    alias.behaviour = "equal"
    assert call() == "through the alias"
    del NAMESPACE[alias]
    NAMESPACE["IAM_URLS"] = original
    assert call() is original["prod"]


def test_an_error_of_the_namespace_lookup_propagates_at_its_line():
    warm(lambda: from_url(None), lambda: get_iam_url())
    del NAMESPACE["IAM_URLS"]
    alias = Alias("IAM_URLS", "raise")
    NAMESPACE[alias] = {}
    with pytest.raises(LookupError, match="comparison failed") as raised:
        from_url(None)
    assert native_entries(raised.tb) == entries(("get_iam_url_from_qx_url", 89))
    with pytest.raises(LookupError) as raised:
        get_iam_url(environment="dev")
    assert native_entries(raised.tb) == entries(("get_iam_url", 136))
    alias.behaviour = "unequal"  # only absence goes on to the built-ins
    with pytest.raises(NameError):
        from_url(None)


def test_importlib_reload_keeps_the_functions_answering():
    warm(lambda: from_url(FIRST_URL), lambda: get_iam_url())
    # A reload stores the import attributes into the namespace again.
    assert importlib.reload(realm_lookup) is realm_lookup
    assert from_url(FIRST_URL) is endpoint(FIRST_KEY)
    NAMESPACE["IAM_URLS"] = {"prod": "after the reload"}
    assert get_iam_url() == "after the reload"


# --- the tables --------------------------------------------------------------------

# (change, call, expected result key or error): every way of changing IAM_URLS.
ENDPOINT_CHANGES = [
    ("store", lambda table: table.__setitem__("prod", "new prod"), "new prod"),
    ("update", lambda table: table.update(prod="updated prod"), "updated prod"),
    ("del", lambda table: table.__delitem__("prod"), KeyError),
    ("pop", lambda table: table.pop("prod"), KeyError),
    ("clear", lambda table: table.clear(), KeyError),
    ("setdefault after del", lambda table: (table.pop("prod"), table.setdefault("prod", "again")),
     "again"),
]
ENDPOINT_CALLS = {
    "false url (89)": lambda: from_url(None),
    "no row (104)": lambda: from_url(NO_ROW_URL),
    "environment word (140)": lambda: get_iam_url(environment="Production"),
}


@pytest.mark.parametrize("call", list(ENDPOINT_CALLS.values()), ids=list(ENDPOINT_CALLS))
@pytest.mark.parametrize("change, expected", [(c, e) for _, c, e in ENDPOINT_CHANGES],
                         ids=[name for name, _, _ in ENDPOINT_CHANGES])
def test_changing_iam_urls_reaches_the_next_call(change, expected, call):
    warm(call)
    change(NAMESPACE["IAM_URLS"])
    if expected is KeyError:
        with pytest.raises(KeyError, match="'prod'"):
            call()
    else:
        assert call() == expected
        warm(call)
        NAMESPACE["IAM_URLS"]["prod"] = "once more"
        assert call() == "once more"


def test_a_row_key_reads_the_changed_table():
    call = lambda: from_url(FIRST_URL)  # noqa: E731
    warm(call)
    NAMESPACE["IAM_URLS"][FIRST_KEY] = "changed row endpoint"
    assert call() == "changed row endpoint"
    del NAMESPACE["IAM_URLS"][FIRST_KEY]
    with pytest.raises(KeyError) as raised:
        call()
    assert native_entries(raised.tb) == entries(("get_iam_url_from_qx_url", 100))


def test_a_non_str_key_in_iam_urls_is_never_served_from_a_cache():
    call = lambda: from_url(None)  # noqa: E731
    table = NAMESPACE["IAM_URLS"]
    warm(call)
    del table["prod"]
    alias = Alias("prod")
    table[alias] = "through the alias"
    assert call() == "through the alias"
    warm(call)
    alias.behaviour = "unequal"
    with pytest.raises(KeyError):
        call()


def test_a_replaced_or_collected_table_is_not_served():
    call = lambda: get_iam_url(environment="dev")  # noqa: E731
    for round_ in range(20):
        # A fresh dict often reuses the address of the one just freed.
        NAMESPACE["IAM_URLS"] = {"dev": f"round {round_}"}
        warm(call)
        assert call() == f"round {round_}"
    NAMESPACE["IAM_URLS"] = type("Endpoints", (dict,), {"__missing__": lambda self, key: key})()
    assert call() == "dev"


PATTERN_CHANGES = [
    ("row added", lambda table: table.update({r"\.unrelated\.example": "test"}), "test"),
    ("first row's key changed", lambda table: table.update({FIRST_PATTERN: "prod"}), None),
    ("first row deleted", lambda table: table.pop(FIRST_PATTERN), None),
    ("cleared", lambda table: table.clear(), None),
]


@pytest.mark.parametrize("change, row_key", [(c, k) for _, c, k in PATTERN_CHANGES],
                         ids=[name for name, _, _ in PATTERN_CHANGES])
def test_changing_the_pattern_table_reaches_the_next_call(change, row_key):
    warm(lambda: from_url(FIRST_URL), lambda: from_url(NO_ROW_URL))
    change(NAMESPACE["QUORVEX_URL_PATTERNS"])
    if row_key is None:
        assert from_url(FIRST_URL) is endpoint("prod")
    else:
        assert from_url(NO_ROW_URL) is endpoint(row_key)


# --- re.search ------------------------------------------------------------------------


def ignore_case_code(keyword_only=False):
    """A code object for re.search that adds IGNORECASE (from a keyword default)."""
    source = (
        "def search(pattern, string, flags=0, *, extra=0):\n"
        "    return _compile(pattern, flags | extra).search(string)\n"
        if keyword_only else
        "def search(pattern, string, flags=0):\n"
        "    return _compile(pattern, flags | IGNORECASE).search(string)\n"
    )
    namespace = {}
    exec(source, vars(re), namespace)
    return namespace["search"].__code__


@contextlib.contextmanager
def defaults_ignoring_case():
    saved = re.search.__defaults__
    re.search.__defaults__ = (re.IGNORECASE,)
    yield
    re.search.__defaults__ = saved


@contextlib.contextmanager
def code_ignoring_case():
    saved = re.search.__code__
    re.search.__code__ = ignore_case_code()
    yield
    re.search.__code__ = saved


@contextlib.contextmanager
def keyword_defaults_ignoring_case():
    saved = re.search.__code__, re.search.__kwdefaults__
    re.search.__code__, re.search.__kwdefaults__ = ignore_case_code(True), {"extra": 0}
    assert from_url(UPPER_URL) is endpoint("prod")
    warm(lambda: from_url(UPPER_URL))
    re.search.__kwdefaults__ = {"extra": re.IGNORECASE}
    yield
    re.search.__code__, re.search.__kwdefaults__ = saved


def patched_compile():
    original = re._compile
    return mock.patch.object(re, "_compile", lambda pattern, flags: original(
        pattern, flags | re.IGNORECASE))


@contextlib.contextmanager
def compiler_ignoring_case():
    original = re._compiler.compile
    with mock.patch.object(re._compiler, "compile", lambda pattern, flags: original(
            pattern, flags | re.IGNORECASE)):
        re.purge()
        yield
    re.purge()


def ignoring_case_cache():
    """What re's own cache would hold had every row been compiled ignoring case."""
    return {(str, pattern, 0): re.compile(pattern, re.IGNORECASE) for pattern, _ in PATTERN_ROWS}


def cache_replaced_in_re():
    return mock.patch.object(re, "_cache2", ignoring_case_cache())


def copy_of_re_ignoring_case():
    """A second, genuine-looking re module whose own cache makes it ignore case."""
    spec = importlib.util.find_spec("re")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module._cache2.update(ignoring_case_cache())
    return module


@contextlib.contextmanager
def other_module_bound_as_re():
    NAMESPACE["re"] = copy_of_re_ignoring_case()
    yield
    NAMESPACE["re"] = re


@contextlib.contextmanager
def search_replaced():
    original = re.search
    with mock.patch.object(re, "search", lambda pattern, url: original(pattern, url, re.I)):
        yield


RE_CHANGES = {
    "re.search replaced": search_replaced,
    "__defaults__": defaults_ignoring_case,
    "__code__": code_ignoring_case,
    "__kwdefaults__": keyword_defaults_ignoring_case,
    "re._compile patched": patched_compile,
    "re._compiler.compile patched": compiler_ignoring_case,
    "re._cache2 replaced": cache_replaced_in_re,
    "another module bound as re": other_module_bound_as_re,
}


@pytest.mark.parametrize("change", list(RE_CHANGES.values()), ids=list(RE_CHANGES))
def test_every_change_of_re_search_reaches_the_next_row(change):
    calls = (lambda: from_url(UPPER_URL), lambda: from_url(FIRST_URL),
             lambda: from_url(NO_ROW_URL))
    warm(*calls)
    assert from_url(UPPER_URL) is endpoint("prod")
    with change():
        assert from_url(UPPER_URL) is endpoint(FIRST_KEY)
        warm(*calls)
        assert from_url(UPPER_URL) is endpoint(FIRST_KEY)
        assert from_url(FIRST_URL) is endpoint(FIRST_KEY)
    assert from_url(UPPER_URL) is endpoint("prod")
    warm(*calls)
    assert from_url(UPPER_URL) is endpoint("prod")
    assert from_url(FIRST_URL) is endpoint(FIRST_KEY)


def test_importlib_reload_of_re_is_followed():
    warm(lambda: from_url(FIRST_URL), lambda: from_url(UPPER_URL))
    importlib.reload(re)
    assert from_url(FIRST_URL) is endpoint(FIRST_KEY)
    with defaults_ignoring_case():
        assert from_url(UPPER_URL) is endpoint(FIRST_KEY)
    assert from_url(UPPER_URL) is endpoint("prod")


def test_a_pattern_that_does_not_compile_raises_what_re_search_raises():
    NAMESPACE["QUORVEX_URL_PATTERNS"] = {r"\.fine\.example": "dev", "(": "test"}
    for _ in range(3):
        with pytest.raises(re.error, match="missing \\), unterminated subpattern") as raised:
            from_url(NO_ROW_URL)
        assert native_entries(raised.tb) == entries(("get_iam_url_from_qx_url", 99))
        # The ordinary call of re.search raised it: its frames are in the traceback.
        assert any(frame.name == "search" for frame in
                   __import__("traceback").extract_tb(raised.tb))


def test_more_patterns_than_the_cache_keeps_all_still_decide():
    rows = {fr"\.extra{index}\.example": "test" for index in range(100)}
    NAMESPACE["QUORVEX_URL_PATTERNS"] = rows
    for index in (0, 31, 32, 99):
        url = f"https://tenant.extra{index}.example"
        warm(lambda: from_url(url))
        assert from_url(url) is endpoint("test")
        assert from_url(url.upper()) is endpoint("prod")


def test_a_thread_rebinding_re_while_others_call():
    ignoring = types.SimpleNamespace(search=lambda pattern, url: re.search(pattern, url, re.I))
    stop = threading.Event()
    failures = []

    def rebind():
        while not stop.is_set():
            NAMESPACE["re"] = ignoring
            re.search.__defaults__ = (re.IGNORECASE,)
            NAMESPACE["re"] = re
            re.search.__defaults__ = (0,)

    def call():
        allowed = {id(endpoint("prod")), id(endpoint(FIRST_KEY))}
        for _ in range(3000):
            if id(from_url(UPPER_URL)) not in allowed or from_url(FIRST_URL) is not endpoint(
                    FIRST_KEY):
                failures.append("wrong result")

    threads = [threading.Thread(target=rebind)] + [threading.Thread(target=call)
                                                    for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads[1:]:
        thread.join()
    stop.set()
    threads[0].join()
    assert failures == []
    # Whatever the race left behind, the next call follows the final state.
    assert NAMESPACE["re"] is re and re.search.__defaults__ == (0,)
    assert from_url(UPPER_URL) is endpoint("prod")
    NAMESPACE["re"] = ignoring
    assert from_url(UPPER_URL) is endpoint(FIRST_KEY)


FIRST_CALL_UNDER_FAILURE = r"""
import importlib, json, os, re, sys, _testcapi
from facts import REALM_LOOKUP, url_for
module = importlib.import_module(REALM_LOOKUP)
pattern, key = next(iter(module.QUORVEX_URL_PATTERNS.items()))
# Of the 2-byte kind, so that the call's one allocation that can fail it is its
# lowered copy for the KPZ test.
url, expected = url_for(pattern) + "/\u0100", module.IAM_URLS[key]
for start in range(int(sys.argv[1])):
    pid = os.fork()
    if pid == 0:
        _testcapi.set_nomemory(start, start + 1)
        try:
            kind = "right" if module.get_iam_url_from_qx_url(url) is expected else "wrong"
        except MemoryError:
            kind = "memory"
        except BaseException as error:
            kind = repr(error)
        _testcapi.remove_mem_hooks()
        again = module.get_iam_url_from_qx_url(url) is expected
        # Only a row searched through re.search leaves its pattern in re's cache.
        re.purge()
        module.get_iam_url_from_qx_url(url)
        fast = (str, pattern, 0) not in re._cache2
        os.write(1, (json.dumps([start, kind, again, fast]) + "\n").encode())
        os._exit(0)
    os.waitpid(pid, 0)
"""


def test_a_failing_allocation_in_the_first_call_leaves_the_caches_to_the_next(fresh_python):
    # The very first call fills every cache, takes the copies that later
    # refills compare re's dictionaries with, and the first pattern entry.
    completed = fresh_python(FIRST_CALL_UNDER_FAILURE,
                             args=(120,))
    attempts = [json.loads(line) for line in completed.stdout.splitlines()]
    assert len(attempts) == 120
    assert {kind for _, kind, _, _ in attempts} <= {"right", "memory"}
    assert [start for start, _, again, fast in attempts if not (again and fast)] == []
    assert any(kind == "memory" for _, kind, _, _ in attempts)


NO_FREE_WATCHER = r"""
import ctypes, importlib, json, re, sys
from facts import REALM_LOOKUP, url_for

callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object,
                            ctypes.py_object)(lambda *event: 0)
add_watcher = ctypes.pythonapi.PyDict_AddWatcher
add_watcher.argtypes = [type(callback)]
taken = 0
while True:
    try:
        add_watcher(callback)
    except RuntimeError:  # no more dict watcher IDs available
        break
    taken += 1
module = importlib.import_module(REALM_LOOKUP)
pattern, key = next(iter(module.QUORVEX_URL_PATTERNS.items()))
url = url_for(pattern)
right = [module.get_iam_url_from_qx_url(url) is module.IAM_URLS[key] for _ in range(100)]
# With no watcher every row calls re.search, which leaves the pattern in re's cache.
searched = (str, pattern, 0) in re._cache2
module.IAM_URLS[key] = "changed"
right.append(module.get_iam_url_from_qx_url(url) == "changed")
module.re = type("Stand-in", (), {"search": staticmethod(lambda pattern, url: False)})
right.append(module.get_iam_url_from_qx_url(url) is module.IAM_URLS["prod"])
print(json.dumps({"taken": taken, "right": all(right), "searched": searched}))
"""


def test_with_no_free_watcher_slot_every_lookup_is_made_afresh():
    seen = run_python_json(NO_FREE_WATCHER)
    assert seen["taken"] >= 1 and seen["right"] and seen["searched"], seen
