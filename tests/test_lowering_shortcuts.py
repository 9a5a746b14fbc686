"""The KPZ test and the environment words for exact str, against the host's
str.lower: a str of the 1-byte kind is read from its bytes, a wider one and a
str subclass are lowered (the subclass by its own lower()).  Also what lets
get_iam_url run our own get_iam_url_from_qx_url's body in place of the call:
nothing a caller can change about that function object changes the call.
"""

import functools
import random
import warnings

import pytest

from support import built
from support.deployment_urls import CAPITAL_KPZ_URL
from support.facts import REALM_LOOKUP
from support.hosts import requires_testcapi
from support.processes import child_program, run_python_json
from support.resolution_model import model_functions


def kpz_mismatches(urls, endpoints):
    """The URLs whose result disagrees with "kpz" in url.lower()."""
    return [url for url in urls
            if built.FROM_URL(url) is not (None if "kpz" in url.lower() else endpoints["prod"])]


def test_every_latin1_character_in_every_marker_position(endpoints_without_rows):
    urls = [f"https://t.{form}.example"
            for code in range(256)
            for c in [chr(code)]
            for form in (c + "pz", "k" + c + "z", "kp" + c, c + "PZ", "K" + c + "Z", "KP" + c)]
    assert kpz_mismatches(urls, endpoints_without_rows) == []


@pytest.mark.parametrize("marker", ["kpz", "KPZ", "kPz", "Kp", "pz"])
@pytest.mark.parametrize("filler", ["a", "\xff", "K"], ids=["ascii", "latin1", "capital-k"])
def test_marker_at_every_position_of_short_urls(endpoints_without_rows, marker, filler):
    # Around the scan's groups of sixteen starts, the last of which overlaps
    # the one before: every length to 55, every position.
    urls = [filler * at + marker + filler * (length - at)
            for length in range(56) for at in range(length + 1)]
    assert kpz_mismatches(urls, endpoints_without_rows) == []


# Characters that lower to ASCII (U+0130, U+212A), lone surrogates, other
# kinds, and the letters of the marker.
ODD_CHARACTERS = "\u0130\u212a\ud800\udfff\U0001f600\u0101\u017f\u00df\u00c9"


def test_random_urls_of_every_kind(endpoints_without_rows):
    alphabet = "kKpPzZ./" + "".join(map(chr, range(0x80, 0x100, 7))) + ODD_CHARACTERS
    rng = random.Random(16)
    urls = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(40))) for _ in range(5000)]
    assert kpz_mismatches(urls, endpoints_without_rows) == []


class Marked(str):
    """A subclass whose lower() always shows the marker."""

    def lower(self):
        return "kpz"


class Hiding(str):
    """A subclass whose lower() never shows the marker, nor a word."""

    def lower(self):
        return "nothing"


@pytest.mark.parametrize("url, expected", [
    (Marked("https://plain.example"), None),
    (Hiding(CAPITAL_KPZ_URL), "prod"),
    (Marked("https://plain.\u0101.example"), None),
])
def test_str_subclass_urls_are_lowered_by_their_own_lower(endpoints_without_rows, url, expected):
    assert built.FROM_URL(url) is (endpoints_without_rows[expected] if expected else None)


# Near misses of the words, other letter cases, and the lowering that leaves
# ASCII (U+0130 lowers to "i" and a combining dot, U+0131 stays non-ASCII).
ENVIRONMENTS = [
    "d", "de", "dev", "DEV", "Dev ", " dev", "devel", "DEVELOPMENT", "developmenT", "developmentx",
    "t", "test", "TEST", "tes", "testt", "qa", "QA", "q", "qa\x00", "stag", "Stage", "STAGING",
    "staginG", "stagin", "stages", "p", "pro", "prod", "PROD", "Prod", "prodd", "productio",
    "Production", "PRODUCTION", "productions", "Prod\u0131", "Pr\u0130d", "\u212aa", "prod\xe9",
    "d\u0130v", "x" * 40,
    Marked("dev"), Hiding("prod"), Hiding("x"),
]


@pytest.mark.parametrize("environment", ENVIRONMENTS, ids=repr)
def test_environment_words_as_the_lowered_copy_compares(endpoints_without_rows, environment):
    _, model_get = model_functions(built.NAMESPACE)
    # With a KPZ URL a non-word gives None, so every word shows in the result.
    assert built.GET(CAPITAL_KPZ_URL, environment) is model_get(CAPITAL_KPZ_URL, environment)


# --- get_iam_url's resolver --------------------------------------------------


def test_what_callers_can_change_leaves_the_resolver_running_its_body(endpoints_without_rows):
    # Everything settable on our function object; none of it changes its calls.
    saved = {name: getattr(built.FROM_URL, name) for name in
             ("__defaults__", "__kwdefaults__", "__name__", "__qualname__", "__doc__",
              "__annotations__")}
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            built.FROM_URL.__defaults__ = ("https://other.KPZ.example",)
            built.FROM_URL.__kwdefaults__ = {"qx_url": "x"}
        built.FROM_URL.__name__ = built.FROM_URL.__qualname__ = "renamed"
        built.FROM_URL.__doc__, built.FROM_URL.__annotations__ = None, {"qx_url": int}
        built.FROM_URL.marker = "set"
        assert built.GET() is endpoints_without_rows["prod"]
        assert built.GET(CAPITAL_KPZ_URL) is None
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for name, value in saved.items():
                setattr(built.FROM_URL, name, value)
        del built.FROM_URL.marker


@pytest.mark.parametrize("change", [
    lambda f: setattr(type(f), "__call__", lambda *args: "replaced"),
    lambda f: setattr(type(f), "__vectorcalloffset__", 0),
    lambda f: setattr(f, "__code__", (lambda qx_url: "replaced").__code__),
    lambda f: setattr(f, "__class__", type("Other", (), {"__call__": lambda *args: "replaced"})),
    lambda f: type("Sub", (type(f),), {}).__new__(type("Sub", (type(f),), {})),
], ids=["type __call__", "type vectorcall offset", "__code__", "__class__", "subclass instance"])
def test_the_call_itself_cannot_be_changed(change):
    with pytest.raises((TypeError, AttributeError)):
        change(built.FROM_URL)


@pytest.mark.parametrize("make_resolver, expected", [
    (lambda: lambda url: ("called", url), ("called", CAPITAL_KPZ_URL)),
    (lambda: functools.partial(built.FROM_URL), None),
    (lambda: lambda url: built.FROM_URL("https://plain.example"), "prod"),
], ids=["Python function", "partial of ours", "ours with another URL"])
def test_any_other_resolver_is_called(endpoints_without_rows, monkeypatch, make_resolver, expected):
    resolver = make_resolver()
    calls = []
    monkeypatch.setitem(built.NAMESPACE, "get_iam_url_from_qx_url",
                        lambda url: calls.append(url) or resolver(url))
    assert built.GET(CAPITAL_KPZ_URL) == endpoints_without_rows.get(expected, expected)
    assert calls == [CAPITAL_KPZ_URL]


# --- the import-time check ----------------------------------------------------

CHECK_UNDER_FAILURE = child_program("lowering_check_under_failure")


@requires_testcapi
def test_a_failed_check_leaves_the_import_going_and_the_shortcut_off():
    statuses = run_python_json(CHECK_UNDER_FAILURE, arguments={"qualified_name": REALM_LOOKUP})
    assert set(statuses) <= {10, 11}, "10: shortcut on, 11: off, 30 or 31: a wrong answer"
    assert statuses[0] == 11 and statuses[-1] == 10
