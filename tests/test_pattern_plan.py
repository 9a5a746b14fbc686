"""The pattern table searched in one pass, against the row-by-row walk it stands for.

An exact-dict QUORVEX_URL_PATTERNS whose rows are all plain literals is
searched with one scan of the URL.  The answer must be the walk's in every
case: the first row in table order whose text occurs, then IAM_URLS[env_type]
with the walk's exceptions and traceback lines.  A row that goes through
re.search leaves its pattern in re's cache, which tells the walk (beyond the
32 patterns the functions keep) from the scan, which calls nothing.
"""

import gc
import json
import random
import re
import sys
import types

import pytest

from support import built
from support.cache_hazards import neighbour_on_every_event
from support.deployment_urls import NO_MATCH_URL
from support.facts import entry_name, native_entries
from support.hosts import requires_testcapi
from support.odd_values import ReversedPatterns, Table, Text, marked_endpoints
from support.processes import child_program, run_python
from support.resolution_model import model_functions

# Marked endpoints ("dev" and "test" told apart); re.search put back after each test.
pytestmark = pytest.mark.usefixtures("endpoints", "re_search_restored")


def literal_rows(count, key="test"):
    return {fr"\.extra{index}\.example": key for index in range(count)}


def searched_through_re(call, pattern):
    """Whether `call` sent `pattern` through re.search, which leaves it in re's cache."""
    re.purge()
    call()
    return (str, pattern, 0) in re._cache2


def model_of(patterns):
    """The plain-Python get_iam_url_from_qx_url over the module's tables as they are now."""
    namespace = {"IAM_URLS": built.NAMESPACE["IAM_URLS"], "QUORVEX_URL_PATTERNS": patterns, "re": re}
    return model_functions(namespace)[0]


# --- which path serves ----------------------------------------------------------


@pytest.mark.parametrize("count", [1, 64, 65, 2000])
def test_literal_tables_of_any_size_are_scanned_in_one_pass(count):
    rows = literal_rows(count)
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = rows
    last = list(rows)[-1]
    last_url = "https://tenant" + last.replace("\\", "")
    for _ in range(3):
        assert built.FROM_URL(last_url) is built.NAMESPACE["IAM_URLS"]["test"]
        assert built.FROM_URL(NO_MATCH_URL) is built.NAMESPACE["IAM_URLS"]["prod"]
    assert not searched_through_re(lambda: built.FROM_URL(NO_MATCH_URL), last)


# (rows, URL, key of the row that must win): the first row in table order
# whose text occurs anywhere, whatever the order of the texts in the URL.
FIRST_ROW_CASES = {
    "texts in the reverse of table order": (
        [(r"\.second", "dev"), (r"\.first", "test")], "https://x.first.second", "dev"),
    "a text inside a later row's text": (
        [(r"\.quorvex\.example", "dev"), (r"\.aws\.quorvex\.example", "test")],
        "https://x.aws.quorvex.example", "dev"),
    "a later row's text inside an earlier one's": (
        [(r"\.aws\.quorvex\.example", "test"), (r"\.quorvex\.example", "dev")],
        "https://x.aws.quorvex.example", "test"),
    "an empty text after other rows": (
        [(r"\.absent", "dev"), (r"\.also\.absent", "dev"), ("", "test"), (r"\.x", "dev")],
        "https://x.y", "test"),
    "an earlier row found after the empty text's": (
        [(r"\.absent", "dev"), (r"\.y", "prod"), ("", "test")], "https://x.y", "prod"),
    "a text at the very end, one unit long": ([("a", "dev"), ("z", "test")], "xyz", "test"),
    "a text longer than the URL": ([("abcdef", "dev")], "abc", "prod"),
    "no row": ([], "https://x.y", "prod"),
    "a wide URL": ([(r"\.first", "dev"), ("Z", "test")], "\u03a9Z.first\U0001f600", "dev"),
    "a surrogate before the text": ([("ab", "dev")], "\ud800ab", "dev"),
    "the Kelvin sign is no k": ([("k", "dev")], "\u212a", "prod"),
    "the dotted capital I is no i": ([("i", "dev")], "\u0130", "prod"),
    "a Latin-1 unit after the first": ([("ab", "dev")], "a\xe9b ab", "dev"),
}


@pytest.mark.parametrize("rows, url, key", list(FIRST_ROW_CASES.values()), ids=list(FIRST_ROW_CASES))
def test_the_first_row_in_table_order_whose_text_occurs_wins(rows, url, key):
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = dict(rows)
    for argument in (url, Text(url)):  # the subclass is walked
        for _ in range(3):
            assert built.FROM_URL(argument) is built.NAMESPACE["IAM_URLS"][key]


class ReAlias:
    """A namespace key that every lookup of `re` compares with: its hash is re's."""

    def __init__(self):
        self.compared = 0

    def __hash__(self):
        return hash("re")

    def __eq__(self, other):
        self.compared += other == "re"
        return False


def test_a_lookup_of_re_that_runs_python_code_runs_at_every_row_the_walk_visits():
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = literal_rows(5)
    alias = ReAlias()
    module = built.NAMESPACE.pop("re")
    built.NAMESPACE[alias] = "met before re itself"
    built.NAMESPACE["re"] = module
    # The interpreter's own lookup of "re" in this namespace meets the alias
    # once or, when the probe sequence passes its slot twice (some hash
    # seeds), twice: each of the walk's lookups must compare as often.
    alias.compared = 0
    built.NAMESPACE["re"]
    per_lookup = alias.compared
    assert per_lookup >= 1
    # A collection during a call could run an earlier test's __del__, which
    # may call in and look re up once more.
    gc.collect()
    gc.disable()
    try:
        for visited in range(1, 6):
            alias.compared = 0
            url = f"https://tenant.extra{visited - 1}.example"
            assert built.FROM_URL(url) is built.NAMESPACE["IAM_URLS"]["test"]
            assert alias.compared == visited * per_lookup
    finally:
        gc.enable()


class SearchEverywhere(types.ModuleType):
    """A module class whose `search`, a property, finds every pattern."""

    @property
    def search(self):
        return lambda pattern, url: True


def test_a_class_given_to_the_warm_re_module_decides_its_search(monkeypatch):
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = {r"\.first": "dev", r"\.second": "test"}
    url = "https://x.second"
    endpoints = built.NAMESPACE["IAM_URLS"]
    for _ in range(3):
        assert built.FROM_URL(url) is endpoints["test"]
    # No dictionary changes, and re is the very module the caches were filled for.
    monkeypatch.setattr(re, "__class__", SearchEverywhere)
    assert built.FROM_URL(url) is endpoints["dev"]
    monkeypatch.undo()
    assert built.FROM_URL(url) is endpoints["test"]


# --- changes after warm calls -------------------------------------------------------

LAST_PATTERN = r"\.extra39\.example"
ADDED_PATTERN = r"\.unrelated\.example"


def rebind(rows):
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = rows


# Every way a caller changes the table, or the name bound to it.
TABLE_CHANGES = {
    "store a row": lambda table: table.__setitem__(ADDED_PATTERN, "dev"),
    "store a value": lambda table: table.__setitem__(r"\.extra0\.example", "prod"),
    "store a regex": lambda table: table.__setitem__("unrelated[.]", "dev"),
    "store a non-str key": lambda table: table.__setitem__(Text(ADDED_PATTERN), "dev"),
    "store a non-str value": lambda table: table.__setitem__(ADDED_PATTERN, Text("dev")),
    "delete": lambda table: table.__delitem__(r"\.extra0\.example"),
    "pop": lambda table: table.pop(LAST_PATTERN),
    "popitem": lambda table: table.popitem(),
    "clear": lambda table: table.clear(),
    "update": lambda table: table.update({r"\.extra5\.example": "prod", ADDED_PATTERN: "dev"}),
    "setdefault": lambda table: table.setdefault(ADDED_PATTERN, "dev"),
    "in-place or": lambda table: table.__ior__({ADDED_PATTERN: "dev"}),
    "reorder": lambda table: table.__setitem__(r"\.extra0\.example", table.pop(r"\.extra0\.example")),
    "grow past 64 rows": lambda table: table.update(literal_rows(70, "dev")),
    "rebind to another dict": lambda table: rebind({ADDED_PATTERN: "prod"}),
    "rebind to an equal copy": lambda table: rebind(dict(table)),
    "rebind to a subclass": lambda table: rebind(type("Rows", (dict,), {})({ADDED_PATTERN: "dev"})),
    "rebind to the reversed table": lambda table: rebind(dict(reversed(list(table.items())))),
    "delete the name": lambda table: built.NAMESPACE.pop("QUORVEX_URL_PATTERNS"),
}
# URLs that tell the changes apart: the first and last rows, both (the first
# row wins), the added row and none.
CHANGE_URLS = ["https://tenant.extra0.example", "https://tenant.extra39.example",
               "https://a.extra39.example/b.extra5.example.extra0.example", NO_MATCH_URL,
               "https://tenant.unrelated.example."]


def outcomes(function):
    found = []
    for url in CHANGE_URLS:
        try:
            found.append(function(url))
        except Exception as error:  # an error is an outcome to compare
            found.append((type(error), str(error)))
    return found


def model_outcomes():
    if "QUORVEX_URL_PATTERNS" not in built.NAMESPACE:
        return [(NameError, "name 'QUORVEX_URL_PATTERNS' is not defined")] * len(CHANGE_URLS)
    return outcomes(model_of(built.NAMESPACE["QUORVEX_URL_PATTERNS"]))


@pytest.mark.parametrize("change", list(TABLE_CHANGES.values()), ids=list(TABLE_CHANGES))
def test_a_change_of_the_table_reaches_the_next_call(change):
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = literal_rows(40)
    for _ in range(100):
        outcomes(built.FROM_URL)
    change(built.NAMESPACE["QUORVEX_URL_PATTERNS"])
    assert outcomes(built.FROM_URL) == model_outcomes()
    for _ in range(100):
        outcomes(built.FROM_URL)
    assert outcomes(built.FROM_URL) == model_outcomes()


def test_a_table_sharing_an_object_storage_is_read_afresh():
    # On 3.13 attribute stores into an object's inline values change its
    # vars() dictionary with neither a watcher event nor a new version tag.
    settings = type("Settings", (), {})()
    for pattern, key in literal_rows(3).items():
        setattr(settings, pattern, key)
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = vars(settings)
    url = "https://tenant.extra2.example"
    for value in ("dev", "prod", "test"):
        setattr(settings, r"\.extra2\.example", value)
        for _ in range(3):
            assert built.FROM_URL(url) is built.NAMESPACE["IAM_URLS"][value]
    delattr(settings, r"\.extra2\.example")
    assert built.FROM_URL(url) is built.NAMESPACE["IAM_URLS"]["prod"]


IN_FLIGHT_TABLE_CHANGES = ["store a row", "store a value", "store a regex", "delete", "pop",
                           "popitem", "clear", "update", "setdefault", "reorder"]


@pytest.mark.parametrize("name", IN_FLIGHT_TABLE_CHANGES)
def test_a_call_made_while_a_change_is_in_flight_does_not_hide_it(name):
    table = built.NAMESPACE["QUORVEX_URL_PATTERNS"] = literal_rows(40)
    for _ in range(100):
        outcomes(built.FROM_URL)
    during = []
    with neighbour_on_every_event(table, lambda: during.append(outcomes(built.FROM_URL))):
        TABLE_CHANGES[name](table)
    assert during, "the neighbour watcher was not called"
    assert outcomes(built.FROM_URL) == model_outcomes()


FAILING_PLAN = child_program("pattern_plan_failing_allocation")


@requires_testcapi
def test_a_failed_allocation_while_making_the_plan_leaves_the_walk_and_retries():
    attempts = [json.loads(line) for line in
                run_python(FAILING_PLAN, arguments={"attempts": 40}).stdout.splitlines()]
    assert len(attempts) == 40
    assert {kind for _, kind, _, _, _ in attempts} <= {"right", "memory"}
    assert [start for start, _, _, again, scanned in attempts if not (again and scanned)] == []
    # Some attempt failed the plan's own block: that call walked and answered.
    assert any(kind == "right" and walked for _, kind, walked, _, _ in attempts)


# The scanned row's value is held by the table alone, and the lookup of
# IAM_URLS (through the built-ins module's __getattr__) empties the table.
ROW_VALUE_RELEASED = child_program("pattern_plan_row_value_released")


def test_the_value_of_the_row_found_outlives_the_lookup_of_iam_urls():
    # A read of the released value shows under the sanitizer build.
    assert run_python(ROW_VALUE_RELEASED).stdout.strip() == repr((["sandbox endpoint"] * 3,
                                                                  "sandbox endpoint"))


# --- the differential run -------------------------------------------------------------

# Plain literals besides the shipped rows' patterns.
OTHER_LITERALS = [
    r"\.aws", r"\.quorvex\.example", r"\.example", "abc", "ab", "b", "A0", r"\.", "", r"\.x\.y",
    "Kelvin", "k", "K", "i", "I", "tenant", "https", "9", r"\.\.",
]
REGEXES = ["[.]aws", r"(?i)\.AWS\.", "a|b", r"\.\d", "x+", "^https", "example$", r"\.\u00e9",
           "\u00e9", "(", "\\", "[", r"\.x\\"]
NON_STR_KEYS = [5, b"abc", Text("abc"), Text(r"\.aws"), None]
GOOD_VALUES = ["dev", "test", "prod"]
ODD_VALUES = ["staging", 5, None, Text("dev")]
# Characters for every string kind and for the case rules: Latin-1, wide,
# astral, lone surrogates, and the two code points that lower to ASCII.
ODD_UNITS = ["\u00e9", "\u00ff", "\u00c9", "\u03a9", "\u012e", "\u0161", "\u212a", "\u0130", "\U0001f600", "\ud800",
             "\udfff", "\x00", " ", "/", ".", "\\", "K", "P", "Z"]


def unescaped(pattern):
    return pattern.replace("\\.", ".") if isinstance(pattern, str) else ""


class Twins:
    """The module's namespace and the model's own, with equal tables, changed together."""

    def __init__(self, rng):
        self.rng = rng
        # The module's own pattern objects, then the other literals.
        self.shipped_patterns = [pattern for pattern, _ in built.PATTERN_ROWS]
        self.literals = self.shipped_patterns + OTHER_LITERALS
        self.model_namespace = {}
        self.model_from_url, self.model_get_iam_url = model_functions(self.model_namespace)
        self.set_both("re", re)
        self.set_both("IAM_URLS", dict(MARKED_ENDPOINTS), dict(MARKED_ENDPOINTS))
        self.rebuild()

    def set_both(self, name, value, model_value=None):
        built.NAMESPACE[name] = value
        self.model_namespace[name] = value if model_value is None else model_value

    def on_both_tables(self, change):
        for namespace in (built.NAMESPACE, self.model_namespace):
            table = namespace["QUORVEX_URL_PATTERNS"]
            if isinstance(table, dict):
                change(table)

    # -- tables --
    def random_key(self, literal_share=0.93):
        pick = self.rng.random()
        if pick < literal_share:
            return self.rng.choice(self.literals)
        if pick < literal_share + (1 - literal_share) * 0.7:
            return self.rng.choice(REGEXES)
        return self.rng.choice(NON_STR_KEYS)

    def random_value(self):
        return self.rng.choice(ODD_VALUES if self.rng.random() < 0.08 else GOOD_VALUES)

    def random_rows(self):
        shape = self.rng.random()
        if shape < 0.05:
            return list(literal_rows(self.rng.choice([63, 64, 65])).items())
        if shape < 0.25:
            rows = list(built.PATTERN_ROWS)
            self.rng.shuffle(rows)
            return rows[: self.rng.randint(0, len(rows))]
        literal_share = 1.0 if shape < 0.6 else 0.8
        return [(self.random_key(literal_share), self.random_value())
                for _ in range(self.rng.randint(0, 12))]

    def rebuild(self):
        rows = self.random_rows()
        kind = self.rng.choices([dict, Table, ReversedPatterns, None], [90, 4, 4, 2])[0]
        if kind is None:
            self.set_both("QUORVEX_URL_PATTERNS", self.rng.choice([None, [], 7]))
        else:
            self.set_both("QUORVEX_URL_PATTERNS", kind(rows), kind(rows))

    def existing_key(self):
        table = built.NAMESPACE["QUORVEX_URL_PATTERNS"]
        keys = list(dict.keys(table)) if isinstance(table, dict) else []
        return self.rng.choice(keys) if keys else None

    def change_table(self):
        rng = self.rng
        what = rng.choice(["store", "store", "delete", "pop", "popitem", "clear", "update",
                           "setdefault", "reorder", "rebuild", "rebuild"])
        key = self.existing_key()
        if what == "rebuild":
            self.rebuild()
        elif what == "store":
            new_key, value = self.random_key(), self.random_value()
            self.on_both_tables(lambda table: table.__setitem__(new_key, value))
        elif what in ("delete", "pop", "reorder") and key is not None:
            if what == "reorder":
                self.on_both_tables(lambda table: table.__setitem__(key, table.pop(key)))
            else:
                self.on_both_tables(lambda table: table.pop(key))
        elif what == "popitem" and key is not None:
            self.on_both_tables(lambda table: table.popitem())
        elif what == "clear":
            self.on_both_tables(lambda table: table.clear())
        elif what == "update":
            rows = dict((self.random_key(), self.random_value()) for _ in range(rng.randint(1, 4)))
            self.on_both_tables(lambda table: table.update(rows))
        elif what == "setdefault":
            new_key, value = self.random_key(), self.random_value()
            self.on_both_tables(lambda table: table.setdefault(new_key, value))

    def change_endpoints(self):
        key = self.rng.choice(["dev", "test", "prod"])
        endpoints = (built.NAMESPACE["IAM_URLS"], self.model_namespace["IAM_URLS"])
        if self.rng.random() < 0.5:
            value = self.rng.choice([f"changed {key}", None, 7])
            for table in endpoints:
                table[key] = value
        else:
            for table in endpoints:
                table.pop(key, None)

    def restore_endpoints(self):
        self.set_both("IAM_URLS", dict(MARKED_ENDPOINTS), dict(MARKED_ENDPOINTS))

    def restore_search(self):
        re.search = GENUINE_SEARCH
        GENUINE_SEARCH.__defaults__ = GENUINE_DEFAULTS
        self.set_both("re", re)

    def change_search(self):
        what = self.rng.choice(["ignoring case", "always", "raising", "defaults", "namespace"])
        self.restore_search()
        if what == "ignoring case":
            re.search = lambda pattern, url: GENUINE_SEARCH(pattern, url, re.IGNORECASE)
        elif what == "always":
            re.search = lambda pattern, url: True
        elif what == "raising":
            re.search = raising_search
        elif what == "defaults":
            GENUINE_SEARCH.__defaults__ = (int(re.IGNORECASE),)
        elif what == "namespace":
            self.set_both("re", types.SimpleNamespace(search=GENUINE_SEARCH))

    # -- calls --
    def random_url(self):
        rng = self.rng
        pick = rng.random()
        if pick < 0.03:
            return rng.choice([None, "", 0, b"https://x.aws.dev.quorvex.example", ["kpz"]])
        table = built.NAMESPACE["QUORVEX_URL_PATTERNS"]
        texts = [unescaped(key) for key in dict.keys(table)] if isinstance(table, dict) else []
        texts += [unescaped(pattern) for pattern in rng.sample(self.shipped_patterns, 2)]
        parts = [rng.choice(["https://", "http://", ""]), rng.choice(["tenant", "t1", "", "KP"])]
        for _ in range(rng.randint(0, 3)):
            text = rng.choice(texts)
            if text and rng.random() < 0.2:
                cut = rng.randrange(len(text))
                text = rng.choice([text[:cut], text[cut:], text.upper(), text.swapcase()])
            parts.append(text)
            if rng.random() < 0.3:
                parts.append(rng.choice(ODD_UNITS))
        if rng.random() < 0.03:
            parts.insert(rng.randrange(len(parts) + 1), rng.choice(["kpz", "KPZ", "\u212apz"]))
        url = "".join(parts)
        return Text(url) if rng.random() < 0.08 else url

    def compare(self, label, native, model, *args):
        native_result, native_error = result_or_error(native, args)
        model_result, model_error = result_or_error(model, args)
        if model_error is None:
            agree = native_error is None and native_result is model_result
        else:
            model_line = failing_model_line(model_error, self.model_from_url)
            agree = (type(native_error) is type(model_error)
                     and str(native_error) == str(model_error)
                     and (model_line is None or native_line(native_error) == model_line))
        if not agree:
            pytest.fail(f"{label}{args!r} with patterns {built.NAMESPACE.get('QUORVEX_URL_PATTERNS')!r}, "
                        f"re.search {re.search!r}: native {native_result!r}, {native_error!r}; "
                        f"model {model_result!r}, {model_error!r}")


GENUINE_SEARCH = re.search
GENUINE_DEFAULTS = re.search.__defaults__


def raising_search(pattern, url):
    raise LookupError(f"no search for {pattern!r}")


MARKED_ENDPOINTS = marked_endpoints()


def result_or_error(function, args):
    try:
        return function(*args), None
    except Exception as error:  # an exception is an outcome to compare
        return None, error


def failing_model_line(error, model_from_url):
    line, tb = None, error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code is model_from_url.__code__:
            line = tb.tb_lineno
        tb = tb.tb_next
    return line


def native_line(error):
    lines = [line for name, _, line in native_entries(error.__traceback__)
             if name == entry_name("get_iam_url_from_qx_url")]
    return lines[-1] if lines else None


DIFFERENTIAL_CALLS = 100_000


@pytest.mark.parametrize("seed", [sys.version_info.minor])
def test_differential_run_against_the_plain_python_model(seed):
    rng = random.Random(seed)
    twins = Twins(rng)
    calls = 0
    while calls < DIFFERENTIAL_CALLS:
        pick = rng.random()
        if pick < 0.06:
            twins.change_table()
        elif pick < 0.065:
            twins.change_endpoints()
        elif pick < 0.07:
            twins.change_search()
        elif pick < 0.085:
            twins.restore_search()
        elif pick < 0.09:
            twins.restore_endpoints()
        else:
            url = twins.random_url()
            for _ in range(rng.choice([1, 1, 3])):  # repeated calls meet filled caches
                twins.compare("get_iam_url_from_qx_url", built.FROM_URL, twins.model_from_url, url)
                calls += 1
            if rng.random() < 0.2:
                twins.compare("get_iam_url", built.GET, twins.model_get_iam_url, url)
                calls += 1
