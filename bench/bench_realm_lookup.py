"""Times the native endpoint lookup against its plain-Python equivalent.

Every case is timed three ways, one after the other in the same run: the
native function, the function of pure_realm_lookup, and a floor,
call_floor.constant (bench/call_floor.c: a callable of a type of its own
whose vector call returns None) called exactly as the case calls the
function, which costs the interpreter's entry to such a type and nothing
else.  The three share one timed loop, which is also timed around an empty
body, so that the table can take the loop's own time out of every figure.
Then the import of each module is timed in a fresh interpreter.

    .venv/bin/python bench/bench_realm_lookup.py [pyperf options]

scripts/bench builds call_floor into FLOOR_DIRECTORY first.  Without
-o/--output/--append the results go to build/bench/realm_lookup-3.X.json,
replacing an earlier file there; bench/ratios.py turns them into a table.
"""

import builtins
import collections
import hashlib
import itertools
import pathlib
import sys
import time

BENCH_DIRECTORY = pathlib.Path(__file__).resolve().parent
VERSION = "%d.%d" % sys.version_info[:2]
FLOOR_DIRECTORY = BENCH_DIRECTORY.parent / "build" / "bench" / f"floor-{VERSION}"
DEFAULT_OUTPUT = BENCH_DIRECTORY.parent / "build" / "bench" / f"realm_lookup-{VERSION}.json"
sys.path.insert(0, str(FLOOR_DIRECTORY))
sys.path.insert(0, str(BENCH_DIRECTORY.parent / "tests"))

import call_floor  # noqa: E402
from support.deployment_urls import NO_MATCH_URL, url_for  # noqa: E402
import pure_realm_lookup as pure  # noqa: E402
import velmora_metrics_plugin.common.utils.realm_lookup as native  # noqa: E402

CALLS_PER_ITERATION = 10


PATTERNS = list(native.QUORVEX_URL_PATTERNS)
FIRST_ROW_URL = url_for(PATTERNS[0])
LAST_ROW_URL = url_for(PATTERNS[-1])
NO_ROW_URL = NO_MATCH_URL
KPZ_URL = "https://tenant.KPZ.example"


def grow_builtins():
    """Parks a plug-in's flag among the built-ins, which re's functions never
    read, after a first call of the native module has seen them."""
    native.get_iam_url_from_qx_url(NO_ROW_URL)
    builtins.PLUGIN_FLAG = 1


# (label, function, call as written in the timed loop, value of `url`,
#  exception the call raises or None, target for native / pure, function
#  that sets the process up before the calls or None)
CASES = [
    ("get_iam_url()", "get_iam_url", "f()", None, None, 0.36, None),
    ("get_iam_url(environment='prod')", "get_iam_url", "f(environment='prod')", None, None, 0.19,
     None),
    ("get_iam_url(environment='Production')", "get_iam_url", "f(environment='Production')",
     None, None, 0.21, None),
    ("get_iam_url(url, 'test')", "get_iam_url", "f(url, 'test')", FIRST_ROW_URL, None, 0.27,
     None),
    ("get_iam_url_from_qx_url(None)", "get_iam_url_from_qx_url", "f(None)", None, None, 0.49, None),
    ("get_iam_url_from_qx_url(KPZ URL)", "get_iam_url_from_qx_url", "f(url)", KPZ_URL, None, 0.30,
     None),
    ("get_iam_url_from_qx_url(first-row URL)", "get_iam_url_from_qx_url", "f(url)",
     FIRST_ROW_URL, None, 0.11, None),
    ("get_iam_url_from_qx_url(last-row URL)", "get_iam_url_from_qx_url", "f(url)",
     LAST_ROW_URL, None, 0.020, None),
    ("get_iam_url_from_qx_url(no-row URL)", "get_iam_url_from_qx_url", "f(url)",
     NO_ROW_URL, None, 0.016, None),
    ("get_iam_url_from_qx_url(no-row URL, built-ins grown)", "get_iam_url_from_qx_url",
     "f(url)", NO_ROW_URL, None, 0.016, grow_builtins),
    ("get_iam_url(1, 2, 3) raising", "get_iam_url", "f(1, 2, 3)", None, TypeError, 0.57, None),
]
FLOOR = call_floor.constant
EMPTY_LOOP = "empty loop body"


# --- growth: what a call costs as the table and the URL grow --------------------
#
# Each of these cases is held to a target of its own kind, which the growth
# table of bench/instructions.py (and of bench/ratios.py, in time) states
# beside the reference it is measured against.


class Target:
    # Targets in instructions alone (per character, absolute) are not judged in time.
    instructions_only = False


class OfPure(Target):
    """native <= limit * pure, in the same case."""

    def __init__(self, limit):
        self.limit = limit

    def judge(self, native, pure, natives, url, show):
        """(measured, reference, target, met) for the growth tables."""
        ratio = native / pure
        return f"{ratio:.3f} of pure", f"pure: {show(pure)}", f"<= {self.limit:.3f}", \
            ratio <= self.limit


class TimesCase(Target):
    """native <= limit * the native figure of another case."""

    def __init__(self, label, limit):
        self.label, self.limit = label, limit

    def judge(self, native, pure, natives, url, show):
        ratio = native / natives[self.label]
        return f"{ratio:.2f} x", f"`{self.label}`: {show(natives[self.label])}", \
            f"<= {self.limit:.2f} x", ratio <= self.limit


class PerCharacter(Target):
    """native instructions / len(url) <= limit."""

    instructions_only = True

    def __init__(self, limit):
        self.limit = limit

    def judge(self, native, pure, natives, url, show):
        per = native / len(url)
        return f"{per:.2f} per character", f"{len(url):,} characters", \
            f"<= {self.limit} per character", per <= self.limit


class AtMost(Target):
    """native instructions <= limit."""

    instructions_only = True

    def __init__(self, limit):
        self.limit = limit

    def judge(self, native, pure, natives, url, show):
        return show(native), "one call in a fresh process", f"<= {self.limit:,}", \
            native <= self.limit


SHIPPED_TABLES = {module: module.QUORVEX_URL_PATTERNS for module in (native, pure)}


def literal_rows(count):
    """`count` plain-literal rows of one shape, none inside another."""
    keys = ("dev", "test", "prod")
    return {fr"\.region{index}\.quorvex\.example": keys[index % 3] for index in range(count)}


def tables_installed(make_rows):
    """A setup binding a table of make_rows() in both modules, each its own
    copy, made at the first call; later calls leave the bindings alone, so
    the plan made for a table stays."""
    made = {}

    def setup():
        if not made:
            rows = make_rows()
            made.update((module, dict(rows)) for module in SHIPPED_TABLES)
        for module, table in made.items():
            if vars(module).get("QUORVEX_URL_PATTERNS") is not table:
                module.QUORVEX_URL_PATTERNS = table
    return setup


def last_row_url(count):
    return url_for(list(literal_rows(count))[-1])


# A row that is no plain literal: re.search serves it, through the pattern it compiled.
REGEX_ROW = (r"\.eu-[a-z]+-\d\.aws\.quorvex\.example", "prod")
LATIN1_URL = "https://t\u00e9nant.unrelated.example/identity"
TWO_BYTE_URL = "https://t\u0101nant.unrelated.example/identity"
FOUR_BYTE_URL = "https://t\U0001f600nant.unrelated.example/identity"


def dotted_url(length):
    """A no-row URL whose path is "/.v" repeated: a "." every third unit
    keeps the scan off its start state, where it would skip ahead."""
    return ("https://tenant.unrelated.example" + "/.v" * length)[:length]


def cycling_url(length):
    """A no-row URL of every 1-byte code unit in turn, to `length` units."""
    every_unit = "".join(map(chr, range(256)))
    return ("https://tenant" + every_unit * (length // 256 + 1))[:length]


# A case of the growth table.  `pure`: "all" (as many calls as native),
# "few" (PURE_FEW_CALLS, where one pure call takes milliseconds) or None
# (not counted: seconds per call, and the target does not need it).
# `calls_divisor` divides the calls per case for long URLs.  `process`: None,
# "first call" (the module's first call in a fresh process, once) or
# "no linecache" (a process that never imported linecache).
GrowthCase = collections.namedtuple(
    "GrowthCase", "label name call url setup raises target pure calls_divisor process",
    defaults=(None, None, None, None, "all", 1, None))
PURE_FEW_CALLS = 1
NO_ROW_CASE = "get_iam_url_from_qx_url(no-row URL)"
LAST_ROW_CASE = "get_iam_url_from_qx_url(last-row URL)"
FROM_URL = "get_iam_url_from_qx_url"
FIRST_CALL_CASE = "first call after import, no-row URL"


def table_cases(count, pure):
    setup = tables_installed(lambda: literal_rows(count))
    return [
        GrowthCase(f"{count:,} literal rows, no-row URL", FROM_URL, "f(url)", NO_ROW_URL, setup,
                   target=TimesCase(NO_ROW_CASE, 1.5), pure=pure),
        GrowthCase(f"{count:,} literal rows, last-row URL", FROM_URL, "f(url)",
                   last_row_url(count), setup, target=TimesCase(LAST_ROW_CASE, 2.0), pure=pure),
    ]


def long_url_cases(length):
    return [
        GrowthCase(f"{length:,}-character URL, dotted path", FROM_URL, "f(url)",
                   dotted_url(length), target=PerCharacter(4), calls_divisor=length // 60),
        GrowthCase(f"{length:,}-character URL, every 1-byte unit in turn", FROM_URL, "f(url)",
                   cycling_url(length), target=PerCharacter(4), calls_divisor=length // 60),
    ]


GROWTH_CASES = [
    *table_cases(65, "all"),
    *table_cases(1_000, "few"),
    *table_cases(10_000, None),
    GrowthCase("shipped rows after a regex row, no-row URL", FROM_URL, "f(url)", NO_ROW_URL,
               tables_installed(lambda: dict([REGEX_ROW, *SHIPPED_TABLES[native].items()])),
               target=OfPure(0.05)),
    GrowthCase("shipped rows before a regex row, no-row URL", FROM_URL, "f(url)", NO_ROW_URL,
               tables_installed(lambda: dict([*SHIPPED_TABLES[native].items(), REGEX_ROW])),
               target=OfPure(0.05)),
    GrowthCase("Latin-1 URL, no-row", FROM_URL, "f(url)", LATIN1_URL, target=OfPure(0.016)),
    GrowthCase("2-byte URL of that length, no-row", FROM_URL, "f(url)", TWO_BYTE_URL,
               target=TimesCase("Latin-1 URL, no-row", 1.5)),
    GrowthCase("4-byte URL of that length, no-row", FROM_URL, "f(url)", FOUR_BYTE_URL,
               target=TimesCase("Latin-1 URL, no-row", 1.5)),
    *long_url_cases(3_000),
    *long_url_cases(300_000),
    GrowthCase(FIRST_CALL_CASE, FROM_URL, "f(url)", NO_ROW_URL,
               target=AtMost(150_000), pure=None, process="first call"),
    GrowthCase("get_iam_url(1, 2, 3) raising, linecache never imported", "get_iam_url",
               "f(1, 2, 3)", raises=TypeError, target=OfPure(0.56), process="no linecache"),
]


def case_parts(table, index):
    """(function name, call, url, exception raised, setup) of CASES[index]
    or, with table "growth", of GROWTH_CASES[index]."""
    if table == "growth":
        case = GROWTH_CASES[index]
        return case.name, case.call, case.url, case.raises, case.setup
    _label, name, call, url, raises, _target, setup = CASES[index]
    return name, call, url, raises, setup


def timed_loop(call, raises, setup=None):
    """A time function for pyperf making CALLS_PER_ITERATION calls per turn.

    The loop is written out from `call`, so native, pure and floor run the
    very same bytecode around their call; `f` and `url` are locals.  `setup`
    is called before the clock starts.
    """
    if raises:
        statement = f"try:\n    {call}\nexcept {raises.__name__}:\n    pass\n"
    else:
        statement = call + "\n"
    body = "".join(" " * 8 + line + "\n"
                   for line in statement.splitlines() * CALLS_PER_ITERATION)
    source = (
        "def time_calls(loops, f, url):\n"
        "    setup()\n"
        "    turns = repeat(None, loops)\n"
        "    started = perf_counter()\n"
        "    for _ in turns:\n"
        f"{body}"
        "    return perf_counter() - started\n"
    )
    namespace = {"repeat": itertools.repeat, "perf_counter": time.perf_counter,
                 "setup": setup or (lambda: None)}
    exec(compile(source, f"<timed {call}>", "exec"), namespace)
    return namespace["time_calls"]


def outcome(function, call, url, raises):
    try:
        return "result", eval(call, {"f": function, "url": url})
    except Exception as error:
        if raises is None or not isinstance(error, raises):
            raise
        return "raised", type(error)


def check_equivalence(growth=True):
    """Refuses to time two implementations that do not do the same thing.

    With `growth`, the growth cases too, each with its tables installed and
    the shipped ones bound again afterwards (one pure call of the largest
    tables takes a second or so).
    """
    if pure.IAM_URLS != native.IAM_URLS or (
            list(pure.QUORVEX_URL_PATTERNS.items()) != list(native.QUORVEX_URL_PATTERNS.items())):
        sys.exit("bench: the tables of pure_realm_lookup differ from the native module's")
    cases = [(label, name, call, url, raises, setup)
             for label, name, call, url, raises, _target, setup in CASES]
    if growth:
        cases += [(case.label, case.name, case.call, case.url, case.raises, case.setup)
                  for case in GROWTH_CASES]
    for label, name, call, url, raises, setup in cases:
        if setup is not None and setup is not grow_builtins:
            setup()
        seen = [outcome(getattr(module, name), call, url, raises) for module in (native, pure)]
        for module, table in SHIPPED_TABLES.items():
            module.QUORVEX_URL_PATTERNS = table
        if seen[0] != seen[1] or (raises and seen[0][0] != "raised"):
            sys.exit(f"bench: {label}: native gives {seen[0]!r}, pure gives {seen[1]!r}")


def build_id():
    """Short digest of the native library, so a table never mixes two builds."""
    with open(native.__file__, "rb") as library:
        return hashlib.sha256(library.read()).hexdigest()[:16]


def import_commands():
    """(label, variant, code) of the fresh-interpreter imports.

    Every command starts the same way, so two of them differ only in what
    they import; `startup` imports nothing and `dependencies` only what
    realm_lookup imports itself.
    """
    prefix = f"import sys; sys.path.append({str(BENCH_DIRECTORY)!r}); "
    return [
        ("interpreter startup", "startup", prefix + "pass"),
        ("import re, urllib.parse", "dependencies", prefix + "import re, urllib.parse"),
        ("import realm_lookup", "native", prefix + f"import {native.__name__}"),
        ("import score_texts", "native",
         prefix + "import velmora_metrics_plugin.nyra.nyra_pavlet.metrics.privacy"
         ".data_leakage.score_texts"),
        ("import pure_realm_lookup", "pure", prefix + "import pure_realm_lookup"),
    ]


GROWTH_NOTE = (
    "bench: growth cases: pure is timed only where one call takes less than a"
    " millisecond (not for 1,000 and 10,000 rows); the first call after import is"
    " timed as a process; the binding error with linecache never imported is left"
    " out (pyperf imports linecache): bench/instructions.py counts them all")


def timed_growth_variants(case):
    """(variant, function, exception) of a growth case that the timings cover."""
    if case.process is not None:
        return []
    variants = [("native", getattr(native, case.name), case.raises)]
    if case.pure == "all":
        variants.append(("pure", getattr(pure, case.name), case.raises))
    return variants


def first_call_command():
    """(label, variant, code): a fresh process making the module's first call,
    which the import of realm_lookup alone is subtracted from."""
    label, _, code = next(command for command in import_commands()
                          if command[0] == "import realm_lookup")
    return (FIRST_CALL_CASE, "process",
            code + f" as module; module.get_iam_url_from_qx_url({NO_ROW_URL!r})")


def default_output(argv):
    """Adds --output DEFAULT_OUTPUT in the main process when none was asked for."""
    if "--worker" in argv:
        return
    for argument in argv[1:]:
        if argument in ("-o", "--output", "--append") or argument.startswith(
                ("--output=", "--append=")):
            return
    DEFAULT_OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    DEFAULT_OUTPUT.unlink(missing_ok=True)
    argv[1:1] = ["--output", str(DEFAULT_OUTPUT)]


def main():
    # Imported here: pyperf imports linecache, which a case needs never imported
    # in the processes that import this module to count its calls.
    import pyperf

    default_output(sys.argv)
    worker = "--worker" in sys.argv
    check_equivalence(growth=not worker)
    if not worker:
        print(GROWTH_NOTE)
    runner = pyperf.Runner()
    runner.metadata["native_build"] = build_id()
    for label, name, call, url, raises, target, setup in CASES:
        for variant, function, raised in (
            ("native", getattr(native, name), raises),
            ("pure", getattr(pure, name), raises),
            ("floor", FLOOR, None),
        ):
            runner.bench_time_func(
                f"{label} [{variant}]", timed_loop(call, raised, setup), function, url,
                inner_loops=CALLS_PER_ITERATION,
                metadata={"case": label, "variant": variant, "target": target},
            )
    # The same loop around an empty body: its time is subtracted from every call's.
    runner.bench_time_func(EMPTY_LOOP + " [empty]", timed_loop("pass", None), None, None,
                           inner_loops=CALLS_PER_ITERATION, metadata={"variant": "empty"})
    for label, variant, code in import_commands():
        runner.bench_command(
            f"{label} [{variant}]", [sys.executable, "-c", code],
        )
    for case in GROWTH_CASES:
        for variant, function, raised in timed_growth_variants(case):
            runner.bench_time_func(
                f"{case.label} [{variant}]", timed_loop(case.call, raised, case.setup), function,
                case.url, inner_loops=CALLS_PER_ITERATION,
                metadata={"case": case.label, "variant": variant, "growth": True},
            )
    label, variant, code = first_call_command()
    runner.bench_command(f"{label} [{variant}]", [sys.executable, "-c", code])


if __name__ == "__main__":
    main()
