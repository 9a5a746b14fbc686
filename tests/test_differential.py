"""The native resolution functions against a plain-Python model, on generated inputs.

Both run against the same live module namespace, so any table a case installs is
seen by both.  A case passes when both return the same object (the very entry of
IAM_URLS when it is one) or both raise the same exception type; messages are
compared too, except for the binding errors whose fixed texts differ from those
of a Python function.

VELMORA_FUZZ_EXAMPLES raises the number of examples per test for a long local run.
"""

import contextlib
import functools
import os
import re
import string
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support import built
from support.facts import FUNCTION_NAMES, LISTING_PATTERN_ROWS
from support.odd_values import (REMOVED, DefaultingEndpoints, Falsy, ReversedPatterns, Text,
                                Undecided, marked_endpoints)
from support.resolution_model import ENVIRONMENT_GROUPS, model_functions

MAX_POSITIONAL = {"get_iam_url_from_qx_url": 1, "get_iam_url": 2}
HOST_SUFFIXES = [pattern.replace("\\", "") for pattern, _ in LISTING_PATTERN_ROWS]
ENVIRONMENT_WORDS = [word for words, _ in ENVIRONMENT_GROUPS for word in words]

fuzz = settings(
    max_examples=int(os.environ.get("VELMORA_FUZZ_EXAMPLES", "400")),
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


# --- comparing outcomes ---------------------------------------------------------


@functools.cache
def model():
    """The model's functions by name, reading the names of the live namespace."""
    return dict(zip(FUNCTION_NAMES, model_functions(built.NAMESPACE)))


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
    native_result, native_error = outcome(built.FUNCTIONS[name], args, first, second)
    model_result, model_error = outcome(model()[name], args, first, second)
    if model_error is None:
        assert native_error is None, f"native raised {native_error!r}, model gave {model_result!r}"
        endpoints = built.NAMESPACE.get("IAM_URLS")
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

def ignoring_case():
    return types.SimpleNamespace(search=lambda pattern, url: re.search(pattern, url, re.I))


@st.composite
def endpoint_tables(draw):
    kind = draw(st.sampled_from(["shipped", "marked", "partial", "defaulting", "none", "gone"]))
    if kind == "shipped":
        return built.realm_lookup.IAM_URLS
    if kind == "marked":
        return marked_endpoints()
    if kind == "partial":
        table = marked_endpoints()
        del table[draw(st.sampled_from(sorted(table)))]
        return table
    if kind == "defaulting":
        return DefaultingEndpoints(draw(st.sampled_from([{}, {"prod": "only prod"}])))
    return None if kind == "none" else REMOVED


@st.composite
def pattern_tables(draw):
    kind = draw(st.sampled_from(["rows", "reversed", "none", "gone", "object"]))
    if kind in ("none", "gone", "object"):
        return {"none": None, "gone": REMOVED, "object": object()}[kind]
    rows = draw(st.permutations(built.PATTERN_ROWS))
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
    # Each example starts from the module's own namespace.
    with built.kept_as_they_are(built.NAMESPACE):
        for name, value in names.items():
            if value is REMOVED:
                built.NAMESPACE.pop(name, None)
            else:
                built.NAMESPACE[name] = value
        yield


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
@given(name=st.sampled_from(sorted(FUNCTION_NAMES)),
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
    search_module = {"re": re, "ignoring case": ignoring_case(), "gone": REMOVED}[search]
    with installed(IAM_URLS=endpoints, QUORVEX_URL_PATTERNS=patterns, re=search_module):
        assert_same("get_iam_url_from_qx_url", qx_url)
        assert_same("get_iam_url", qx_url, environment)


# --- the row search without the Python-level call ---------------------------------

# Plain literals, upper case included (flags 0 fold nothing), and patterns that
# look almost like them, each of which must take the regex path.
PLAIN_LITERALS = [r"\.aws\.dev\.quorvex\.example", "abc", r"\.", "", "A0", r"\.A", r"\.A\.9",
                  r"\-x", "a-b_c/d:e", r"tenant\ 1#x", r"\$\(x\)\[\]\{\}\*\+\?\|\^",
                  "&~=,;<>@!%\"'`"]
NEAR_LITERALS = [r"\.a\d", "a.b", r"\\.x", "[.]x", "x+", "(?i)x", r"\.x$", "^x", "a|b",
                 r"\x2e", "x{2}", r"\Ax", "(x)", r"x\b", "\u00e9", r"\.\u00e9", "a\tb",
                 r"\n", r"\0"]
literal_patterns = st.lists(
    st.one_of(st.just(r"\."), st.sampled_from(string.ascii_letters + string.digits)),
    max_size=8,
).map("".join)
# Every pattern above, two that are no regular expression, and the shipped rows.
FIXED_PATTERNS = (PLAIN_LITERALS + NEAR_LITERALS + ["\\", r"\.x\\"]
                  + [pattern for pattern, _ in LISTING_PATTERN_ROWS])
per_pattern = settings(fuzz, max_examples=max(10, fuzz.max_examples // 10))


def near_misses(literal):
    """The literal text and texts one step from it."""
    forms = [literal, literal.upper(), literal.swapcase(), literal[1:], literal[:-1]]
    for index in range(len(literal)):
        for replacement in ("", "\u00e9", "\ud800", ".", "X", "\\"):
            forms.append(literal[:index] + replacement + literal[index + 1:])
    return forms


def forget_compiled_patterns():
    # A changed re namespace empties the functions' pattern cache.
    search = re.search
    re.search = None
    re.search = search


def check_row_search(pattern, around, position):
    # The pattern's text and every near miss of it, at one place in the URL.
    with installed(QUORVEX_URL_PATTERNS={pattern: "dev"}):
        for inserted in near_misses(pattern.replace("\\.", ".")):
            url = around[:position] + inserted + around[position:]
            assert_same("get_iam_url_from_qx_url", url)
            assert_same("get_iam_url_from_qx_url", url)  # once more, from the pattern cache


@pytest.mark.parametrize("pattern", FIXED_PATTERNS)
@per_pattern
@given(around=text, data=st.data())
def test_row_search_agrees_with_re_search(pattern, around, data):
    check_row_search(pattern, around, data.draw(st.integers(0, len(around))))


@fuzz
@given(pattern=literal_patterns, around=text, data=st.data())
def test_generated_literals_agree_with_re_search(pattern, around, data):
    check_row_search(pattern, around, data.draw(st.integers(0, len(around))))


@pytest.mark.parametrize("pattern, literal",
                         [(p, True) for p in PLAIN_LITERALS] + [(p, False) for p in NEAR_LITERALS])
def test_only_plain_literals_skip_the_regex_engine(pattern, literal):
    # _compile, which the regex path calls, records every pattern in re's cache.
    forget_compiled_patterns()
    re.purge()
    with installed(QUORVEX_URL_PATTERNS={pattern: "dev"}):
        with contextlib.suppress(re.error):
            built.realm_lookup.get_iam_url_from_qx_url("https://tenant.example")
    assert ((str, pattern, 0) in re._cache2) is not literal


# --- calls interleaved with changes ------------------------------------------------

EXTRA_ROWS = [(r"\.odd\.example", "staging"), (r"(?i)\.AWS\.", "test"), ("[.]vcloud", "dev")]


class KeyAlias(str):
    """A non-str key of the namespace, equal to nothing else."""

    def __hash__(self):
        return hash(str(self))


steps = st.one_of(
    st.tuples(st.just("call"), st.one_of(urls(), st.none(), environment_words())),
    st.tuples(st.just("bind re"), st.sampled_from(["re", "ignoring case", "gone"])),
    st.tuples(st.just("search defaults"), st.sampled_from([(0,), (re.IGNORECASE,)])),
    st.tuples(st.just("endpoint"), st.sampled_from(["dev", "test", "prod"]),
              st.sampled_from(["shipped", "marked", "gone"])),
    # Deferred: the module's own rows, at the first draw.
    st.tuples(st.just("row"),
              st.deferred(lambda: st.sampled_from(built.PATTERN_ROWS + EXTRA_ROWS)),
              st.sampled_from(["add", "gone", "last"])),
    st.tuples(st.just("table"), st.sampled_from(["IAM_URLS", "QUORVEX_URL_PATTERNS"]),
              st.sampled_from(["gone", "fresh copy", "back"])),
    st.tuples(st.just("non-str key"), st.sampled_from(["add", "gone"])),
)


def apply_step(step, tables):
    kind, *what = step
    if kind == "bind re":
        built.NAMESPACE["re"] = {"re": re, "ignoring case": ignoring_case()}.get(what[0], REMOVED)
        if built.NAMESPACE["re"] is REMOVED:
            del built.NAMESPACE["re"]
    elif kind == "search defaults":
        re.search.__defaults__ = what[0]
    elif kind == "endpoint":
        key, value = what
        table = tables["IAM_URLS"]
        if value == "gone":
            table.pop(key, None)
        else:
            table[key] = built.SHIPPED_ENDPOINTS[key] if value == "shipped" else f"marked {key}"
    elif kind == "row":
        (pattern, key), change = what
        table = tables["QUORVEX_URL_PATTERNS"]
        if change == "gone":
            table.pop(pattern, None)
        else:
            if change == "last":
                table.pop(pattern, None)
            table[pattern] = key
    elif kind == "table":
        name, change = what
        if change == "gone":
            built.NAMESPACE.pop(name, None)
        elif change == "fresh copy":
            tables[name] = dict(tables[name])
            built.NAMESPACE[name] = tables[name]
        else:
            built.NAMESPACE[name] = tables[name]
    elif kind == "non-str key":
        if what[0] == "add":
            built.NAMESPACE[KeyAlias("IAM_URLS")] = "never found"
        else:
            built.NAMESPACE.pop(KeyAlias("IAM_URLS"), None)


@fuzz
@given(steps=st.lists(steps, max_size=40))
def test_calls_interleaved_with_changes(steps):
    tables = {"IAM_URLS": dict(built.SHIPPED_ENDPOINTS),
              "QUORVEX_URL_PATTERNS": dict(built.SHIPPED_PATTERNS)}
    defaults = re.search.__defaults__
    try:
        with installed(**tables):
            for step in steps:
                if step[0] != "call":
                    apply_step(step, tables)
                    continue
                argument = step[1]
                for _ in range(3):  # the later calls meet filled caches
                    assert_same("get_iam_url_from_qx_url", argument)
                    assert_same("get_iam_url", None, argument)
    finally:
        re.search.__defaults__ = defaults
