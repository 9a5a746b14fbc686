"""Changes that must reach the very next call, made after many warm calls.

The functions keep module names, `re.search`, the IAM_URLS entries and the
compiled patterns between calls; every test here warms them first, changes
what they were taken from in one of the ways a caller can, and checks that the
next call sees it, and that undoing the change is seen as well.
"""

import builtins
import contextlib
import gc
import importlib
import importlib.util
import json
import linecache
import re
import threading
import types
import weakref
from unittest import mock

import pytest

from support import built
from support.cache_hazards import (calls_in, neighbour_on_first_event, touch_re_namespace,
                                   waits_while_a_thread_calls_in)
from support.deployment_urls import NO_MATCH_URL, url_for
from support.facts import (DEV_RETURN_LINE, FALSE_URL_RETURN_LINE, LISTING_PATTERN_ROWS,
                           NO_ROW_RETURN_LINE, PROD_RETURN_LINE, REALM_LOOKUP_PATH,
                           ROW_RETURN_LINE, ROW_SEARCH_LINE, entries, native_entries)
from support.odd_values import CollidingKey, refusing
from support.processes import child_program, run_python, run_python_json

WARM_CALLS = 300

FIRST_PATTERN, FIRST_KEY = LISTING_PATTERN_ROWS[0]
FIRST_URL = url_for(FIRST_PATTERN)
# The first row's suffix in upper case: matched only when case is ignored.
UPPER_URL = "https://tenant" + FIRST_PATTERN.replace("\\", "").upper()


def endpoint(key):
    return built.NAMESPACE["IAM_URLS"][key]


def warm(*calls):
    for _ in range(WARM_CALLS):
        for call in calls:
            call()


# re comes back after each test, and each test's first call looks at it afresh.
pytestmark = pytest.mark.usefixtures("re_restored")


# --- module-level names -----------------------------------------------------------


def resolver_stand_in(url):
    return "from the stand-in resolver"


# name: (stand-in, a call that reads the name first, what it gives with the stand-in)
NAME_CASES = {
    "IAM_URLS": (lambda: {"dev": "D", "test": "T", "prod": "P"},
                 lambda: built.FROM_URL(None), lambda: "P"),
    "QUORVEX_URL_PATTERNS": (lambda: {r"\.unrelated\.example": "dev"},
                             lambda: built.FROM_URL(NO_MATCH_URL), lambda: endpoint("dev")),
    "re": (lambda: types.SimpleNamespace(search=lambda pattern, url: True),
           lambda: built.FROM_URL(NO_MATCH_URL), lambda: endpoint(FIRST_KEY)),
    "get_iam_url_from_qx_url": (lambda: resolver_stand_in, lambda: built.GET(),
                                lambda: "from the stand-in resolver"),
}


def bind(name, value, way):
    if way == "attribute":
        setattr(built.realm_lookup, name, value)
    elif way == "store":
        built.NAMESPACE[name] = value
    else:
        built.NAMESPACE.update({name: value})


def unbind(name, way):
    if way == "del":
        del built.NAMESPACE[name]
    elif way == "pop":
        built.NAMESPACE.pop(name)
    elif way == "delattr":
        delattr(built.realm_lookup, name)
    else:
        built.NAMESPACE.clear()


def check(call, expected):
    result = call()
    assert result is expected or (isinstance(expected, str) and result == expected)


@pytest.mark.parametrize("way", ["attribute", "store", "update"])
@pytest.mark.parametrize("name", sorted(NAME_CASES))
def test_rebinding_a_name_reaches_the_next_call(name, way):
    make, call, result = NAME_CASES[name]
    original, original_result = built.NAMESPACE[name], call()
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
    saved, expected = dict(built.NAMESPACE), call()
    warm(call)
    unbind(name, way)
    with pytest.raises(NameError) as raised:
        call()
    if way != "clear":
        assert str(raised.value) == f"name '{name}' is not defined"
    built.NAMESPACE.update(saved)
    check(call, expected)


@pytest.mark.parametrize("name", sorted(NAME_CASES))
def test_built_in_names_are_read_afresh_and_shadowed_again(name):
    make, call, result = NAME_CASES[name]
    original, expected = built.NAMESPACE[name], call()
    warm(call)
    try:
        setattr(builtins, name, make())
        check(call, expected)  # the module's own name shadows the built-in one
        del built.NAMESPACE[name]
        check(call, result())
        warm(call)
        setattr(builtins, name, "not callable, not a table")
        with pytest.raises((TypeError, AttributeError)):
            call()
        built.NAMESPACE[name] = original
        check(call, expected)
    finally:
        delattr(builtins, name)


def alias_of(text):
    """A key that equals `text` until its `compare` changes, with no dict event."""
    return CollidingKey(text, lambda other: other == text)


def test_a_non_str_key_in_the_namespace_is_never_served_from_a_cache():
    call = lambda: built.FROM_URL(None)  # noqa: E731
    stand_in = {"prod": "through the alias"}
    warm(call)
    original = built.NAMESPACE.pop("IAM_URLS")
    alias = alias_of("IAM_URLS")
    equal = alias.compare
    built.NAMESPACE[alias] = stand_in
    assert call() == "through the alias"
    warm(call)
    alias.compare = None
    with pytest.raises(NameError, match="name 'IAM_URLS' is not defined"):
        call()
    alias.compare = equal
    assert call() == "through the alias"
    del built.NAMESPACE[alias]
    built.NAMESPACE["IAM_URLS"] = original
    assert call() is original["prod"]


def test_an_error_of_the_namespace_lookup_propagates_at_its_line():
    warm(lambda: built.FROM_URL(None), lambda: built.GET())
    del built.NAMESPACE["IAM_URLS"]
    alias = CollidingKey("IAM_URLS", refusing("comparison failed"))
    built.NAMESPACE[alias] = {}
    with pytest.raises(LookupError, match="comparison failed") as raised:
        built.FROM_URL(None)
    assert native_entries(raised.tb) == entries(("get_iam_url_from_qx_url", FALSE_URL_RETURN_LINE))
    with pytest.raises(LookupError) as raised:
        built.GET(environment="dev")
    assert native_entries(raised.tb) == entries(("get_iam_url", DEV_RETURN_LINE))
    alias.compare = None  # only absence goes on to the built-ins
    with pytest.raises(NameError):
        built.FROM_URL(None)


def test_importlib_reload_keeps_the_functions_answering():
    warm(lambda: built.FROM_URL(FIRST_URL), lambda: built.GET())
    # A reload stores the import attributes into the namespace again.
    assert importlib.reload(built.realm_lookup) is built.realm_lookup
    assert built.FROM_URL(FIRST_URL) is endpoint(FIRST_KEY)
    built.NAMESPACE["IAM_URLS"] = {"prod": "after the reload"}
    assert built.GET() == "after the reload"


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
    f"false url ({FALSE_URL_RETURN_LINE})": lambda: built.FROM_URL(None),
    f"no row ({NO_ROW_RETURN_LINE})": lambda: built.FROM_URL(NO_MATCH_URL),
    f"environment word ({PROD_RETURN_LINE})": lambda: built.GET(environment="Production"),
}


@pytest.mark.parametrize("call", list(ENDPOINT_CALLS.values()), ids=list(ENDPOINT_CALLS))
@pytest.mark.parametrize("change, expected", [(c, e) for _, c, e in ENDPOINT_CHANGES],
                         ids=[name for name, _, _ in ENDPOINT_CHANGES])
def test_changing_iam_urls_reaches_the_next_call(change, expected, call):
    warm(call)
    change(built.NAMESPACE["IAM_URLS"])
    if expected is KeyError:
        with pytest.raises(KeyError, match="'prod'"):
            call()
    else:
        assert call() == expected
        warm(call)
        built.NAMESPACE["IAM_URLS"]["prod"] = "once more"
        assert call() == "once more"


def test_a_row_key_reads_the_changed_table():
    call = lambda: built.FROM_URL(FIRST_URL)  # noqa: E731
    warm(call)
    built.NAMESPACE["IAM_URLS"][FIRST_KEY] = "changed row endpoint"
    assert call() == "changed row endpoint"
    del built.NAMESPACE["IAM_URLS"][FIRST_KEY]
    with pytest.raises(KeyError) as raised:
        call()
    assert native_entries(raised.tb) == entries(("get_iam_url_from_qx_url", ROW_RETURN_LINE))


def test_a_non_str_key_in_iam_urls_is_never_served_from_a_cache():
    call = lambda: built.FROM_URL(None)  # noqa: E731
    table = built.NAMESPACE["IAM_URLS"]
    warm(call)
    del table["prod"]
    alias = alias_of("prod")
    table[alias] = "through the alias"
    assert call() == "through the alias"
    warm(call)
    alias.compare = None
    with pytest.raises(KeyError):
        call()


def test_a_table_emptied_then_cloned_from_a_small_dict_is_scanned_again():
    # update() of an empty dict from a small one copies its whole key table
    # in one step, a change of its own.
    call = lambda: built.FROM_URL(None)  # noqa: E731
    table = built.NAMESPACE["IAM_URLS"]
    warm(call)
    table.clear()
    with pytest.raises(KeyError):
        call()
    alias = alias_of("prod")
    table.update({alias: "through the alias"})
    assert call() == "through the alias"
    warm(call)
    alias.compare = None
    with pytest.raises(KeyError):
        call()


class Settings:
    """An ordinary object: its __dict__ is a split dict, its values kept apart
    from its keys (on 3.13 in the object itself, where an attribute store
    changes them with no dict event)."""


@pytest.mark.parametrize("change, key, expected", [
    (lambda settings: setattr(settings, "prod", "stored as an attribute"), "prod",
     "stored as an attribute"),
    (lambda settings: delattr(settings, "test"), "test", KeyError),
], ids=["attribute stored", "attribute deleted"])
def test_a_table_that_shares_an_objects_storage_is_read_afresh(change, key, expected):
    settings = Settings()
    settings.dev, settings.test, settings.prod = "D", "T", "P"
    kept = vars(settings)[key]  # alive after a del: a stale entry shows as a wrong result
    built.NAMESPACE["IAM_URLS"] = vars(settings)
    call = lambda: built.GET(environment=key)  # noqa: E731
    warm(call)
    assert call() is kept
    change(settings)
    if expected is KeyError:
        with pytest.raises(KeyError):
            call()
    else:
        assert call() == expected


def test_a_replaced_or_collected_table_is_not_served():
    call = lambda: built.GET(environment="dev")  # noqa: E731
    for round_ in range(20):
        # A fresh dict often reuses the address of the one just freed.
        built.NAMESPACE["IAM_URLS"] = {"dev": f"round {round_}"}
        warm(call)
        assert call() == f"round {round_}"
    built.NAMESPACE["IAM_URLS"] = type("Endpoints", (dict,), {"__missing__": lambda self, key: key})()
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
    warm(lambda: built.FROM_URL(FIRST_URL), lambda: built.FROM_URL(NO_MATCH_URL))
    change(built.NAMESPACE["QUORVEX_URL_PATTERNS"])
    if row_key is None:
        assert built.FROM_URL(FIRST_URL) is endpoint("prod")
    else:
        assert built.FROM_URL(NO_MATCH_URL) is endpoint(row_key)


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
def int_defaults_ignoring_case():
    saved = re.search.__defaults__
    re.search.__defaults__ = (int(re.IGNORECASE),)
    yield
    re.search.__defaults__ = saved


@contextlib.contextmanager
def code_ignoring_case():
    saved = re.search.__code__
    re.search.__code__ = ignore_case_code()
    yield
    re.search.__code__ = saved


@contextlib.contextmanager
def compile_code_ignoring_case():
    """re._compile's code replaced by one of the same name, file and parameters."""
    source = "def _compile(pattern, flags):\n    return _compiler.compile(pattern, flags | IGNORECASE)\n"
    namespace = {}
    exec(compile(source, re.__file__, "exec"), vars(re), namespace)
    saved = re._compile.__code__
    re._compile.__code__ = namespace["_compile"].__code__
    yield
    re._compile.__code__ = saved


def then_an_event(change):
    @contextlib.contextmanager
    def changed():
        with change():
            touch_re_namespace()
            yield
    return changed


@contextlib.contextmanager
def keyword_defaults_ignoring_case():
    saved = re.search.__code__, re.search.__kwdefaults__
    re.search.__code__, re.search.__kwdefaults__ = ignore_case_code(True), {"extra": 0}
    assert built.FROM_URL(UPPER_URL) is endpoint("prod")
    warm(lambda: built.FROM_URL(UPPER_URL))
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
    return {(str, pattern, 0): re.compile(pattern, re.IGNORECASE) for pattern, _ in built.PATTERN_ROWS}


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
    built.NAMESPACE["re"] = copy_of_re_ignoring_case()
    yield
    built.NAMESPACE["re"] = re


@contextlib.contextmanager
def search_replaced():
    original = re.search
    with mock.patch.object(re, "search", lambda pattern, url: original(pattern, url, re.I)):
        yield


RE_CHANGES = {
    "re.search replaced": search_replaced,
    "__defaults__": defaults_ignoring_case,
    "__defaults__ an int, then an event": then_an_event(int_defaults_ignoring_case),
    "__code__": code_ignoring_case,
    "re._compile.__code__": compile_code_ignoring_case,
    "re._compile.__code__, then an event": then_an_event(compile_code_ignoring_case),
    "__kwdefaults__": keyword_defaults_ignoring_case,
    "re._compile patched": patched_compile,
    "re._compiler.compile patched": compiler_ignoring_case,
    "re._cache2 replaced": cache_replaced_in_re,
    "another module bound as re": other_module_bound_as_re,
}


def served_without_call():
    """Whether the first row is searched without calling re.search, which
    leaves every pattern it searches in re's cache."""
    re.purge()
    assert built.FROM_URL(FIRST_URL) is endpoint(FIRST_KEY)
    return (str, FIRST_PATTERN, 0) not in re._cache2


@pytest.mark.parametrize("change", list(RE_CHANGES.values()), ids=list(RE_CHANGES))
def test_every_change_of_re_search_reaches_the_next_row(change):
    calls = (lambda: built.FROM_URL(UPPER_URL), lambda: built.FROM_URL(FIRST_URL),
             lambda: built.FROM_URL(NO_MATCH_URL))
    warm(*calls)
    assert built.FROM_URL(UPPER_URL) is endpoint("prod") and served_without_call()
    with change():
        assert built.FROM_URL(UPPER_URL) is endpoint(FIRST_KEY)
        warm(*calls)
        assert built.FROM_URL(UPPER_URL) is endpoint(FIRST_KEY)
        assert built.FROM_URL(FIRST_URL) is endpoint(FIRST_KEY)
    assert built.FROM_URL(UPPER_URL) is endpoint("prod")
    warm(*calls)
    assert built.FROM_URL(UPPER_URL) is endpoint("prod")
    assert built.FROM_URL(FIRST_URL) is endpoint(FIRST_KEY)


def pass_through(function):
    return lambda *args: function(*args)


# (module, name, stand-in maker): a name that re.search's code, or the code it
# runs to compile, reads there; the stand-in does the same as the original.
READ_NAMES = [
    (re, "_cache", dict),
    (re._compiler, "_code", pass_through),
    (re._parser, "_parse_sub", pass_through),
    (re._compiler._sre, "compile", pass_through),
    (builtins, "len", pass_through),
]


@pytest.mark.parametrize("module, name, stand_in", READ_NAMES,
                         ids=[f"{module.__name__}.{name}" for module, name, _ in READ_NAMES])
def test_a_name_that_re_search_reads_replaced_sends_the_rows_through_it(module, name, stand_in,
                                                                          monkeypatch):
    warm(lambda: built.FROM_URL(FIRST_URL))
    assert served_without_call()
    monkeypatch.setattr(module, name, stand_in(getattr(module, name)))
    assert not served_without_call()
    warm(lambda: built.FROM_URL(FIRST_URL))
    assert not served_without_call()
    monkeypatch.undo()
    assert served_without_call()


UNREAD_NAMES = [
    (builtins, "PLUGIN_FLAG", 1),
    (builtins, "_", "the interactive prompt's last result"),
    (re, "__warningregistry__", {"version": 0}),
    (re._parser, "PLUGIN_FLAG", 1),
]


@pytest.mark.parametrize("module, name, value", UNREAD_NAMES,
                         ids=[f"{module.__name__}.{name}" for module, name, _ in UNREAD_NAMES])
def test_a_name_that_re_search_never_reads_leaves_the_shortcut_on(module, name, value,
                                                                  monkeypatch):
    warm(lambda: built.FROM_URL(FIRST_URL))
    monkeypatch.setattr(module, name, value, raising=False)
    assert served_without_call()
    monkeypatch.delattr(module, name)
    assert served_without_call()


@pytest.mark.parametrize("function, attribute, changed", [
    (re.search, "__defaults__", (int(re.IGNORECASE),)),
    (re._compile, "__code__", re._compile.__code__.replace()),  # an equal copy
])
def test_a_function_attribute_put_back_without_an_event_brings_the_shortcut_back(
        function, attribute, changed):
    warm(lambda: built.FROM_URL(FIRST_URL))
    saved = getattr(function, attribute)
    setattr(function, attribute, changed)
    try:
        touch_re_namespace()  # the refill finds the chain changed
        re.purge()
        assert built.FROM_URL(FIRST_URL) is endpoint(FIRST_KEY)
        assert any(key[1] == FIRST_PATTERN for key in re._cache2)  # called, with any flags
    finally:
        setattr(function, attribute, saved)  # no dictionary event
    assert served_without_call()


def test_a_name_that_re_search_reads_deleted_gives_its_own_error():
    warm(lambda: built.FROM_URL(FIRST_URL))
    saved = re.RegexFlag
    del re.RegexFlag
    try:
        with pytest.raises(NameError) as raised:
            built.FROM_URL(FIRST_URL)
    finally:
        re.RegexFlag = saved  # before anything else uses re
    assert str(raised.value) == "name 'RegexFlag' is not defined"
    assert native_entries(raised.tb) == entries(("get_iam_url_from_qx_url", ROW_SEARCH_LINE))


class PatternStandIn:
    def search(self, string):
        return "found by the stand-in"


def test_only_a_compiled_pattern_left_in_re_cache_is_kept():
    pattern = r"\.stand(in)\.example"
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = {pattern: FIRST_KEY}
    re._cache2[str, pattern, 0] = PatternStandIn()
    for _ in range(3):
        assert built.FROM_URL(NO_MATCH_URL) is endpoint(FIRST_KEY)


def test_importlib_reload_of_re_is_followed():
    warm(lambda: built.FROM_URL(FIRST_URL), lambda: built.FROM_URL(UPPER_URL))
    importlib.reload(re)
    assert built.FROM_URL(FIRST_URL) is endpoint(FIRST_KEY)
    with defaults_ignoring_case():
        assert built.FROM_URL(UPPER_URL) is endpoint(FIRST_KEY)
    assert built.FROM_URL(UPPER_URL) is endpoint("prod")


def test_a_pattern_that_does_not_compile_raises_what_re_search_raises():
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = {r"\.fine\.example": "dev", "(": "test"}
    for _ in range(3):
        with pytest.raises(re.error, match="missing \\), unterminated subpattern") as raised:
            built.FROM_URL(NO_MATCH_URL)
        assert native_entries(raised.tb) == entries(("get_iam_url_from_qx_url", ROW_SEARCH_LINE))
        # The ordinary call of re.search raised it: its frames are in the traceback.
        assert any(frame.name == "search" for frame in
                   __import__("traceback").extract_tb(raised.tb))


def test_more_patterns_than_the_cache_keeps_all_still_decide():
    rows = {fr"\.extra{index}\.example": "test" for index in range(100)}
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = rows
    for index in (0, 31, 32, 99):
        url = f"https://tenant.extra{index}.example"
        warm(lambda: built.FROM_URL(url))
        assert built.FROM_URL(url) is endpoint("test")
        assert built.FROM_URL(url.upper()) is endpoint("prod")


def test_a_thread_rebinding_re_while_others_call():
    ignoring = types.SimpleNamespace(search=lambda pattern, url: re.search(pattern, url, re.I))
    stop = threading.Event()
    failures = []

    def rebind():
        while not stop.is_set():
            built.NAMESPACE["re"] = ignoring
            re.search.__defaults__ = (re.IGNORECASE,)
            built.NAMESPACE["re"] = re
            re.search.__defaults__ = (0,)

    def call():
        allowed = {id(endpoint("prod")), id(endpoint(FIRST_KEY))}
        for _ in range(3000):
            if id(built.FROM_URL(UPPER_URL)) not in allowed or built.FROM_URL(FIRST_URL) is not endpoint(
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
    assert built.NAMESPACE["re"] is re and re.search.__defaults__ == (0,)
    assert built.FROM_URL(UPPER_URL) is endpoint("prod")
    built.NAMESPACE["re"] = ignoring
    assert built.FROM_URL(UPPER_URL) is endpoint(FIRST_KEY)


def failing_call():
    with pytest.raises(AttributeError):
        built.FROM_URL(True)


def listing_offered_again():
    failing_call()
    return REALM_LOOKUP_PATH in linecache.cache


@contextlib.contextmanager
def stored(mapping, key, value):
    mapping[key] = value
    yield


@contextlib.contextmanager
def popped(mapping, key):
    # The value stays alive meanwhile: a cache that kept it would then serve
    # a live object, which the call would take for what the mapping holds.
    held = mapping.pop(key)
    yield
    del held


def fresh_iam_urls():
    """A copy of IAM_URLS bound after the warm calls: no call has read it yet."""
    built.NAMESPACE["IAM_URLS"] = dict(built.NAMESPACE["IAM_URLS"])
    return built.NAMESPACE["IAM_URLS"]


def fresh_re_stand_in():
    """A module bound as re after the warm calls, whose search finds nothing."""
    stand_in = types.ModuleType("re_stand_in")
    stand_in.search = lambda pattern, url: None
    built.NAMESPACE["re"] = stand_in
    return vars(stand_in)


# cache: (the dictionary the change stores into, the change, a call that
# fills the cache, the next call seeing the change)
IN_FLIGHT_CHANGES = {
    "namespace entry": (lambda: built.NAMESPACE,
                        lambda: stored(built.NAMESPACE, "IAM_URLS", {"prod": "rebound"}),
                        lambda: built.FROM_URL(None), lambda: built.FROM_URL(None) == "rebound"),
    "IAM_URLS entry": (lambda: built.NAMESPACE["IAM_URLS"],
                       lambda: stored(built.NAMESPACE["IAM_URLS"], "prod", "replaced"),
                       lambda: built.FROM_URL(None), lambda: built.FROM_URL(None) == "replaced"),
    "re's namespace": (lambda: vars(re), search_replaced, lambda: built.FROM_URL(UPPER_URL),
                       lambda: built.FROM_URL(UPPER_URL) is endpoint(FIRST_KEY)),
    "re's compiler namespace": (lambda: vars(re._compiler), compiler_ignoring_case,
                                lambda: built.FROM_URL(UPPER_URL),
                                lambda: built.FROM_URL(UPPER_URL) is endpoint(FIRST_KEY)),
    # Dictionaries that no call has read when their change is announced:
    # the call made inside the neighbour's callback is the first to read them.
    "entry of a table bound since": (
        fresh_iam_urls, lambda: stored(built.NAMESPACE["IAM_URLS"], "prod", "replaced"),
        lambda: built.FROM_URL(None), lambda: built.FROM_URL(None) == "replaced"),
    "namespace of a module bound as re since": (
        fresh_re_stand_in,
        lambda: stored(vars(built.NAMESPACE["re"]), "search", lambda pattern, url: True),
        lambda: built.FROM_URL(NO_MATCH_URL), lambda: built.FROM_URL(NO_MATCH_URL) is endpoint(FIRST_KEY)),
    "source-listing offer": (lambda: linecache.cache,
                             lambda: popped(linecache.cache, REALM_LOOKUP_PATH), failing_call,
                             listing_offered_again),
}
NEIGHBOURS = {"calls in": calls_in, "waits while a thread calls in": waits_while_a_thread_calls_in}


@pytest.mark.parametrize("neighbour", list(NEIGHBOURS.values()), ids=list(NEIGHBOURS))
@pytest.mark.parametrize("cache", list(IN_FLIGHT_CHANGES))
def test_a_refill_made_while_a_change_is_in_flight_is_not_served_once_it_lands(cache, neighbour):
    watched, change, call, sees_change = IN_FLIGHT_CHANGES[cache]
    warm(call)
    with neighbour_on_first_event(watched(), neighbour(call)) as called_in, change():
        assert len(called_in) == 1
        assert sees_change()
        warm(call)
        assert sees_change()


CACHE_HAZARD = child_program("cache_hazard")


@pytest.mark.parametrize("cache", ["namespace entry", "IAM_URLS entry"])
def test_a_value_freed_by_a_change_in_flight_is_not_served(cache):
    # A cache that kept the freed value reads freed memory: a crash, a wrong
    # result, or (in the sanitizer build) a heap-use-after-free report.
    seen = run_python_json(CACHE_HAZARD, arguments={
        "scenario": "replace_while_a_neighbour_calls_in", "case": cache})
    assert seen == ["endpoint new"]


# What the listing gives: the lookup of IAM_URLS["prod"] in the old table
# finishes in that table; a lookup of the name IAM_URLS in the namespace that
# meets the colliding key starts again, as the host's does after a change,
# and finds the new table.
REFILLS_INSIDE_THE_LOOKUP = {"IAM_URLS entry": "endpoint d1-prod", "namespace entry": "endpoint d2-prod"}


@pytest.mark.parametrize("cache", list(REFILLS_INSIDE_THE_LOOKUP))
def test_a_refill_made_inside_the_lookup_of_a_fill_is_what_stays(cache):
    # The outer fill must not keep what its lookup found as the entry of the
    # table the nested call filled the cache for (the old table's value,
    # freed once that table goes).
    seen = run_python_json(CACHE_HAZARD, arguments={
        "scenario": "refill_inside_the_lookup", "case": cache})
    assert seen == {"outer": REFILLS_INSIDE_THE_LOOKUP[cache], "next": ["endpoint d2-prod"],
                    "armed": False}


@pytest.mark.parametrize("released", ["module", "pattern"])
def test_what_a_refill_of_re_releases_is_released_once_the_new_state_is_in_place(released):
    # The release of the module bound before, or of a compiled pattern, runs
    # a weak-reference callback that calls in; it must find the new binding.
    seen = run_python_json(CACHE_HAZARD, arguments={
        "scenario": "rebind_re_while_a_release_calls_in", "case": released})
    assert seen["freed"] and seen["seen"] == [seen["expected"]] * 2, seen


FIRST_CALL_UNDER_FAILURE = child_program("watched_lookups_first_call_under_failure")


def test_a_failing_allocation_in_the_first_call_leaves_the_caches_to_the_next():
    # The very first call fills every cache, takes the bindings that later
    # refills compare re's dictionaries with, and the first pattern entry.
    completed = run_python(FIRST_CALL_UNDER_FAILURE, arguments={"attempts": 120})
    attempts = [json.loads(line) for line in completed.stdout.splitlines()]
    assert len(attempts) == 120
    assert {kind for _, kind, _, _ in attempts} <= {"right", "memory"}
    assert [start for start, _, again, fast in attempts if not (again and fast)] == []
    assert any(kind == "memory" for _, kind, _, _ in attempts)


NO_FREE_WATCHER = child_program("watched_lookups_no_free_watcher")


def test_with_no_free_watcher_slot_every_lookup_is_made_afresh():
    seen = run_python_json(NO_FREE_WATCHER)
    assert seen["taken"] >= 1 and seen["right"] and seen["searched"], seen


PARKED_OBJECTS = child_program("watched_lookups_parked_objects")


def test_objects_parked_beside_re_before_the_first_call_are_not_kept_alive():
    seen = run_python_json(PARKED_OBJECTS)
    assert seen == {"alive": [False, False, False], "right": True, "fast": True}


class Value:
    """A table value that a weak reference can watch."""


def test_a_pattern_table_the_program_dropped_is_freed():
    value = Value()
    reference = weakref.ref(value)
    # A row value that is not a str: the table is walked and cannot be planned.
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = {r"\.elsewhere\.example": value}
    del value
    warm(lambda: built.FROM_URL(NO_MATCH_URL))
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = {r"\.unrelated\.example": "dev"}
    gc.collect()
    assert reference() is None
    assert built.FROM_URL(url_for(r"\.unrelated\.example")) is endpoint("dev")


def test_a_module_bound_as_re_and_its_search_are_freed_once_re_is_no_module():
    stand_in = types.ModuleType("re_stand_in")
    stand_in.search = lambda pattern, url: None
    references = [weakref.ref(stand_in), weakref.ref(stand_in.search)]
    built.NAMESPACE["re"] = stand_in
    del stand_in
    warm(lambda: built.FROM_URL(NO_MATCH_URL))
    built.NAMESPACE["re"] = None
    with pytest.raises(AttributeError):
        built.FROM_URL(NO_MATCH_URL)
    gc.collect()
    assert [reference() for reference in references] == [None, None]
    built.NAMESPACE["re"] = re
    assert built.FROM_URL(FIRST_URL) is endpoint(FIRST_KEY)



BASELINE_IN_MAKING = child_program("watched_lookups_baseline_in_making")
# After the first look, in the walk of the chain's code, in the bindings, done.
CALLS_BEFORE_THE_CHANGE = [1, 2, 30, 90, 400]


def test_a_change_while_re_baseline_is_made_is_caught_and_its_undoing_too():
    # The first look takes re's dictionaries as they are; the names the chain
    # reads and their bindings follow over the calls after it.  A change made
    # at any point of that is a change from the first look.
    completed = run_python(BASELINE_IN_MAKING,
                           arguments={"calls_before": json.dumps(CALLS_BEFORE_THE_CHANGE)})
    seen = {(change, calls): outcome for change, calls, outcome in
            map(json.loads, completed.stdout.splitlines())}
    assert len(seen) == 5 * len(CALLS_BEFORE_THE_CHANGE)
    for (change, calls), outcome in seen.items():
        during = "NameError" if change.endswith("deleted") else False
        assert outcome == [True, during, True, True], (change, calls)
