"""Random pattern tables of 1 to 2,000 rows, and a few of 10,000, against the
plain-Python model: whatever the rows, their order, their changes between
calls and the URL, the native lookup returns the very endpoint object the
walk returns, or raises what it raises (type, message, the listing line of
the last entry).

The rows are plain literals that share prefixes, contain one another and come
back after deletion, empty ones, long ones (40 characters and more, so that a
large table's automaton has states beyond its fully tabled part), literals of
non-ASCII text, re.escape() of random text, and regular expressions anywhere
in the table (alternations, classes, anchors, flags, some that do not
compile).  The URLs are made of the rows' texts, pieces of them and
characters of every width, the marker in any case at any place, as exact str
and as a str subclass.

The main run is bounded by time, two minutes by default; every call is
replayable from the seed it prints.  Environment:

    VELMORA_RANDOM_TABLES_CALLS    make exactly this many calls, whatever the time
    VELMORA_RANDOM_TABLES_SECONDS  the time budget otherwise (default 120)
    VELMORA_RANDOM_TABLES_SEED     the seed (default: a fresh one, printed)
"""

import contextlib
import os
import random
import re
import time

import pytest

from support import built
from support.facts import native_entries
from support.resolution_model import model_functions

FIXED_CALLS = os.environ.get("VELMORA_RANDOM_TABLES_CALLS")
BUDGET_SECONDS = float(os.environ.get("VELMORA_RANDOM_TABLES_SECONDS", "120"))
SEED = os.environ.get("VELMORA_RANDOM_TABLES_SEED")


class Endpoint:
    """A distinct endpoint object, so that results compare by identity."""

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return f"Endpoint({self.key!r})"


class Url(str):
    """A str subclass that inherits every method: the lookup lowers it by its lower()."""


class CompiledOnce:
    """The model's `re`: re.search(pattern, url) is re.compile(pattern).search(url)
    (both go through re._compile with flags 0, so they raise and warn alike),
    with each pattern compiled once.  re's own cache keeps 512 patterns: the
    model of a 2,000-row table would compile most of them at every call."""

    LIMIT = 50_000

    def __init__(self):
        self.compiled = {}

    def search(self, pattern, string):
        key = (type(pattern), pattern)
        compiled = self.compiled.get(key)
        if compiled is None:
            if len(self.compiled) >= self.LIMIT:
                self.compiled.clear()
            compiled = self.compiled[key] = re.compile(pattern)
        return compiled.search(string)


# --- rows ---------------------------------------------------------------------

PLAIN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" + "." * 8
# Characters of URLs that re.escape() escapes or that re takes as themselves.
URL_PUNCTUATION = "-_/:~=&%@#?+*()[]{}|^$ ,;'!<>\\\t"
# Latin-1, BMP and astral characters, and those whose lowering is special:
# the Kelvin sign lowers to "k", U+0130 to two characters, capital sigma to
# a letter that depends on its neighbours.
WIDE = ("\u00e9\u00ff\u00c9\u00a0\u00df\u03a9\u03a3\u03c2\u0130\u0131\u212a\u017f\u1e9e\u2126"
        "\uff2b\U0001f600\U00010400\U0001d400\ud800\udfff\x00")
# Regular expressions that do not compile; "[[" also warns (an error here).
BROKEN = ["(", "[", "\\", "a)", "*a", r"\q", "(?P<", "[z-a]", "a{2,1}", "(?<=a+)b", "[[x]"]


def random_text(rng, length, alphabet):
    return "".join(rng.choice(alphabet) for _ in range(length))


class RowMaker:
    """Makes the rows of one table: patterns with a text each that they match
    (for URLs), from a few stems so that literals share prefixes."""

    def __init__(self, rng, long_literals):
        self.rng = rng
        low, high = (30, 45) if long_literals else (0, 12)
        self.stems = [random_text(rng, rng.randint(low, high), PLAIN)
                      for _ in range(rng.randint(1, 12))]
        self.tail = (5, 20) if long_literals else (0, 8)
        self.texts = []  # literal texts made so far: later ones contain or extend them

    def literal_text(self):
        rng = self.rng
        pick = rng.random()
        if self.texts and pick < 0.15:
            text = rng.choice(self.texts)  # inside another literal
            start = rng.randrange(len(text) + 1)
            return text[start:rng.randint(start, len(text))]
        if self.texts and pick < 0.3:
            return rng.choice(self.texts) + random_text(rng, rng.randint(1, 4), PLAIN)
        stem = rng.choice(self.stems)
        return stem[:rng.randint(len(stem) // 2, len(stem))] + random_text(
            rng, rng.randint(*self.tail), PLAIN)

    def row(self, mix):
        """(pattern, text it matches) of a row of kind drawn from `mix`."""
        rng = self.rng
        kind = rng.choices(ROW_KINDS, mix)[0]
        if kind == "literal":
            text = self.literal_text()
            self.texts.append(text)
            return re.escape(text), text
        if kind == "empty":
            return "", ""
        if kind == "escaped":  # re.escape of random text: \- \# \  and the like
            text = self.literal_text() + random_text(rng, rng.randint(1, 4),
                                                     URL_PUNCTUATION + WIDE[:8] + PLAIN)
            return re.escape(text), text
        if kind == "non-ascii":  # literal text, unescaped, with wider units
            text = "".join(rng.choice((c, rng.choice(WIDE))) for c in self.literal_text())
            return re.escape(text), text
        if kind == "broken":
            return rng.choice(BROKEN), self.literal_text()
        if kind == "other key":
            text = self.literal_text() or "x"
            return rng.choice([text.encode(), Url(re.escape(text)), len(text)]), text
        return self.regex()

    def regex(self):
        rng = self.rng
        text = self.literal_text() or "a"
        escaped = re.escape(text)
        other = re.escape(self.literal_text())
        at = rng.randrange(len(text))
        before, unit, after = re.escape(text[:at]), text[at], re.escape(text[at + 1:])
        forms = [
            (f"{escaped}|{other}", text),
            (f"(?:{other}|{escaped})$", text),
            (before + "[" + re.escape(unit) + "]" + after, text),
            (before + "[^\n]" + after, text),
            (before + "." + after, text),
            ("^" + escaped, text),
            (r"\A" + escaped, text),
            (escaped + "$", text),
            (escaped + r"\Z", text),
            (r"\b" + escaped, text),
            ("(?i)" + re.escape(text.swapcase()), text),
            ("(" + escaped + ")+", text),
            (before + re.escape(unit) + "{1,2}" + after, text),
            (before + r"\w*" + after, text),
            (escaped + r"\d", text + "7"),
            (r"[a-z]+" + escaped, "q" + text),
            (escaped.replace(r"\.", "."), text),
            ("https?://", "https://"),
        ]
        return rng.choice(forms)


ROW_KINDS = ["literal", "empty", "escaped", "non-ascii", "regex", "broken", "other key"]
# Weights over ROW_KINDS for each kind of table, and its sizes.
PROFILES = {
    "plain literals": ([1, 0, 0, 0, 0, 0, 0], False),
    "long literals": ([1, 0, 0, 0, 0, 0, 0], True),
    "literals and some of everything": ([80, 1, 5, 5, 6, 0.2, 0.2], False),
    "long literals and a few regexes": ([95, 0, 1, 1, 3, 0.2, 0], True),
    "regexes among literals": ([50, 2, 10, 10, 25, 2, 1], False),
}
# (share, smallest, largest) of table sizes.
SIZES = [(30, 1, 8), (25, 9, 64), (15, 65, 300), (12, 301, 999), (18, 1000, 2000)]


def table_size(rng, profile):
    share, low, high = rng.choices(SIZES, [share for share, _, _ in SIZES])[0]
    if profile.startswith("long"):
        low = max(low, 300)
        high = max(high, low)
    elif profile == "regexes among literals":  # each walk calls re for its regexes
        high = min(high, 120)
        low = min(low, high)
    return rng.randint(low, high)


# --- URLs ---------------------------------------------------------------------

def marker(rng):
    """The marker in random case, the Kelvin sign for a "k" at times."""
    letters = [rng.choice(pair) for pair in ("kK", "pP", "zZ")]
    if rng.random() < 0.2:
        letters[0] = "\u212a"
    return "".join(letters)


def piece_of(rng, text, texts):
    """The text, or a near miss of it that leads the scan deep and fails late."""
    pick = rng.random()
    if pick < 0.55 or not text:
        return text
    at = rng.randrange(len(text))
    if pick < 0.7:
        return text[:at]  # a prefix: the scan ends inside the literal
    if pick < 0.8:
        return text[:at] + rng.choice(PLAIN + WIDE) + text[at + 1:]
    if pick < 0.88:
        other = rng.choice(texts)
        return text[:at] + other[rng.randrange(len(other) + 1):]  # one text into another
    if pick < 0.94:
        return rng.choice([text.upper(), text.swapcase(), text.lower()])
    return text[at:]


def random_url(rng, texts):
    """A URL of table texts, pieces of them and odd units; `texts` is the
    table's in order, so the first and last rows are easy to draw."""
    pick = rng.random()
    if pick < 0.01:
        return rng.choice([None, ""])
    parts = [rng.choice(["https://", "http://", "", "HTTPS://"]),
             rng.choice(["tenant", "t1", "", "k", "kp", "K"])]
    for _ in range(rng.choice([0, 1, 1, 1, 2, 2, 3, 5])):
        if texts:
            text = rng.choice([texts[0], texts[-1]]) if rng.random() < 0.2 else rng.choice(texts)
            parts.append(piece_of(rng, text, texts))
        if rng.random() < 0.25:
            parts.append(rng.choice(WIDE))
        if rng.random() < 0.2:
            parts.append(rng.choice([".", "/", ".example", "/identity", ":8443"]))
    if rng.random() < 0.1:
        # A unit of another width anywhere: the URL is then of that kind.
        at = rng.randrange(len(parts) + 1)
        parts.insert(at, rng.choice(WIDE))
    if rng.random() < 0.05:
        at = rng.randrange(len(parts) + 1)
        parts.insert(at, marker(rng))
    url = "".join(parts)
    if rng.random() < 0.01:
        url += rng.choice(["/.v", "a", ".", "\u00e9.", "\U0001f600"]) * rng.randint(100, 5000)
    return Url(url) if rng.random() < 0.05 else url


# --- the two sides ------------------------------------------------------------


def outcome(function, url):
    try:
        return function(url), None
    except Exception as error:  # an exception is an outcome to compare
        return None, error


def last_model_line(error, model_codes):
    line, tb = None, error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code in model_codes:
            line = tb.tb_lineno
        tb = tb.tb_next
    return line


def last_native_line(error):
    entries = native_entries(error.__traceback__)
    return entries[-1][2] if entries else None


def described(result, error):
    return repr(result) if error is None else f"{type(error).__name__}: {error}"


class Twins:
    """The module's namespace and the model's, bound to the very same tables."""

    def __init__(self):
        self.endpoints = {key: Endpoint(key) for key in ("dev", "test", "prod")}
        self.model_namespace = {"re": CompiledOnce()}
        self.model_from_url, self.model_get = model_functions(self.model_namespace)
        self.model_codes = {self.model_from_url.__code__, self.model_get.__code__}
        self.bind("IAM_URLS", self.endpoints)

    def bind(self, name, value):
        built.NAMESPACE[name] = value
        self.model_namespace[name] = value

    def disagreement(self, url, through_get=False):
        """None when both sides agree on `url`, else what each gave."""
        native, model = ((built.GET, self.model_get) if through_get
                         else (built.FROM_URL, self.model_from_url))
        native_result, native_error = outcome(native, url)
        model_result, model_error = outcome(model, url)
        if model_error is None:
            if native_error is None and native_result is model_result:
                return None
        elif (type(native_error) is type(model_error) and str(native_error) == str(model_error)
              and last_native_line(native_error) == last_model_line(model_error, self.model_codes)):
            return None
        lines = ""
        if native_error is not None or model_error is not None:
            lines = (f" (lines: native {native_error and last_native_line(native_error)}, "
                     f"model {model_error and last_model_line(model_error, self.model_codes)})")
        return (f"native {described(native_result, native_error)}, "
                f"model {described(model_result, model_error)}{lines}")

    def reproduction(self, rows, url, budget=30.0):
        """The fewest rows of `rows` (and characters of `url`) with which a fresh
        table still disagrees on three calls in a row, or None."""
        deadline = time.monotonic() + budget

        def fails(candidate_rows, candidate_url):
            self.bind("QUORVEX_URL_PATTERNS", dict(candidate_rows))
            return any(self.disagreement(candidate_url) for _ in range(3))

        if not fails(rows, url):
            return None
        chunk = len(rows) // 2
        while chunk >= 1 and time.monotonic() < deadline:
            start = 0
            while start < len(rows) and time.monotonic() < deadline:
                candidate = rows[:start] + rows[start + chunk:]
                if fails(candidate, url):
                    rows = candidate
                else:
                    start += chunk
            chunk //= 2
        if type(url) is str:
            at = 0
            while at < len(url) and time.monotonic() < deadline:
                candidate = url[:at] + url[at + 1:]
                if fails(rows, candidate):
                    url = candidate
                else:
                    at += 1
        self.bind("QUORVEX_URL_PATTERNS", dict(rows))
        return rows, url, self.disagreement(url)


# --- the run ------------------------------------------------------------------


class RandomRun:
    """Tables made, changed and called at random, every call compared."""

    def __init__(self, seed, sizes=None, profiles=tuple(PROFILES)):
        self.seed = seed
        self.profiles = list(profiles)
        self.rng = random.Random(seed)
        self.twins = Twins()
        self.sizes = sizes  # fixed table sizes, in turn, or None for random ones
        self.calls = 0
        self.tables = 0
        self.largest = 0
        self.new_table()

    # -- tables --
    def new_table(self):
        rng = self.rng
        self.profile = rng.choice(self.profiles)
        mix, long_literals = PROFILES[self.profile]
        self.rows = RowMaker(rng, long_literals)
        self.mix = mix
        if self.sizes:
            size = self.sizes[self.tables % len(self.sizes)]
        else:
            size = table_size(rng, self.profile)
        table, self.samples = {}, {}
        while len(table) < size:
            self.add_row(table)
        self.tables += 1
        self.largest = max(self.largest, len(table))
        self.install(table)

    def add_row(self, table):
        pattern, text = self.rows.row(self.mix)
        table[pattern] = self.rng.choice(VALUES)
        self.samples[pattern] = text

    def install(self, table):
        self.table = table
        self.twins.bind("QUORVEX_URL_PATTERNS", table)
        self.texts_valid = False

    def texts(self):
        if not self.texts_valid:
            self.sample_texts = [self.samples[pattern] for pattern in self.table]
            self.texts_valid = True
        return self.sample_texts

    def change(self):
        """One change of the table in place, or a new table bound."""
        rng, table = self.rng, self.table
        what = rng.choices(CHANGES, [weight for _, weight in CHANGE_WEIGHTS])[0]
        keys = list(table)
        if what == "new table" or not keys and what not in ("add", "update"):
            self.new_table()
            return what
        if what == "add":
            self.add_row(table)
        elif what == "add back":  # a deleted row comes back, at the end
            key = rng.choice(keys)
            value = table.pop(key)
            self.texts_valid = False
            for _ in range(rng.randint(0, 3)):
                self.call()
            table[key] = value
        elif what == "delete":
            del table[rng.choice(keys)]
        elif what == "move to the end":
            key = rng.choice(keys)
            table[key] = table.pop(key)
        elif what == "new value":  # the row keeps its place
            table[rng.choice(keys)] = rng.choice(VALUES)
        elif what == "insert":  # a row in the middle, rebuilt in place
            items = list(table.items())
            pattern, text = self.rows.row(self.mix)
            self.samples[pattern] = text
            items.insert(rng.randrange(len(items) + 1), (pattern, rng.choice(VALUES)))
            table.clear()
            table.update(items)
        elif what == "shuffle":
            items = list(table.items())
            rng.shuffle(items)
            table.clear()
            table.update(items)
        elif what == "popitem":
            table.popitem()
        elif what == "update":
            extra = RowMaker(rng, False)
            rows = dict(extra.row(self.mix) for _ in range(rng.randint(1, 5)))
            for pattern, text in rows.items():
                self.samples[pattern] = text
            table.update({pattern: rng.choice(VALUES) for pattern in rows})
        elif what == "equal copy":
            self.install(dict(table))
        elif what == "endpoint gone":
            key = rng.choice(list(self.twins.endpoints))
            self.twins.endpoints.pop(key)
            for _ in range(rng.randint(1, 5)):
                self.call()
            self.twins.endpoints[key] = Endpoint(key)
        self.texts_valid = False
        return what

    # -- calls --
    def call(self, url=None):
        if url is None:
            url = random_url(self.rng, self.texts())
        through_get = self.rng.random() < 0.05
        found = self.twins.disagreement(url, through_get)
        self.calls += 1
        if found:
            self.fail(url, found, through_get)
        return url

    def fail(self, url, found, through_get):
        rows = list(self.table.items())
        reproduction = None if through_get else self.twins.reproduction(rows, url)
        if reproduction is None:
            smallest = "a fresh table with these rows agrees: the fault needs the history"
        else:
            small_rows, small_url, now = reproduction
            smallest = (f"smallest fresh table {dict(small_rows)!r} with URL {small_url!r}: "
                        f"{now or 'agrees (found by the shrink, not on its last step)'}")
        function = "get_iam_url" if through_get else "get_iam_url_from_qx_url"
        pytest.fail(
            f"seed {self.seed}, call {self.calls} ({function}), table {self.tables} "
            f"({self.profile}, {len(self.table)} rows), URL {url!r}: {found}\n{smallest}\n"
            f"replay: VELMORA_RANDOM_TABLES_SEED={self.seed} "
            f"VELMORA_RANDOM_TABLES_CALLS={self.calls}", pytrace=False)

    def step(self):
        """A burst of calls on the table as it is, or changes with calls between."""
        rng = self.rng
        if rng.random() < 0.15:
            self.change()
            if rng.random() < 0.3:  # a table that never holds still for long
                for _ in range(rng.randint(1, 6)):
                    self.call()
                    self.change()
        for _ in range(rng.choice([1, 2, 3, 5, 8, 20])):
            url = self.call()
            if rng.random() < 0.3:
                self.call(url)  # once more, from whatever the first call left


VALUES = ["dev"] * 30 + ["test"] * 30 + ["prod"] * 30 + ["staging", Url("dev")]
CHANGE_WEIGHTS = [("new table", 12), ("add", 14), ("add back", 8), ("delete", 12),
                  ("move to the end", 10), ("new value", 8), ("insert", 8), ("shuffle", 4),
                  ("popitem", 4), ("update", 6), ("equal copy", 4), ("endpoint gone", 2)]
CHANGES = [name for name, _ in CHANGE_WEIGHTS]


def report(request, text):
    """A line in the run's output even when output is captured."""
    terminal = request.config.pluginmanager.get_plugin("terminalreporter")
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    if terminal is None:
        return
    with capture.global_and_fixture_disabled() if capture else contextlib.nullcontext():
        # On a line of its own, after the progress dots or the file name.
        terminal.write("\n" + text + "\n")


def test_random_tables_against_the_model(request):
    seed = int(SEED) if SEED else random.SystemRandom().randrange(2**32)
    run = RandomRun(seed)
    started = time.monotonic()
    if FIXED_CALLS:
        while run.calls < int(FIXED_CALLS):
            run.step()
    else:
        deadline = started + BUDGET_SECONDS
        while time.monotonic() < deadline:
            run.step()
    report(request, f"random tables: {run.calls:,} calls in {time.monotonic() - started:.1f} s, "
                    f"{run.tables:,} tables (largest {run.largest:,} rows), seed {seed}")


def test_tables_of_thousands_of_rows():
    # Outside the time budget, a fixed seed: tables of 5,000 to 10,000 rows,
    # long literals among them, each called as it changes.
    run = RandomRun(seed=10_000, sizes=[5_000, 7_500, 10_000, 6_000],
                    profiles=["long literals", "literals and some of everything",
                              "long literals and a few regexes", "plain literals"])
    for _ in range(3):
        for _ in range(12):
            run.step()
        run.new_table()
    assert run.largest >= 10_000
