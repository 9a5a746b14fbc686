"""Binding of positional and keyword arguments, through the vector call and the general call."""

import ctypes
import sys

import pytest

from support import built
from support.deployment_urls import url_for
from support.facts import (DEFINITION_LINES, FUNCTION_NAMES, LISTING_PATTERN_ROWS, entries,
                           native_entries)
from support.odd_values import Text

# The deployment URL of the first pattern row, and that row's endpoint key.
URL, URL_KEY = url_for(LISTING_PATTERN_ROWS[0][0]), LISTING_PATTERN_ROWS[0][1]


def call_directly(function, *args, **kwargs):
    return function(*args, **kwargs)


def call_generally(function, *args, **kwargs):
    # The slot wrapper reaches the type's general call with the tuple and the mapping.
    return type(function).__call__(function, *args, **kwargs)


CALL_STYLES = pytest.mark.parametrize("call", [call_directly, call_generally],
                                      ids=["vector", "general"])


@CALL_STYLES
@pytest.mark.parametrize(
    "args, kwargs",
    [((URL,), {}), ((), {"qx_url": URL})],
    ids=["positional", "keyword"],
)
def test_url_resolver_binds(call, endpoints, args, kwargs):
    assert call(built.FROM_URL, *args, **kwargs) is endpoints[URL_KEY]


@CALL_STYLES
@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, ("resolved", None)),
        ((URL,), {}, ("resolved", URL)),
        ((URL, None), {}, ("resolved", URL)),
        ((URL, "elsewhere"), {}, ("resolved", URL)),
        ((), {"qx_url": URL}, ("resolved", URL)),
        ((), {"environment": "elsewhere", "qx_url": URL}, ("resolved", URL)),
        ((URL,), {"environment": None}, ("resolved", URL)),
        ((URL, "dev"), {}, "dev"),
        ((), {"environment": "dev"}, "dev"),
        ((URL,), {"environment": "qa"}, "test"),
        ((), {"qx_url": URL, "environment": "prod"}, "prod"),
    ],
)
def test_get_iam_url_binds(call, resolver_calls, endpoints, args, kwargs, expected):
    result = call(built.GET, *args, **kwargs)
    if isinstance(expected, str):
        assert result is endpoints[expected]
        assert resolver_calls == []
    else:
        assert result == expected
        assert resolver_calls == [((expected[1],), {})]


FROM_URL_ERRORS = [
    ((), {}, "takes exactly 1 positional argument (0 given)"),
    ((URL, URL), {}, "takes exactly 1 positional argument (2 given)"),
    ((URL, URL, URL), {}, "takes exactly 1 positional argument (3 given)"),
    ((URL, URL), {"qx_url": URL}, "takes exactly 1 positional argument (2 given)"),
    ((1, 2, 3), {"environment": "dev"}, "takes exactly 1 positional argument (3 given)"),
    ((URL,), {"qx_url": URL}, "got multiple values for keyword argument 'qx_url'"),
    ((), {"environment": "dev"}, "got an unexpected keyword argument 'environment'"),
    ((), {"qx_url": URL, "x": 1}, "got an unexpected keyword argument 'x'"),
    ((URL,), {"x": 1, "qx_url": URL}, "got an unexpected keyword argument 'x'"),
    ((URL,), {"qx_url": URL, "x": 1}, "got multiple values for keyword argument 'qx_url'"),
    ((), {"QX_URL": URL}, "got an unexpected keyword argument 'QX_URL'"),
]

GET_ERRORS = [
    ((1, 2, 3), {}, "takes at most 2 positional arguments (3 given)"),
    ((1, 2, 3), {"qx_url": URL}, "takes at most 2 positional arguments (3 given)"),
    ((1, 2, 3, 4), {"x": 1}, "takes at most 2 positional arguments (4 given)"),
    ((URL,), {"qx_url": URL}, "got multiple values for keyword argument 'qx_url'"),
    ((URL, "dev"), {"environment": "prod"},
     "got multiple values for keyword argument 'environment'"),
    ((URL, "dev"), {"qx_url": URL}, "got multiple values for keyword argument 'qx_url'"),
    ((), {"x": 1, "y": 2}, "got an unexpected keyword argument 'x'"),
    ((), {"qx_url": URL, "env": "dev"}, "got an unexpected keyword argument 'env'"),
    ((URL,), {"x": 1, "qx_url": URL}, "got an unexpected keyword argument 'x'"),
    ((URL,), {"qx_url": URL, "x": 1}, "got multiple values for keyword argument 'qx_url'"),
]


@CALL_STYLES
@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [("get_iam_url_from_qx_url", *case) for case in FROM_URL_ERRORS]
    + [("get_iam_url", *case) for case in GET_ERRORS],
)
def test_binding_errors(call, resolver_calls, name, args, kwargs, message):
    line = DEFINITION_LINES[name]
    function = built.FUNCTIONS[name]
    with pytest.raises(TypeError) as excinfo:
        call(function, *args, **kwargs)
    assert str(excinfo.value) == f"{name}() {message}"
    assert native_entries(excinfo.tb) == entries((name, line))
    assert resolver_calls == []


@pytest.mark.parametrize("name", FUNCTION_NAMES)
@pytest.mark.parametrize("mapping", [{1: "dev"}, {"environment": "dev", (1,): 2}], ids=repr)
def test_general_call_refuses_keys_that_are_not_strings(resolver_calls, name, mapping):
    function = built.FUNCTIONS[name]
    # Written out here: a helper's own **kwargs would refuse the keys first.
    with pytest.raises(TypeError) as excinfo:
        type(function).__call__(function, URL, **mapping)
    assert str(excinfo.value) == "keywords must be strings"
    assert native_entries(excinfo.tb) == []
    assert resolver_calls == []


def test_general_call_without_a_keyword_mapping(resolver_calls, endpoints):
    assert type(built.GET).__call__(built.GET) == ("resolved", None)
    assert type(built.GET).__call__(built.GET, URL, "qa") is endpoints["test"]
    with pytest.raises(TypeError) as excinfo:
        type(built.GET).__call__(built.GET, 1, 2, 3)
    assert native_entries(excinfo.tb) == entries(("get_iam_url", DEFINITION_LINES["get_iam_url"]))


def test_keyword_mapping(resolver_calls, endpoints):
    assert built.GET(**{"environment": "test"}) is endpoints["test"]
    assert built.GET(**{"qx_url": URL}) == ("resolved", URL)
    assert built.FROM_URL(**{"qx_url": URL}) is endpoints[URL_KEY]
    assert call_generally(built.GET, **{}) == ("resolved", None)


class FailingName(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("comparison refused")


def test_keyword_names_of_a_str_subclass(resolver_calls, endpoints):
    assert built.GET(**{Text("environment"): "dev"}) is endpoints["dev"]
    assert built.FROM_URL(**{Text("qx_url"): URL}) is endpoints[URL_KEY]
    with pytest.raises(TypeError) as excinfo:
        built.GET(URL, **{Text("qx_url"): URL})
    assert str(excinfo.value) == "get_iam_url() got multiple values for keyword argument 'qx_url'"
    with pytest.raises(TypeError) as excinfo:
        built.GET(**{Text("other"): URL})
    assert str(excinfo.value) == "get_iam_url() got an unexpected keyword argument 'other'"


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_failing_keyword_comparison_passes_through(resolver_calls, name):
    line = DEFINITION_LINES[name]
    with pytest.raises(LookupError, match="comparison refused") as excinfo:
        built.FUNCTIONS[name](**{FailingName("qx_url"): URL})
    assert native_entries(excinfo.tb) == entries((name, line))
    assert resolver_calls == []


@pytest.mark.parametrize("name, positional", [("get_iam_url_from_qx_url", (URL,)),
                                              ("get_iam_url", (URL, "dev"))])
def test_failing_comparison_with_a_positionally_bound_parameter(resolver_calls, name, positional):
    # No parameter is left for the keyword, so it is compared with the bound
    # ones, to tell a repeated value from an unknown name.
    with pytest.raises(LookupError, match="comparison refused") as excinfo:
        built.FUNCTIONS[name](*positional, **{FailingName("other"): 1})
    assert native_entries(excinfo.tb) == entries((name, DEFINITION_LINES[name]))
    assert resolver_calls == []


def test_keyword_names_built_at_run_time(resolver_calls, endpoints):
    qx_url = "".join(["qx_", "url"])
    environment = "".join(["environ", "ment"])
    assert built.GET(**{qx_url: URL}) == ("resolved", URL)
    assert built.GET(**{environment: "stage"}) is endpoints["test"]
    assert built.FROM_URL(**{qx_url: URL}) is endpoints[URL_KEY]


ARGUMENTS_OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)


_VECTORCALL = ctypes.PYFUNCTYPE(
    ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p
)(("PyObject_Vectorcall", ctypes.pythonapi))


def vectorcall(function, positional, keywords=(), *, offset=False):
    """Calls through PyObject_Vectorcall with the keyword names exactly as given."""
    values = [None, *positional, *(value for _, value in keywords)]
    array = (ctypes.py_object * len(values))(*values)
    # With the offset flag the callee may use the slot before the first argument.
    start = ctypes.addressof(array) + ctypes.sizeof(ctypes.py_object)
    count = len(positional) | (ARGUMENTS_OFFSET if offset else 0)
    names = tuple(name for name, _ in keywords) if keywords else None
    return _VECTORCALL(function, start, count, None if names is None else id(names))


@pytest.mark.parametrize("offset", [False, True])
def test_vectorcall_binds(resolver_calls, endpoints, offset):
    fresh_name = "".join(["environ", "ment"])  # neither interned nor hashed yet
    assert vectorcall(built.GET, [URL], offset=offset) == ("resolved", URL)
    assert vectorcall(built.GET, [], [(fresh_name, "qa")], offset=offset) \
        is endpoints["test"]
    assert vectorcall(built.FROM_URL, [URL], offset=offset) \
        is endpoints[URL_KEY]


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_vectorcall_with_a_keyword_name_that_is_not_a_string(resolver_calls, name):
    line = DEFINITION_LINES[name]
    with pytest.raises(TypeError) as excinfo:
        vectorcall(built.FUNCTIONS[name], [], [(5, URL)])
    assert str(excinfo.value) == f"{name}() keywords must be strings"
    assert native_entries(excinfo.tb) == entries((name, line))
    assert resolver_calls == []


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_vectorcall_naming_one_keyword_twice(resolver_calls, name):
    # Python source cannot say this; the vector call can.  The second value
    # must be refused rather than replace (and leak) the first.
    first, second = object(), object()
    with pytest.raises(TypeError) as excinfo:
        vectorcall(built.FUNCTIONS[name], [], [("qx_url", first), ("qx_url", second)])
    assert str(excinfo.value) == f"{name}() got multiple values for keyword argument 'qx_url'"
    assert native_entries(excinfo.tb) == entries((name, DEFINITION_LINES[name]))
    assert resolver_calls == []
    assert sys.getrefcount(first) == sys.getrefcount(second)
