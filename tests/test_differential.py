"""The native resolution functions against a plain-Python model, on generated inputs.

Both run against the same live module namespace, so any table a case installs is
seen by both.  A case passes when both return the same object (the very entry of
IAM_URLS when it is one) or both raise the same exception type; messages are
compared too, except for the binding errors whose fixed texts differ from those
of a Python function.

VELMORA_FUZZ_EXAMPLES raises the number of examples per test for a long local run.
"""

import contextlib
import os
import re
import types

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from resolution_model import ENVIRONMENT_GROUPS, model_functions
from resolution_support import PATTERN_ROWS, marked_endpoints, realm_lookup

NAMESPACE = vars(realm_lookup)
NATIVE = {
    "get_iam_url_from_qx_url": realm_lookup.get_iam_url_from_qx_url,
    "get_iam_url": realm_lookup.get_iam_url,
}
MODEL = dict(zip(NATIVE, model_functions(NAMESPACE)))
MAX_POSITIONAL = {"get_iam_url_from_qx_url": 1, "get_iam_url": 2}
HOST_SUFFIXES = [pattern.replace("\\", "") for pattern, _ in PATTERN_ROWS]
ENVIRONMENT_WORDS = [word for words, _ in ENVIRONMENT_GROUPS for word in words]

fuzz = settings(
    max_examples=int(os.environ.get("VELMORA_FUZZ_EXAMPLES", "400")),
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


# --- comparing outcomes ---------------------------------------------------------


def outcome(function, args, first, second):
    try:
        return function(*args, **first, **second), None
    except Exception as error:  # any exception is an outcome to compare
        return None, error


def raised_while_binding(error):
    """True when the model raised before its body ran: only the caller's frame is listed."""
    return error.__traceback__.tb_next is None


def binding_messages_agree(name, args, message):
    # With a fitting positional count, an unknown keyword and a non-string keyword name
    # give the same text as a Python function; the other binding texts legitimately differ.
    return message == "keywords must be strings" or (
        len(args) <= MAX_POSITIONAL[name] and "got an unexpected keyword argument" in message
    )


def table_values(table):
    return list(dict.values(table)) if isinstance(table, dict) else []


def assert_same(name, *args, first=None, second=None):
    first, second = first or {}, second or {}
    native_result, native_error = outcome(NATIVE[name], args, first, second)
    model_result, model_error = outcome(MODEL[name], args, first, second)
    if model_error is None:
        assert native_error is None, f"native raised {native_error!r}, model gave {model_result!r}"
        endpoints = NAMESPACE.get("IAM_URLS")
        if model_result is None or any(model_result is v for v in table_values(endpoints)):
            assert native_result is model_result
        else:
            assert type(native_result) is type(model_result)
            assert native_result == model_result
        return
    assert native_error is not None, f"native gave {native_result!r}, model raised {model_error!r}"
    assert type(native_error) is type(model_error), (native_error, model_error)
    if not raised_while_binding(model_error):
        assert str(native_error) == str(model_error)
    elif binding_messages_agree(name, args, str(model_error)):
        assert str(native_error) == str(model_error)


# --- values ---------------------------------------------------------------------


class Text(str):
    """A str subclass that inherits every method, so it behaves as its text."""


class Lowering:
    """Not a string: lower() gives (or raises) whatever the case chose."""

    def __init__(self, result):
        self.result = result

    def lower(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result

    def __repr__(self):
        return f"Lowering({self.result!r})"


class Container:
    """A lower() result whose containment test raises."""

    def __contains__(self, item):
        raise LookupError("no containment")


class Falsy:
    def __bool__(self):
        return False


class Undecided:
    def __bool__(self):
        raise LookupError("undecided")


class Comparing:
    """A lowered environment equal to one word only, through a non-bool result."""

    def __init__(self, word, result=1):
        self.word, self.result = word, result

    def __eq__(self, other):
        if isinstance(self.result, Exception) and other == self.word:
            raise self.result
        return self.result if other == self.word else 0

    __hash__ = None

    def __repr__(self):
        return f"Comparing({self.word!r}, {self.result!r})"


ALPHABET = st.one_of(
    st.sampled_from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~/?#:@=&%"),
    # Characters whose lower-casing changes length or gives ASCII: the Kelvin sign lowers
    # to "k", the dotted capital I to two characters.
    st.sampled_from("\u212a\u0130\u017f\u00df\u00e9\u00c9\u03a3\x00 \t\n\U0001f600"),
    st.characters(),
)
text = st.text(ALPHABET, max_size=30)
KPZ_FORMS = ["kpz", "KPZ", "Kpz", "kPz", "kpZ", "\u212aPZ", "\u212apz", "kp z", "k-pz"]


@st.composite
def urls(draw):
    """Deployment-like URLs built from the shipped host suffixes, with the usual twists."""
    scheme = draw(st.sampled_from(["https://", "http://", "", "HTTPS://"]))
    labels = draw(st.lists(st.from_regex(r"[a-z0-9][a-z0-9-]{0,10}", fullmatch=True), max_size=3))
    suffix = draw(st.sampled_from(HOST_SUFFIXES))
    suffix = draw(st.sampled_from([str, str.upper, str.swapcase, lambda s: s[:-1]]))(suffix)
    host = ".".join(labels or ["tenant"])
    where = draw(st.sampled_from(["host", "path", "query", "nowhere"]))
    path = draw(text)
    if where == "host":
        host += suffix
    elif where == "path":
        path = "/" + draw(text) + suffix + path
    elif where == "query":
        path += "?next=" + suffix
    url = scheme + host + draw(st.sampled_from(["", ":8443"])) + path
    if draw(st.booleans()):
        position = draw(st.integers(0, len(url)))
        url = url[:position] + draw(st.sampled_from(KPZ_FORMS)) + url[position:]
    if draw(st.integers(0, 9)) == 0:
        filler = draw(st.sampled_from(["a", "/", ".", "\u00e9", "\\"]))
        url = url + filler * draw(st.integers(1, 10_000))
    return url


def encoded(url):
    # Generated text may hold lone surrogates; keep them in the bytes too.
    return url.encode("utf-8", "surrogatepass")


def lower_results():
    return st.one_of(
        st.sampled_from([5, None, ["kpz"], [], b"kpz", b"", "kpz", "", {"kpz": 1}]),
        st.builds(Container),
        st.builds(LookupError, st.just("no lower")),
        urls(),
    )


url_values = st.one_of(
    urls(),
    text,
    st.sampled_from([None, 0, False, True, [], (), b"", 1, 2.5, 0.0, 3j, Falsy()]),
    st.builds(Undecided),
    urls().map(Text),
    urls().map(encoded),
    urls().map(lambda u: bytearray(encoded(u))),
    st.builds(Lowering, lower_results()),
)


@st.composite
def environment_words(draw):
    word = draw(st.sampled_from(ENVIRONMENT_WORDS))
    flips = draw(st.lists(st.booleans(), min_size=len(word), max_size=len(word)))
    word = "".join(c.upper() if flip else c for c, flip in zip(word, flips))
    tail = draw(st.sampled_from(["", "", "", " ", "\t", "1", "0", "\n", " x"]))
    return draw(st.sampled_from([word + tail, tail.strip() + word]))


environments = st.one_of(
    environment_words(),
    environment_words().map(Text),
    environment_words().map(encoded),
    text,
    st.sampled_from([None, "", 0, 1, True, False, b"", 2.5, ["dev"]]),
    st.builds(Lowering, st.one_of(environment_words(), lower_results())),
    st.builds(
        lambda word, result: Lowering(Comparing(word, result)),
        st.sampled_from(ENVIRONMENT_WORDS),
        st.sampled_from([1, True, "yes", [0], 0, "", Falsy(), LookupError("no compare")]),
    ),
    st.builds(Undecided),
)

KEYWORD_NAMES = ["qx_url", "environment", "region", Text("qx_url"), Text("environment"),
                 Text("zone"), 1]


@st.composite
def calls(draw, values):
    """(args, first keywords, second keywords) of calls of every shape, good and bad."""
    args = tuple(draw(st.lists(values, max_size=3)))
    first = draw(st.dictionaries(st.sampled_from(KEYWORD_NAMES), values, max_size=2))
    second = draw(st.dictionaries(st.sampled_from(KEYWORD_NAMES[:3]), values, max_size=1))
    return args, first, second


# --- tables ---------------------------------------------------------------------

MISSING = object()


class DefaultingEndpoints(dict):
    def __missing__(self, key):
        return "missing " + key


class ReversedPatterns(dict):
    def items(self):
        return list(reversed(list(dict.items(self))))


def ignoring_case():
    return types.SimpleNamespace(search=lambda pattern, url: re.search(pattern, url, re.I))


@st.composite
def endpoint_tables(draw):
    kind = draw(st.sampled_from(["shipped", "marked", "partial", "defaulting", "none", "gone"]))
    if kind == "shipped":
        return realm_lookup.IAM_URLS
    if kind == "marked":
        return marked_endpoints()
    if kind == "partial":
        table = marked_endpoints()
        del table[draw(st.sampled_from(sorted(table)))]
        return table
    if kind == "defaulting":
        return DefaultingEndpoints(draw(st.sampled_from([{}, {"prod": "only prod"}])))
    return None if kind == "none" else MISSING


@st.composite
def pattern_tables(draw):
    kind = draw(st.sampled_from(["rows", "reversed", "none", "gone", "object"]))
    if kind in ("none", "gone", "object"):
        return {"none": None, "gone": MISSING, "object": object()}[kind]
    rows = draw(st.permutations(PATTERN_ROWS))
    rows = rows[: draw(st.integers(0, len(rows)))]
    extra = draw(st.lists(st.sampled_from([
        (r"\.odd\.example", "staging"),  # a key that no endpoint table holds
        ("(", "dev"),  # no valid regular expression
        (r"(?i)\.AWS\.", "test"),
        ("", "prod"),  # matches everything
    ]), max_size=2, unique=True))
    for row in extra:
        rows.insert(draw(st.integers(0, len(rows))), row)
    return (ReversedPatterns if kind == "reversed" else dict)(rows)


@contextlib.contextmanager
def installed(**names):
    # The whole namespace is put back, in its order: deleting and re-adding a
    # name would move it to the end, which other tests see.
    saved = dict(NAMESPACE)
    try:
        for name, value in names.items():
            if value is MISSING:
                NAMESPACE.pop(name, None)
            else:
                NAMESPACE[name] = value
        yield
    finally:
        NAMESPACE.clear()
        NAMESPACE.update(saved)


# --- tests ----------------------------------------------------------------------


@fuzz
@given(qx_url=url_values)
def test_urls_and_other_values(qx_url):
    assert_same("get_iam_url_from_qx_url", qx_url)
    assert_same("get_iam_url", qx_url)
    assert_same("get_iam_url", first={"qx_url": qx_url, "environment": "elsewhere"})


@fuzz
@given(qx_url=st.one_of(urls(), st.sampled_from([None, "", True])), environment=environments)
def test_environments(qx_url, environment):
    assert_same("get_iam_url", qx_url, environment)
    assert_same("get_iam_url", first={"environment": environment})
    assert_same("get_iam_url", qx_url, first={"environment": environment})


@fuzz
@given(name=st.sampled_from(sorted(NATIVE)),
       call=calls(st.one_of(urls(), environment_words(), st.sampled_from([None, 0, True]))))
def test_argument_shapes(name, call):
    args, first, second = call
    assert_same(name, *args, first=first, second=second)


@fuzz
@given(endpoints=endpoint_tables(), patterns=pattern_tables(),
       search=st.sampled_from(["re", "ignoring case", "gone"]),
       qx_url=st.one_of(urls(), st.sampled_from([None, "", Text("https://x.kpz")])),
       environment=st.one_of(st.none(), environment_words()))
def test_installed_tables(endpoints, patterns, search, qx_url, environment):
    search_module = {"re": re, "ignoring case": ignoring_case(), "gone": MISSING}[search]
    with installed(IAM_URLS=endpoints, QUORVEX_URL_PATTERNS=patterns, re=search_module):
        assert_same("get_iam_url_from_qx_url", qx_url)
        assert_same("get_iam_url", qx_url, environment)
