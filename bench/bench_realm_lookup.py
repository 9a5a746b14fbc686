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
import hashlib
import itertools
import pathlib
import sys
import time

import pyperf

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


def check_equivalence():
    """Refuses to time two implementations that do not do the same thing."""
    if pure.IAM_URLS != native.IAM_URLS or (
            list(pure.QUORVEX_URL_PATTERNS.items()) != list(native.QUORVEX_URL_PATTERNS.items())):
        sys.exit("bench: the tables of pure_realm_lookup differ from the native module's")
    for label, name, call, url, raises, _target, _setup in CASES:
        seen = [outcome(getattr(module, name), call, url, raises) for module in (native, pure)]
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
    default_output(sys.argv)
    check_equivalence()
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


if __name__ == "__main__":
    main()
