"""Call paths through the realm_lookup functions, for the allocation-failure
sweep and the reference-leak hunt.

Each path prepares what it needs in the module it is given (the compiled one,
or the listing run as plain Python) and returns a callable without arguments
that makes one call.  Preparing may change the module's namespace, so it is done in
a process of its own (a fork), never in the test process.
"""

import re
import types
from dataclasses import dataclass
from typing import Callable, Optional

from support.deployment_urls import KPZ_URL, NO_MATCH_URL, url_for
from support.facts import (DEFINITION_LINES, ENVIRONMENT_LOWER_LINE, FALSE_URL_RETURN_LINE,
                           FROM_URL_BODY_LINES, GET_BODY_LINES, KPZ_TEST_LINE,
                           LISTING_PATTERN_ROWS, ROW_LOOP_LINE, ROW_RETURN_LINE, ROW_SEARCH_LINE,
                           URL_DECIDES_LINE, entry_name, failing_resolver, our_entries)
from support.odd_values import REMOVED, Table, Text

FROM_URL_ENTRY = entry_name("get_iam_url_from_qx_url")
GET_ENTRY = entry_name("get_iam_url")
# The lines each function may report in a traceback entry.
FUNCTION_ENTRY_LINES = {
    FROM_URL_ENTRY: {DEFINITION_LINES["get_iam_url_from_qx_url"], *FROM_URL_BODY_LINES},
    GET_ENTRY: {DEFINITION_LINES["get_iam_url"], *GET_BODY_LINES},
}


@dataclass(frozen=True)
class Expected:
    """A result (the IAM_URLS value under `key`, or None), or an exception."""

    key: Optional[str] = None
    error: Optional[str] = None  # "module.qualname" of the exception type
    message: Optional[str] = None
    # (function, line) of the module's entries, outermost first.
    entries: tuple = ()


@dataclass(frozen=True)
class CallPath:
    name: str
    prepare: Callable  # (module) -> callable without arguments
    expected: Expected


def error_name(error: BaseException) -> str:
    kind = type(error)
    return kind.__qualname__ if kind.__module__ == "builtins" else (
        f"{kind.__module__}.{kind.__qualname__}")


# --- stand-ins used by some paths ----------------------------------------------


def resizing_search(table):
    """A `re` stand-in whose search adds or removes a row of `table` on every call."""
    added = r"\.added\.example"

    def search(pattern, url):
        if added in table:
            del table[added]
        else:
            table[added] = "dev"
        return None

    return types.SimpleNamespace(search=search)


def cold_call(module, url):
    """A call that first makes every lookup cache of the functions start afresh:
    a changed namespace, IAM_URLS and re namespace, each put back at once."""
    namespace, re_namespace, table = vars(module), vars(module.re), module.IAM_URLS
    re_module, search, endpoint = module.re, module.re.search, table["prod"]

    def call():
        namespace["re"] = None
        namespace["re"] = re_module
        table["prod"] = None
        table["prod"] = endpoint
        re_namespace["search"] = None
        re_namespace["search"] = search
        return module.get_iam_url_from_qx_url(url)

    return call


# More rows than the functions keep compiled patterns for.
MANY_PATTERNS = {rf"\.extra{index}\.example": "test" for index in range(40)}


# --- the paths -----------------------------------------------------------------


def _paths():
    # The rows as the listing writes them: importing this file imports no module.
    rows = LISTING_PATTERN_ROWS
    (first_pattern, first_env), (last_pattern, last_env) = rows[0], rows[-1]
    test_pattern, test_env = next(row for row in rows if row[1] == "test")
    first_url, last_url, test_url = url_for(first_pattern), url_for(last_pattern), url_for(
        test_pattern)
    keyword_dict = {"qx_url": first_url, "environment": "nomatch"}
    subclass_keyword = {Text("qx_url"): last_url}

    # Calls are written out, so that nothing but the call itself runs in them.
    def changed(changes, make_call):
        def prepare(m):
            for name, value in changes(m).items():
                if value is REMOVED:
                    del vars(m)[name]
                else:
                    setattr(m, name, value)
            return make_call(m)
        return prepare

    def resizing(m):
        table = dict(m.QUORVEX_URL_PATTERNS)
        return {"QUORVEX_URL_PATTERNS": table, "re": resizing_search(table)}

    def raised(error, message, *entries):
        return Expected(error=error, message=message, entries=entries)

    get, from_url = "get_iam_url", "get_iam_url_from_qx_url"
    get_definition, from_url_definition = DEFINITION_LINES[get], DEFINITION_LINES[from_url]
    pattern_error = error_name(re.error(""))  # named re.PatternError from 3.13 on
    return [
        CallPath("get_iam_url()", lambda m: lambda: m.get_iam_url(), Expected("prod")),
        CallPath("environment='prod'", lambda m: lambda: m.get_iam_url(environment="prod"),
                 Expected("prod")),
        CallPath("environment='Production'",
                 lambda m: lambda: m.get_iam_url(environment="Production"), Expected("prod")),
        CallPath("positional url and 'test'", lambda m: lambda: m.get_iam_url(first_url, "test"),
                 Expected("test")),
        CallPath("unknown environment",
                 lambda m: lambda: m.get_iam_url(qx_url=first_url, environment="nomatch"),
                 Expected(first_env)),
        CallPath("from_url(None)", lambda m: lambda: m.get_iam_url_from_qx_url(None),
                 Expected("prod")),
        CallPath("KPZ url", lambda m: lambda: m.get_iam_url_from_qx_url(KPZ_URL), Expected(None)),
        CallPath("first row", lambda m: lambda: m.get_iam_url_from_qx_url(first_url),
                 Expected(first_env)),
        CallPath("last row", lambda m: lambda: m.get_iam_url_from_qx_url(last_url),
                 Expected(last_env)),
        CallPath("no row", lambda m: lambda: m.get_iam_url_from_qx_url(NO_MATCH_URL),
                 Expected("prod")),
        # The slot wrapper reaches the type's general call with a keyword dict.
        CallPath("general call with a keyword dict",
                 lambda m: (lambda general_call: lambda: general_call(m.get_iam_url, **keyword_dict))(
                     type(m.get_iam_url).__call__),
                 Expected(first_env)),
        CallPath("str-subclass keyword name",
                 lambda m: lambda: m.get_iam_url_from_qx_url(**subclass_keyword),
                 Expected(last_env)),
        CallPath("dict-subclass pattern table",
                 changed(lambda m: {"QUORVEX_URL_PATTERNS": Table(m.QUORVEX_URL_PATTERNS)},
                         lambda m: lambda: m.get_iam_url_from_qx_url(test_url)),
                 Expected(test_env)),
        CallPath("first row, caches filled afresh", lambda m: cold_call(m, first_url),
                 Expected(first_env)),
        CallPath("no row, caches filled afresh", lambda m: cold_call(m, NO_MATCH_URL),
                 Expected("prod")),
        CallPath("compiled pattern, caches filled afresh",
                 changed(lambda m: {"QUORVEX_URL_PATTERNS": {r"[.]odd\.example": "test"}},
                         lambda m: cold_call(m, "https://tenant.odd.example")),
                 Expected("test")),
        CallPath("more rows than the pattern cache keeps",
                 changed(lambda m: {"QUORVEX_URL_PATTERNS": MANY_PATTERNS},
                         lambda m: lambda: m.get_iam_url_from_qx_url(NO_MATCH_URL)),
                 Expected("prod")),
        CallPath("more rows than the pattern cache keeps, filled afresh",
                 changed(lambda m: {"QUORVEX_URL_PATTERNS": MANY_PATTERNS},
                         lambda m: cold_call(m, "https://tenant.extra39.example")),
                 Expected("test")),
        # Error paths.
        CallPath("three positional", lambda m: lambda: m.get_iam_url(1, 2, 3),
                 raised("TypeError", "get_iam_url() takes at most 2 positional arguments "
                        "(3 given)", (get, get_definition))),
        CallPath("from_url()", lambda m: lambda: m.get_iam_url_from_qx_url(),
                 raised("TypeError", "get_iam_url_from_qx_url() takes exactly 1 positional "
                        "argument (0 given)", (from_url, from_url_definition))),
        CallPath("unexpected keyword", lambda m: lambda: m.get_iam_url(x=1),
                 raised("TypeError", "get_iam_url() got an unexpected keyword argument 'x'",
                        (get, get_definition))),
        CallPath("repeated keyword", lambda m: lambda: m.get_iam_url(first_url, qx_url=first_url),
                 raised("TypeError",
                        "get_iam_url() got multiple values for keyword argument 'qx_url'",
                        (get, get_definition))),
        CallPath("from_url(True)", lambda m: lambda: m.get_iam_url_from_qx_url(True),
                 raised("AttributeError", "'bool' object has no attribute 'lower'",
                        (from_url, KPZ_TEST_LINE))),
        CallPath("environment=1", lambda m: lambda: m.get_iam_url(environment=1),
                 raised("AttributeError", "'int' object has no attribute 'lower'",
                        (get, ENVIRONMENT_LOWER_LINE))),
        CallPath("IAM_URLS removed",
                 changed(lambda m: {"IAM_URLS": REMOVED}, lambda m: lambda: m.get_iam_url()),
                 raised("NameError", "name 'IAM_URLS' is not defined", (get, URL_DECIDES_LINE),
                        (from_url, FALSE_URL_RETURN_LINE))),
        CallPath("pattern table None",
                 changed(lambda m: {"QUORVEX_URL_PATTERNS": None},
                         lambda m: lambda: m.get_iam_url_from_qx_url(NO_MATCH_URL)),
                 raised("AttributeError", "'NoneType' object has no attribute 'items'",
                        (from_url, ROW_LOOP_LINE))),
        CallPath("row key missing from IAM_URLS",
                 changed(lambda m: {"QUORVEX_URL_PATTERNS": {r"\.odd\.example": "staging"}},
                         lambda m: lambda: m.get_iam_url_from_qx_url("https://tenant.odd.example")),
                 raised("KeyError", "'staging'", (from_url, ROW_RETURN_LINE))),
        CallPath("invalid pattern",
                 changed(lambda m: {"QUORVEX_URL_PATTERNS": {"*": "dev"}},
                         lambda m: lambda: m.get_iam_url(NO_MATCH_URL)),
                 raised(pattern_error, "nothing to repeat at position 0",
                        (get, URL_DECIDES_LINE), (from_url, ROW_SEARCH_LINE))),
        CallPath("resolver rebound to a raising callable",
                 changed(lambda m: {"get_iam_url_from_qx_url": failing_resolver},
                         lambda m: lambda: m.get_iam_url(NO_MATCH_URL)),
                 raised("LookupError", "resolver failed", (get, URL_DECIDES_LINE))),
        CallPath("pattern table resized during the walk",
                 changed(resizing, lambda m: lambda: m.get_iam_url_from_qx_url(NO_MATCH_URL)),
                 raised("RuntimeError", "dictionary changed size during iteration",
                        (from_url, ROW_LOOP_LINE))),
    ]


PATHS = _paths()
PATHS_BY_NAME = {path.name: path for path in PATHS}
assert len(PATHS_BY_NAME) == len(PATHS)
SUCCESS_PATHS = [path.name for path in PATHS if path.expected.error is None]
ERROR_PATHS = [path.name for path in PATHS if path.expected.error is not None]


def outcome_of(call):
    """("result", value) or ("raised", exception) of one call."""
    try:
        return "result", call()
    except BaseException as error:  # noqa: BLE001 - every outcome is classified
        return "raised", error


def describe(module, kind, value):
    """A comparable, printable account of an outcome."""
    if kind == "result":
        # Endpoints are compared by identity: a result is the table's own object.
        endpoints = vars(module).get("IAM_URLS", {})
        from_table = any(value is endpoint for endpoint in endpoints.values())
        return {"result": repr(value)[:120], "from_table": from_table}
    return {
        "error": error_name(value),
        "message": str(value)[:200],
        "entries": our_entries(value.__traceback__),
    }


def expected_account(module, expected: Expected):
    if expected.error is None:
        if expected.key is None:
            return {"result": "None", "from_table": False}
        return {"result": repr(module.IAM_URLS[expected.key]), "from_table": True}
    return {
        "error": expected.error,
        "message": expected.message,
        "entries": [[entry_name(name), line] for name, line in expected.entries],
    }

