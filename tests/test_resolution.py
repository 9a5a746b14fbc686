"""Endpoint resolution: the pattern walk, environment words, module-level names, docstrings."""

import builtins
import contextlib
import doctest
import re
import sys
import traceback
import types
import warnings
import weakref

import pytest

from support import built
from support.cache_hazards import touch_re_namespace
from support.deployment_urls import CAPITAL_KPZ_URL, KPZ_URL, NO_MATCH_URL, url_for
from support.facts import (DEV_RETURN_LINE, DEV_WORDS_LINE, ENVIRONMENT_LOWER_LINE,
                           ENVIRONMENT_TEST_LINE, FALSE_URL_RETURN_LINE, FALSE_URL_TEST_LINE,
                           FUNCTION_NAMES, KPZ_TEST_LINE, LISTING_PATTERN_ROWS, NO_ROW_RETURN_LINE,
                           PROD_RETURN_LINE, PROD_WORDS_LINE, REALM_LOOKUP_LISTING, ROW_LOOP_LINE,
                           ROW_RETURN_LINE, ROW_SEARCH_LINE, TEST_RETURN_LINE, TEST_WORDS_LINE,
                           URL_DECIDES_LINE, docstring_key, entries, failing_resolver,
                           native_entries)
from support.odd_values import (CollidingKey, DefaultingEndpoints, Falsy, ReversedPatterns, Text,
                                Undecided, marked_endpoints)
from support.processes import child_program, run_python_json

ROW_IDS = [pattern for pattern, _ in LISTING_PATTERN_ROWS]


def raises_at(exception, entries_expected, call, *args, match=None, **kwargs):
    with pytest.raises(exception, match=match) as excinfo:
        call(*args, **kwargs)
    assert native_entries(excinfo.tb) == entries(*entries_expected)
    return excinfo.value


# --- the URL path --------------------------------------------------------------


@pytest.mark.parametrize("pattern, env", LISTING_PATTERN_ROWS, ids=ROW_IDS)
@pytest.mark.parametrize("suffix", ["", "/identity?next=home", ":8443/"])
def test_each_row_selects_its_endpoint(pattern, env, suffix, monkeypatch):
    url = url_for(pattern) + suffix
    for call in (built.FROM_URL, built.GET, lambda u: built.GET(qx_url=u),
                 lambda u: built.GET(u, "elsewhere")):
        assert call(url) is built.realm_lookup.IAM_URLS[env]
    table = marked_endpoints()
    monkeypatch.setitem(built.NAMESPACE, "IAM_URLS", table)
    assert built.FROM_URL(url) is table[env]


def test_url_matching_no_row_gives_production(endpoints):
    assert built.FROM_URL(NO_MATCH_URL) is endpoints["prod"]
    assert built.GET(NO_MATCH_URL) is endpoints["prod"]


@pytest.mark.parametrize(
    "url",
    [
        "https://kpz" + LISTING_PATTERN_ROWS[0][0].replace("\\", ""),
        "https://KPZ-tenant" + LISTING_PATTERN_ROWS[0][0].replace("\\", ""),
        url_for(LISTING_PATTERN_ROWS[2][0]) + "/Kpz/token",
        url_for(LISTING_PATTERN_ROWS[-1][0]) + "?deployment=kPz",
        KPZ_URL,
    ],
)
def test_kpz_urls_yield_none(url):
    assert built.FROM_URL(url) is None
    assert built.GET(qx_url=url) is None
    assert built.GET(url, "elsewhere") is None


@pytest.mark.parametrize("value", [None, "", 0, False, [], b""], ids=repr)
def test_false_url_gives_production_without_reading_the_tables(value, endpoints, monkeypatch):
    monkeypatch.delitem(built.NAMESPACE, "QUORVEX_URL_PATTERNS")
    monkeypatch.delitem(built.NAMESPACE, "re")
    assert built.FROM_URL(value) is endpoints["prod"]
    assert built.GET(value) is endpoints["prod"]


def test_kpz_url_does_not_read_the_pattern_table(monkeypatch):
    monkeypatch.delitem(built.NAMESPACE, "QUORVEX_URL_PATTERNS")
    assert built.FROM_URL(KPZ_URL) is None


def test_get_iam_url_without_arguments(endpoints):
    assert built.GET() is endpoints["prod"]


@pytest.mark.parametrize(
    "value, exception",
    [(True, AttributeError), (3, AttributeError), (["x"], AttributeError),
     (b"https://tenant.example", TypeError)],
    ids=repr,
)
def test_url_that_cannot_be_lower_cased_or_searched(value, exception):
    raises_at(exception, [("get_iam_url_from_qx_url", KPZ_TEST_LINE)], built.FROM_URL, value)
    raises_at(exception, [("get_iam_url", URL_DECIDES_LINE), ("get_iam_url_from_qx_url", KPZ_TEST_LINE)],
              built.GET, value)


@pytest.mark.parametrize(
    "pattern", [p for p, env in LISTING_PATTERN_ROWS if env != "prod"]
)
def test_search_is_case_sensitive(pattern):
    assert built.FROM_URL(url_for(pattern).upper()) is built.SHIPPED_ENDPOINTS["prod"]
    assert (built.FROM_URL("https://TENANT" + pattern.replace("\\", "").upper())
            is built.SHIPPED_ENDPOINTS["prod"])


@pytest.mark.parametrize("pattern, env", LISTING_PATTERN_ROWS, ids=ROW_IDS)
def test_suffix_in_path_or_query_counts(pattern, env, endpoints):
    host_suffix = pattern.replace("\\", "")
    assert built.FROM_URL(NO_MATCH_URL + "/tenant" + host_suffix) is endpoints[env]
    assert built.FROM_URL(NO_MATCH_URL + "?next=tenant" + host_suffix) is endpoints[env]


def test_earlier_row_wins(endpoints):
    first_pattern, first_env = built.PATTERN_ROWS[0]
    later_pattern, later_env = next(row for row in built.PATTERN_ROWS if row[1] != first_env)
    url = url_for(later_pattern) + "/" + url_for(first_pattern)
    assert built.FROM_URL(url) is endpoints[first_env]


def test_search_gets_each_pattern_and_the_url_as_passed(monkeypatch, endpoints):
    seen = []

    def search(*args):
        seen.append(args)
        return None

    monkeypatch.setitem(built.NAMESPACE, "re", types.SimpleNamespace(search=search))
    url = "https://Tenant.Example"
    assert built.FROM_URL(url) is endpoints["prod"]
    assert [p for p, _ in seen] == [p for p, _ in built.PATTERN_ROWS]
    assert all(len(args) == 2 and args[1] is url for args in seen)


class SearchModule(types.ModuleType):
    """A module type of its own: its `search` is a property, not a namespace entry."""

    @property
    def search(self):
        return lambda pattern, url: pattern == built.PATTERN_ROWS[-1][0]


def module_with_search_in_namespace():
    module = types.ModuleType("re_stand_in")
    module.search = lambda pattern, url: pattern == built.PATTERN_ROWS[1][0]
    return module


class WrappingModule(types.ModuleType):
    """A module type whose attribute reads wrap the `search` its namespace holds."""

    def __getattribute__(self, name):
        value = super().__getattribute__(name)
        if name != "search":
            return value
        return lambda pattern, url: value(pattern, url) or pattern == built.PATTERN_ROWS[3][0]


def module_subclass_wrapping_search():
    module = WrappingModule("re_stand_in")
    module.search = lambda pattern, url: False
    return module


def module_with_search_from_getattr():
    module = types.ModuleType("re_stand_in")
    module.__getattr__ = lambda name: (lambda pattern, url: pattern == built.PATTERN_ROWS[2][0])
    return module


@pytest.mark.parametrize(
    "make_re, row",
    [(module_with_search_in_namespace, 1), (module_with_search_from_getattr, 2),
     (lambda: SearchModule("re_stand_in"), -1), (module_subclass_wrapping_search, 3)],
    ids=["namespace entry", "module __getattr__", "module subclass property",
         "module subclass __getattribute__"],
)
def test_search_is_fetched_from_any_module_bound_as_re(make_re, row, monkeypatch, endpoints):
    monkeypatch.setitem(built.NAMESPACE, "re", make_re())
    assert built.FROM_URL(NO_MATCH_URL) is endpoints[built.PATTERN_ROWS[row][1]]


class Shouting(str):
    """A str whose lower() the functions must call instead of str.lower."""

    def lower(self):
        return Shouting(str.upper(self))


def test_str_subclasses_use_their_own_lower(endpoints):
    # Upper-casing hides the marker from the KPZ test, so the URL path decides.
    assert built.FROM_URL(Shouting(CAPITAL_KPZ_URL.lower())) is endpoints["prod"]
    assert built.FROM_URL(Text(CAPITAL_KPZ_URL)) is None
    # "PROD" is no environment word: the URL decides.
    assert built.GET(environment=Shouting("prod")) is endpoints["prod"]
    assert built.GET(CAPITAL_KPZ_URL, Shouting("prod")) is None
    assert built.GET(CAPITAL_KPZ_URL, Text("Prod")) is endpoints["prod"]


def test_lower_casing_that_leaves_ascii():
    # The Kelvin sign lower-cases to an ASCII "k".
    assert built.FROM_URL("https://tenant.\u212aPZ.example") is None


@pytest.mark.parametrize(
    "result, expected_key",
    [(0, "prod"), ("", "prod"), ([], "prod"), (False, "prod"), (1, "dev"), ("x", "dev"),
     ([0], "dev"), (True, "dev")],
    ids=repr,
)
def test_search_result_is_truth_tested(result, expected_key, monkeypatch, patterns, endpoints):
    patterns({"anything": "dev"})
    monkeypatch.setitem(built.NAMESPACE, "re", types.SimpleNamespace(search=lambda p, u: result))
    assert built.FROM_URL(NO_MATCH_URL) is endpoints[expected_key]


# --- the environment path ------------------------------------------------------

ENVIRONMENT_WORD_KEYS = [
    ("dev", "dev"), ("development", "dev"),
    ("test", "test"), ("qa", "test"), ("staging", "test"), ("stage", "test"),
    ("prod", "prod"), ("production", "prod"),
]


@pytest.mark.parametrize("word, key", ENVIRONMENT_WORD_KEYS)
@pytest.mark.parametrize("form", [str, str.upper, str.capitalize, str.swapcase],
                         ids=["lower", "upper", "capitalised", "swapped"])
def test_environment_words_in_any_case(word, key, form, endpoints):
    assert built.GET(environment=form(word)) is endpoints[key]
    # The environment wins over the URL, even a KPZ one.
    assert built.GET(KPZ_URL, form(word)) is endpoints[key]
    assert built.GET(qx_url=KPZ_URL, environment=form(word)) is endpoints[key]


@pytest.mark.parametrize(
    "environment",
    [" dev", "dev ", "dev1", "prod\n", "uat", "stg", "", 0, None, b"dev", b"PROD", "dévelopment",
     # The words' beginnings.
     "d", "pro", "stag", "productio",
     # Two and four bytes a character, their leading bytes spelling "dev" and "qa".
     "\u6564\u0676a", "\u6171\U0001F600"],
    ids=repr,
)
def test_unrecognised_environment_falls_back_to_the_url(environment, endpoints):
    assert built.GET(environment=environment) is endpoints["prod"]
    assert built.GET(KPZ_URL, environment) is None
    pattern, env = built.PATTERN_ROWS[0]
    assert built.GET(url_for(pattern), environment) is endpoints[env]


@pytest.mark.parametrize("environment", [1, True, 2.5, ["dev"]], ids=repr)
def test_environment_without_lower(environment):
    raises_at(AttributeError, [("get_iam_url", ENVIRONMENT_LOWER_LINE)], built.GET, environment=environment)


class Environment:
    """lower() gives a value that compares as the test wants and records each comparison."""

    def __init__(self, equal_to=None, failing_on=None):
        self.equal_to, self.failing_on, self.compared = equal_to, failing_on, []

    def lower(self):
        return self

    def __eq__(self, other):
        self.compared.append(other)
        if other == self.failing_on:
            raise LookupError(other)
        return other == self.equal_to

    __hash__ = None


def test_environment_words_are_compared_in_order(endpoints):
    words = [word for word, _ in ENVIRONMENT_WORD_KEYS]
    for position, (word, key) in enumerate(ENVIRONMENT_WORD_KEYS):
        environment = Environment(equal_to=word)
        assert built.GET(environment=environment) is endpoints[key]
        assert environment.compared == words[: position + 1]
    environment = Environment()
    assert built.GET(environment=environment) is endpoints["prod"]
    assert environment.compared == words


def test_comparison_results_are_released(endpoints):
    outcomes = []

    class Fresh(Environment):
        def __eq__(self, other):
            # Made afresh each time, false, so every word is tried.
            outcome = Falsy()
            outcomes.append(weakref.ref(outcome))
            return outcome

    assert built.GET(environment=Fresh()) is endpoints["prod"]
    assert len(outcomes) == len(ENVIRONMENT_WORD_KEYS)
    assert [reference for reference in outcomes if reference() is not None] == []


@pytest.mark.parametrize("word, line", [("development", DEV_WORDS_LINE), ("stage", TEST_WORDS_LINE),
                                        ("prod", PROD_WORDS_LINE)])
def test_failing_environment_comparison(word, line):
    raises_at(LookupError, [("get_iam_url", line)], built.GET,
              environment=Environment(failing_on=word))


def test_an_error_from_the_truth_of_a_comparison_result_fails_the_group():
    class Undecidable(Environment):
        def __eq__(self, other):
            return Undecided(ZeroDivisionError)

    raises_at(ZeroDivisionError, [("get_iam_url", DEV_WORDS_LINE)], built.GET,
              environment=Undecidable())


def test_environment_truth_test_failure():
    raises_at(LookupError, [("get_iam_url", ENVIRONMENT_TEST_LINE)], built.GET, environment=Undecided())
    raises_at(LookupError, [("get_iam_url_from_qx_url", FALSE_URL_TEST_LINE)], built.FROM_URL,
              Undecided())


# --- module-level names read at call time --------------------------------------


def test_results_follow_changes_to_the_tables(monkeypatch, patterns):
    monkeypatch.setitem(built.realm_lookup.IAM_URLS, "prod", "https://elsewhere.example/token")
    assert built.GET() == "https://elsewhere.example/token"
    assert built.GET(environment="production") == "https://elsewhere.example/token"
    patterns({r"\.custom\.example": "dev"})
    assert built.FROM_URL("https://tenant.custom.example") is built.realm_lookup.IAM_URLS["dev"]
    assert built.FROM_URL(url_for(built.PATTERN_ROWS[0][0])) == "https://elsewhere.example/token"


def test_get_iam_url_calls_the_name_bound_in_the_module(monkeypatch, endpoints):
    seen = []
    monkeypatch.setitem(built.NAMESPACE, "get_iam_url_from_qx_url",
                        lambda *args, **kwargs: seen.append((args, kwargs)) or "stand-in")
    url = object()
    assert built.GET(url) == "stand-in"
    assert built.GET(url, "elsewhere") == "stand-in"
    assert built.GET() == "stand-in"
    assert seen == [((url,), {}), ((url,), {}), ((None,), {})]
    assert built.GET(url, "dev") is endpoints["dev"]
    assert len(seen) == 3


RECURSION_CYCLE = child_program("resolution_recursion_cycle")


def test_call_cycles_through_c_callables_raise_recursion_error():
    # Without a depth guard these cycles run only through C frames and overflow
    # the stack.  The error is the host's own, as a cycle of its C-level
    # callables gets it in the same thread; from 3.14 on its text gives the
    # stack used where the guard tripped, a figure left out of the comparison.
    outcome = run_python_json(RECURSION_CYCLE)
    assert outcome.pop("after") is True
    host = outcome.pop("host")
    assert host is not None and host[0] == "RecursionError"
    assert {name: without_figures(raised) for name, raised in outcome.items()} == dict.fromkeys(
        outcome, without_figures(host))


def without_figures(raised):
    return raised and [raised[0], re.sub(r"[0-9]+", "N", raised[1])]


# Every read of a module-level name: the name, a call that makes it, and the
# traceback entries of a failure of that read.
MODULE_LEVEL_READS = [
        ("IAM_URLS", lambda: built.FROM_URL(None), [("get_iam_url_from_qx_url", FALSE_URL_RETURN_LINE)]),
        ("IAM_URLS", lambda: built.FROM_URL(url_for(built.PATTERN_ROWS[0][0])),
         [("get_iam_url_from_qx_url", ROW_RETURN_LINE)]),
        ("IAM_URLS", lambda: built.FROM_URL(NO_MATCH_URL),
         [("get_iam_url_from_qx_url", NO_ROW_RETURN_LINE)]),
        ("IAM_URLS", lambda: built.GET(environment="development"), [("get_iam_url", DEV_RETURN_LINE)]),
        ("IAM_URLS", lambda: built.GET(environment="qa"), [("get_iam_url", TEST_RETURN_LINE)]),
        ("IAM_URLS", lambda: built.GET(environment="production"), [("get_iam_url", PROD_RETURN_LINE)]),
        ("IAM_URLS", lambda: built.GET(),
         [("get_iam_url", URL_DECIDES_LINE), ("get_iam_url_from_qx_url", FALSE_URL_RETURN_LINE)]),
        ("QUORVEX_URL_PATTERNS", lambda: built.FROM_URL(NO_MATCH_URL),
         [("get_iam_url_from_qx_url", ROW_LOOP_LINE)]),
        ("QUORVEX_URL_PATTERNS", lambda: built.GET(NO_MATCH_URL),
         [("get_iam_url", URL_DECIDES_LINE), ("get_iam_url_from_qx_url", ROW_LOOP_LINE)]),
        ("re", lambda: built.FROM_URL(NO_MATCH_URL), [("get_iam_url_from_qx_url", ROW_SEARCH_LINE)]),
        ("get_iam_url_from_qx_url", lambda: built.GET(NO_MATCH_URL), [("get_iam_url", URL_DECIDES_LINE)]),
]


@pytest.mark.parametrize("name, call, expected", MODULE_LEVEL_READS)
def test_missing_module_level_name(monkeypatch, name, call, expected):
    monkeypatch.delitem(built.NAMESPACE, name)
    # A name one character off, which the traceback offers in its place.
    monkeypatch.setitem(built.NAMESPACE, name + "_", None)
    error = raises_at(NameError, expected, call)
    assert str(error) == f"name '{name}' is not defined"
    assert error.name == name
    with pytest.raises(NameError) as interpreted:
        eval(name, built.NAMESPACE)
    # The traceback's suggestion comes from the name, as for interpreted code;
    # a module name of the standard library gets "Did you forget to import" instead.
    shown = traceback.format_exception(error)[-1]
    assert shown == traceback.format_exception(interpreted.value)[-1]
    if name not in sys.stdlib_module_names:
        assert f"Did you mean: '{name}_'?" in shown


def refuse_comparison(other):
    raise LookupError(f"cannot compare with {other!r}")


@contextlib.contextmanager
def colliding_key_before(table, text):
    """Puts a CollidingKey for `text` into `table` where a lookup of `text` meets it first.

    `text` moves to the end of `table`; the module namespace's order comes back
    after the test (support.fixtures.module_namespaces_kept).
    """
    key = CollidingKey(text)
    value = table.pop(text)
    table[key] = None
    table[text] = value
    key.compare = refuse_comparison
    try:
        yield key
    finally:
        key.compare = None
        del table[key]


@pytest.mark.parametrize("name, call, expected", MODULE_LEVEL_READS)
def test_failing_namespace_lookup_passes_through(name, call, expected):
    with colliding_key_before(built.NAMESPACE, name):
        # Interpreted code reading the name meets the same error.
        with pytest.raises(LookupError) as interpreted:
            eval(name, built.NAMESPACE)
        error = raises_at(LookupError, expected, call)
    assert str(error) == str(interpreted.value) == f"cannot compare with '{name}'"


@pytest.mark.parametrize(
    "key, call, expected",
    [
        ("prod", lambda: built.FROM_URL(None), [("get_iam_url_from_qx_url", FALSE_URL_RETURN_LINE)]),
        ("prod", lambda: built.FROM_URL(NO_MATCH_URL), [("get_iam_url_from_qx_url", NO_ROW_RETURN_LINE)]),
        ("dev", lambda: built.GET(environment="dev"), [("get_iam_url", DEV_RETURN_LINE)]),
    ],
)
def test_failing_lookup_inside_an_exact_dict_endpoint_table(monkeypatch, key, call, expected):
    table = dict(built.realm_lookup.IAM_URLS)
    monkeypatch.setitem(built.NAMESPACE, "IAM_URLS", table)
    with colliding_key_before(table, key):
        error = raises_at(LookupError, expected, call)
    assert str(error) == f"cannot compare with '{key}'"


def test_failing_lookup_inside_a_plain_module_bound_as_re(monkeypatch, endpoints):
    module = module_with_search_in_namespace()
    monkeypatch.setitem(built.NAMESPACE, "re", module)
    with colliding_key_before(vars(module), "search"):
        error = raises_at(LookupError, [("get_iam_url_from_qx_url", ROW_SEARCH_LINE)],
                          built.FROM_URL, NO_MATCH_URL)
    assert str(error) == "cannot compare with 'search'"
    assert built.FROM_URL(NO_MATCH_URL) is endpoints[built.PATTERN_ROWS[1][1]]


@pytest.mark.parametrize(
    "name, value, call, result",
    [
        ("IAM_URLS", {"prod": "from builtins"}, lambda: built.GET(), lambda: "from builtins"),
        ("QUORVEX_URL_PATTERNS", {r"\.builtin\.example": "dev"},
         lambda: built.FROM_URL("https://tenant.builtin.example"),
         lambda: built.SHIPPED_ENDPOINTS["dev"]),
        ("re", types.SimpleNamespace(search=lambda p, u: True),
         lambda: built.FROM_URL(NO_MATCH_URL), lambda: built.SHIPPED_ENDPOINTS[built.PATTERN_ROWS[0][1]]),
        ("get_iam_url_from_qx_url", lambda url: ("builtin", url), lambda: built.GET("u"),
         lambda: ("builtin", "u")),
    ],
)
def test_builtin_name_stands_in_for_a_missing_module_name(monkeypatch, name, value, call,
                                                          result):
    monkeypatch.delitem(built.NAMESPACE, name)
    monkeypatch.setattr(builtins, name, value, raising=False)
    assert call() == result()


def test_failing_builtins_read_passes_through(monkeypatch):
    def refuse(name):
        raise LookupError(name)

    monkeypatch.delitem(built.NAMESPACE, "QUORVEX_URL_PATTERNS")
    monkeypatch.setattr(builtins, "__getattr__", refuse, raising=False)
    error = raises_at(LookupError, [("get_iam_url_from_qx_url", ROW_LOOP_LINE)],
                      built.FROM_URL, NO_MATCH_URL)
    assert error.args == ("QUORVEX_URL_PATTERNS",)


def test_tables_replaced_by_none(monkeypatch, patterns):
    patterns(None)
    error = raises_at(AttributeError, [("get_iam_url_from_qx_url", ROW_LOOP_LINE)],
                      built.FROM_URL, NO_MATCH_URL)
    assert str(error) == "'NoneType' object has no attribute 'items'"
    monkeypatch.setitem(built.NAMESPACE, "IAM_URLS", None)
    for call, expected in [
        (lambda: built.FROM_URL(None), [("get_iam_url_from_qx_url", FALSE_URL_RETURN_LINE)]),
        (lambda: built.GET(environment="dev"), [("get_iam_url", DEV_RETURN_LINE)]),
    ]:
        error = raises_at(TypeError, expected, call)
        assert str(error) == "'NoneType' object is not subscriptable"


def test_empty_pattern_table_gives_production(patterns, endpoints):
    patterns({})
    for pattern, _ in built.PATTERN_ROWS:
        assert built.FROM_URL(url_for(pattern)) is endpoints["prod"]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: built.FROM_URL(None), "missing prod"),
        (lambda: built.FROM_URL(NO_MATCH_URL), "missing prod"),
        (lambda: built.FROM_URL(url_for(built.PATTERN_ROWS[0][0])),
         "missing " + LISTING_PATTERN_ROWS[0][1]),
        (lambda: built.GET(environment="dev"), "missing dev"),
        (lambda: built.GET(environment="stage"), "missing test"),
        (lambda: built.GET(environment="prod"), "missing prod"),
    ],
)
def test_endpoint_table_subclass_missing_hook(monkeypatch, call, expected):
    monkeypatch.setitem(built.NAMESPACE, "IAM_URLS", DefaultingEndpoints())
    assert call() == expected


def test_pattern_row_with_unknown_key(patterns):
    patterns({r"\.odd\.example": "staging"})
    error = raises_at(KeyError, [("get_iam_url_from_qx_url", ROW_RETURN_LINE)], built.FROM_URL,
                      "https://tenant.odd.example")
    assert error.args == ("staging",)


class ItemsOf:
    """A pattern table that is not a dict: only its items() is used."""

    def __init__(self, make_items):
        self.make_items = make_items

    def items(self):
        return self.make_items()


@pytest.mark.parametrize(
    "table",
    [
        ItemsOf(lambda: [(r"\.custom\.example", "dev")]),
        ItemsOf(lambda: ((r"\.custom\.example", "dev"),)),
        ItemsOf(lambda: ((p, e) for p, e in [(r"\.custom\.example", "dev")])),
        ItemsOf(lambda: [[r"\.custom\.example", "dev"]]),
        ItemsOf(lambda: iter([iter([r"\.custom\.example", "dev"])])),
        ItemsOf(lambda: {r"\.custom\.example": "dev"}.items()),
        # Walked in the order items() gives, not in the dict's own order.
        ReversedPatterns({r"\.example": "prod", r"\.custom\.example": "dev"}),
    ],
    ids=["list", "tuple", "generator", "list element", "iterator element", "dict items",
         "dict subclass"],
)
def test_pattern_tables_walked_through_items(patterns, endpoints, table):
    patterns(table)
    assert built.FROM_URL("https://tenant.custom.example") is endpoints["dev"]
    assert built.FROM_URL(NO_MATCH_URL.replace("example", "org")) is endpoints["prod"]


@pytest.mark.parametrize(
    "items, exception, message",
    [
        ([("a", "dev", "x")], ValueError, "too many values to unpack (expected 2)"),
        (["abc"], ValueError, "too many values to unpack (expected 2)"),
        ([("a",)], ValueError, "need more than 1 value to unpack"),
        (["a"], ValueError, "need more than 1 value to unpack"),
        ([()], ValueError, "need more than 0 values to unpack"),
        ([[]], ValueError, "need more than 0 values to unpack"),
        ([5], TypeError, None),
        (5, TypeError, None),
    ],
    ids=repr,
)
def test_pattern_elements_that_do_not_split_in_two(patterns, items, exception, message):
    patterns(ItemsOf(lambda: items))
    error = raises_at(exception, [("get_iam_url_from_qx_url", ROW_LOOP_LINE)], built.FROM_URL, NO_MATCH_URL)
    if message is not None:
        assert str(error) == message


class Pattern:
    """A pattern object of its own, so its reference count shows what the walk keeps."""


@pytest.mark.parametrize("taken", [0, 1, 2], ids=["first", "second", "third"])
def test_pattern_element_whose_iteration_fails_part_way(patterns, taken):
    first, second = Pattern(), Pattern()

    class Element:
        # Hands out `taken` values, then fails; keeps none of them.
        def __init__(self):
            self.values = [first, second][:taken]

        def __iter__(self):
            return self

        def __next__(self):
            if self.values:
                return self.values.pop(0)
            raise LookupError("element broke off")

    patterns(ItemsOf(lambda: [Element()]))
    counts = sys.getrefcount(first), sys.getrefcount(second)
    error = raises_at(LookupError, [("get_iam_url_from_qx_url", ROW_LOOP_LINE)],
                      built.FROM_URL, NO_MATCH_URL)
    assert str(error) == "element broke off"
    # The values already taken are released with the failure.
    assert (sys.getrefcount(first), sys.getrefcount(second)) == counts


@pytest.mark.parametrize("rows", [0, 1, 2])
def test_pattern_table_whose_items_fail_part_way(patterns, rows):
    def items():
        yield from [(r"\.one\.example", "dev"), (r"\.two\.example", "test")][:rows]
        raise LookupError("items broke off")

    patterns(ItemsOf(items))
    error = raises_at(LookupError, [("get_iam_url_from_qx_url", ROW_LOOP_LINE)],
                      built.FROM_URL, NO_MATCH_URL)
    assert str(error) == "items broke off"


def test_pattern_table_without_working_items(patterns):
    patterns(object())
    raises_at(AttributeError, [("get_iam_url_from_qx_url", ROW_LOOP_LINE)], built.FROM_URL, NO_MATCH_URL)
    patterns(ItemsOf(lambda: failing_resolver(None)))
    raises_at(LookupError, [("get_iam_url_from_qx_url", ROW_LOOP_LINE)], built.FROM_URL, NO_MATCH_URL)


def test_pattern_table_changing_size_during_the_walk(monkeypatch, patterns):
    table = patterns(dict(built.realm_lookup.QUORVEX_URL_PATTERNS))

    def search(pattern, url):
        table[r"\.added\.example"] = "dev"
        return None

    monkeypatch.setitem(built.NAMESPACE, "re", types.SimpleNamespace(search=search))
    error = raises_at(RuntimeError, [("get_iam_url_from_qx_url", ROW_LOOP_LINE)],
                      built.FROM_URL, NO_MATCH_URL)
    assert str(error) == "dictionary changed size during iteration"


def test_pattern_table_same_size_change_is_seen(monkeypatch, patterns, endpoints):
    table = patterns({r"\.first\.example": "prod", r"\.second\.example": "prod"})

    def search(pattern, url):
        table[r"\.second\.example"] = "dev"
        return re.search(pattern, url)

    monkeypatch.setitem(built.NAMESPACE, "re", types.SimpleNamespace(search=search))
    assert built.FROM_URL("https://tenant.second.example") is endpoints["dev"]


def test_search_failures(monkeypatch, patterns):
    patterns({"(": "dev"})
    raises_at(re.error, [("get_iam_url_from_qx_url", ROW_SEARCH_LINE)], built.FROM_URL, NO_MATCH_URL)
    monkeypatch.setitem(built.NAMESPACE, "re", types.SimpleNamespace())
    raises_at(AttributeError, [("get_iam_url_from_qx_url", ROW_SEARCH_LINE)], built.FROM_URL, NO_MATCH_URL)

    monkeypatch.setitem(built.NAMESPACE, "re", types.SimpleNamespace(search=lambda p, u: Undecided()))
    raises_at(LookupError, [("get_iam_url_from_qx_url", ROW_SEARCH_LINE)], built.FROM_URL, NO_MATCH_URL)


@pytest.mark.parametrize("error", [TimeoutError("once"), MemoryError()], ids=repr)
def test_an_exception_while_a_pattern_is_first_compiled_reaches_the_caller(error, patterns,
                                                                           endpoints):
    # A pattern of its own, not yet kept by the functions, which keep a
    # bounded number: they start afresh.
    touch_re_namespace()
    patterns({rf"\.first\.({type(error).__name__})\.example": "dev"})
    url = f"https://tenant.first.{type(error).__name__}.example"
    compile_calls = []

    def trace(frame, event, arg):
        if event == "call" and frame.f_code is re._compile.__code__:
            compile_calls.append(frame.f_back.f_code.co_name)
            if len(compile_calls) == 1:
                raise error

    sys.settrace(trace)
    try:
        raised = raises_at(type(error), [("get_iam_url_from_qx_url", ROW_SEARCH_LINE)],
                           built.FROM_URL, url)
        assert raised is error
        sys.settrace(trace)  # a trace function that raises is taken off
        assert built.FROM_URL(url) is endpoints["dev"]
        # The call that returned left its compiled pattern to the rows after it.
        assert built.FROM_URL(url) is endpoints["dev"]
    finally:
        sys.settrace(None)
    assert compile_calls == ["search", "search"]


def test_a_warning_while_a_pattern_is_first_compiled_names_the_calling_line(patterns, endpoints):
    patterns({"[[a]": "dev"})
    url = "https://tenant.a.example"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        re.purge()
        re_search_line, _ = sys._getframe().f_lineno, re.search("[[a]", url)
        re.purge()
        call_line, found = sys._getframe().f_lineno, built.FROM_URL(url)
    assert found is endpoints["dev"]
    assert [(w.category, w.filename, w.lineno) for w in caught] == [
        (FutureWarning, __file__, re_search_line), (FutureWarning, __file__, call_line)]


@pytest.mark.parametrize("pattern", ["\u4141", "\U00014141"], ids=ascii)
def test_a_pattern_is_searched_for_by_its_characters_not_their_storage(pattern, patterns,
                                                                       endpoints):
    # Read byte by byte, either pattern's storage begins with "A".
    patterns({pattern: "dev"})
    for _ in range(3):
        assert built.FROM_URL("https://tenant.A.example") is endpoints["prod"]
        assert built.FROM_URL("https://tenant." + pattern + ".example") is endpoints["dev"]


def test_failure_of_the_resolver_reached_through_get_iam_url(monkeypatch, patterns):
    patterns({"(": "dev"})
    raises_at(re.error, [("get_iam_url", URL_DECIDES_LINE), ("get_iam_url_from_qx_url", ROW_SEARCH_LINE)],
              built.GET, NO_MATCH_URL)
    monkeypatch.setitem(built.NAMESPACE, "get_iam_url_from_qx_url", failing_resolver)
    raises_at(LookupError, [("get_iam_url", URL_DECIDES_LINE)], built.GET, NO_MATCH_URL)


# --- docstrings and __test__ ---------------------------------------------------


def test_doctest_map_holds_the_docstrings():
    assert list(built.realm_lookup.__test__.items()) == [
        (docstring_key("get_iam_url_from_qx_url"), built.FROM_URL.__doc__),
        (docstring_key("get_iam_url"), built.GET.__doc__),
    ]


# The docstrings as the listing writes them, untouched (from 3.13 on the
# compiler would strip their indentation); the doctest run below checks that
# their examples hold.
LISTING_DOCSTRINGS = {function.name: function.docstring
                      for function in REALM_LOOKUP_LISTING.functions}


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_docstring_text(name):
    function = built.FUNCTIONS[name]
    assert function.__doc__ == LISTING_DOCSTRINGS[function.__name__]
    assert function.__doc__.startswith("\n    ") and function.__doc__.endswith("\n    ")


def test_doctest_over_the_module():
    found = {test.name: test for test in doctest.DocTestFinder().find(built.realm_lookup)}
    for key in built.realm_lookup.__test__:
        assert len(found[f"{built.realm_lookup.__name__}.__test__.{key}"].examples) == 3
    runner = doctest.DocTestRunner(verbose=False)
    for test in found.values():
        runner.run(test, out=lambda text: None)
    results = runner.summarize(verbose=False)
    assert results.failed == 0
    assert results.attempted == sum(len(test.examples) for test in found.values()) >= 6
