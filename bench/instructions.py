"""Counts the instructions per call of each benchmark case under callgrind.

Timings on a shared machine move from run to run; instruction counts do not:
the same build, inputs and hash seed give the same count whatever else the
machine is doing.  Each case runs in a process of its own under
`valgrind --tool=callgrind`, with collection switched on only inside one
call_floor.measured() that makes all the calls (a C function of the bench's
own extension, whose symbol is there whether or not the host's binary is
stripped), so start-up and warm-up stay out.
The processes run with address randomisation off (`setarch -R`) and from one
fixed script path, so the counts repeat to 0.1 %.  The same loop with an
empty body is counted too and subtracted: the figures are the calls' own.

    .venv/bin/python bench/instructions.py [calls per case] [--imports-only | --growth-only]
                                           [--jobs N] [--python PATH]

Prints Markdown tables: net native, pure and floor instructions per call
(the floor: bench_realm_lookup.FLOOR called as the case calls the function),
native less floor, and the ratio native/pure against the case's target, then
a row with the floor's range; then the growth cases (GROWTH_CASES of
bench_realm_lookup), each measured against its own target and the reference
that target names (another case, the pure side, the URL's length, an
absolute count); then each import's instructions in a fresh process, less
those of a process that stops before it.
A growth case's pure side is counted with one call where it takes
milliseconds and not at all where it takes seconds; long URLs make fewer
calls; the first call after import is the one call of a fresh process.
--growth-only prints the growth table and the cases it refers to;
--jobs runs that many callgrind processes at once (the counts stay the
same: each is that of a process of its own).
--python counts the imports of another interpreter or environment (for a
before/after comparison against an older build installed elsewhere).
Needs valgrind and setarch on PATH.
"""

import argparse
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

BENCH_DIRECTORY = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIRECTORY))

import bench_realm_lookup as bench  # noqa: E402
import imports  # noqa: E402

# The child's script, written to DRIVER_PATH: one case, one variant, `calls`
# calls inside call_floor.measured.
DRIVER_PATH = BENCH_DIRECTORY.parent / "build" / "bench" / "instructions_driver.py"
DRIVER = r"""
import itertools, sys
sys.path.insert(0, sys.argv[1])
import bench_realm_lookup as bench
import call_floor
table, index, variant = sys.argv[2], int(sys.argv[3]), sys.argv[4]
calls, warm_up = int(sys.argv[5]), int(sys.argv[6])
name, call, url, raises, setup = bench.case_parts(table, index)
if table == "cases":
    import pyperf  # the timings' processes have it, and linecache with it
elif bench.GROWTH_CASES[index].process == "no linecache":
    if "linecache" in sys.modules:
        sys.exit("instructions: linecache is imported before the case's calls")
if setup:
    setup()
if variant == "floor":
    function, raises = bench.FLOOR, None
elif variant == "empty":
    function, call, raises = None, "pass", None
else:
    function = getattr(bench.native if variant == "native" else bench.pure, name)
if raises:
    body = f"        try:\n            {call}\n        except {raises.__name__}:\n            pass\n"
else:
    body = f"        {call}\n"
namespace = {}
exec("def run(turns, f, url):\n    for _ in turns:\n" + body, namespace)
run = namespace["run"]
if warm_up:
    run(itertools.repeat(None, warm_up), function, url)  # caches, specialisation
call_floor.measured(run, itertools.repeat(None, calls), function, url)
"""
WARM_UP_CALLS = 2000
VARIANTS = ("native", "pure", "floor", "empty")


def callgrind(arguments, scratch, name, collect_all=False, python=sys.executable):
    """Total instructions of one process under callgrind."""
    output = pathlib.Path(scratch) / f"callgrind.{name}"
    collection = [] if collect_all else ["--collect-atstart=no", "--toggle-collect=call_floor_measured"]
    subprocess.run(
        ["setarch", "-R", "valgrind", "--tool=callgrind", *collection,
         f"--callgrind-out-file={output}", python, *arguments],
        check=True, capture_output=True, env={**os.environ, "PYTHONHASHSEED": "0"},
        cwd=BENCH_DIRECTORY,
    )
    for line in output.read_text().splitlines():
        if line.startswith("totals:"):
            return int(line.split()[1])
    raise RuntimeError(f"no totals in {output}")


class Processes:
    """The callgrind processes of the call counts, `jobs` at a time.  Each
    count is that of a process of its own, so it does not depend on how many
    run together; the same process asked for twice runs once."""

    def __init__(self, jobs, scratch):
        self.pool = concurrent.futures.ThreadPoolExecutor(jobs)
        self.scratch = scratch
        self.started = {}

    def count(self, table, index, variant, calls, warm_up):
        """A future of the instructions of `calls` calls of one variant of a
        case, loop included, after `warm_up` calls."""
        key = (table, index, variant, calls, warm_up)
        if key not in self.started:
            arguments = [str(DRIVER_PATH), str(BENCH_DIRECTORY), *map(str, key)]
            self.started[key] = self.pool.submit(callgrind, arguments, self.scratch,
                                                 ".".join(map(str, key)))
        return self.started[key]


def call_counts(index, calls, processes):
    """A function giving the net instructions per call of each variant of CASES[index]."""
    totals = {variant: processes.count("cases", index, variant, calls, WARM_UP_CALLS)
              for variant in VARIANTS}

    def net():
        empty = totals["empty"].result()
        return {variant: (totals[variant].result() - empty) / calls for variant in VARIANTS[:3]}
    return net


def growth_calls(case, calls):
    """(calls, warm-up calls) of a growth case's native side and of its pure
    side (None: not counted)."""
    if case.process == "first call":
        native_calls = (1, 0)
    else:
        count = max(10, calls // case.calls_divisor)
        native_calls = (count, min(WARM_UP_CALLS, count))
    pure_calls = {"all": native_calls, "few": (bench.PURE_FEW_CALLS, bench.PURE_FEW_CALLS),
                  None: None}[case.pure]
    return native_calls, pure_calls


def growth_counts(index, case, calls, processes, empties):
    """A function giving the net instructions per call of a growth case,
    native and pure (or None).

    The empty loop depends only on its number of turns and warm-up, so one
    count of it serves every case run with the same ones (`empties`).
    """
    def net(variant, turns):
        if turns not in empties:
            empties[turns] = processes.count("growth", index, "empty", *turns)
        total = processes.count("growth", index, variant, *turns)
        return lambda: (total.result() - empties[turns].result()) / turns[0]

    native_calls, pure_calls = growth_calls(case, calls)
    native, pure = net("native", native_calls), pure_calls and net("pure", pure_calls)
    return lambda: (native(), pure and pure())


def case_table(counts):
    """Prints the table of the cases in `counts` (index in CASES: call_counts)
    and returns their native figures by label."""
    print("| case | native | pure | floor | native - floor | native/pure | target | met |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    floors = []
    natives = {}
    for index, net in counts.items():
        label, *_rest, target, _setup = bench.CASES[index]
        figures = net()
        floors.append(figures["floor"])
        natives[label] = figures["native"]
        ratio = figures["native"] / figures["pure"]
        print(f"| `{label}` | {figures['native']:.0f} | {figures['pure']:.0f} "
              f"| {figures['floor']:.0f} | {figures['native'] - figures['floor']:.0f} "
              f"| {ratio:.3f} | <= {target:.3f} "
              f"| {'yes' if ratio <= target else '**no**'} |", flush=True)
    print(f"| floor: `call_floor.constant` called as each case | | "
          f"| {min(floors):.0f}-{max(floors):.0f} | | | | |")
    return natives


def growth_table(counts, natives):
    """The growth cases from `counts` (growth_counts, in case order), each
    against its target; `natives` holds the native figures of CASES by label,
    and gets those of the growth cases."""
    print("| case | native | pure | measured | reference | target | met |")
    print("|---|---:|---:|---:|---|---:|---|")
    for case, net in zip(bench.GROWTH_CASES, counts):
        native, pure = net()
        natives[case.label] = native
        measured, reference, target, met = case.target.judge(
            native, pure, natives, case.url, lambda count: f"{count:,.0f}")
        pure_shown = "not counted" if pure is None else f"{pure:,.0f}"
        print(f"| `{case.label}` | {native:,.0f} | {pure_shown} | {measured} | {reference} "
              f"| {target} | {'yes' if met else '**no**'} |", flush=True)


def import_count(module, before, scratch, python):
    start = f"import {before}" if before else "pass"
    within = callgrind(["-c", f"{start}; import {module}"], scratch, module, True, python)
    without = callgrind(["-c", start], scratch, module + ".before", True, python)
    return within - without


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("calls", type=int, nargs="?", default=20000)
    parser.add_argument("--imports-only", action="store_true")
    parser.add_argument("--growth-only", action="store_true",
                        help="the growth table alone, with the cases it refers to")
    parser.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)),
                        help="callgrind processes at a time (the counts do not depend on it)")
    parser.add_argument("--python", default=sys.executable)
    options = parser.parse_args()
    for tool in ("valgrind", "setarch"):
        if not shutil.which(tool):
            sys.exit(f"instructions: {tool} is not on PATH")
    DRIVER_PATH.parent.mkdir(parents=True, exist_ok=True)
    DRIVER_PATH.write_text(DRIVER)
    with tempfile.TemporaryDirectory() as scratch:
        if not options.imports_only:
            processes = Processes(options.jobs, scratch)
            referred = {getattr(case.target, "label", None) for case in bench.GROWTH_CASES}
            # Every process is asked for first, so that they run while the tables print.
            case_counts = {index: call_counts(index, options.calls, processes)
                           for index, case in enumerate(bench.CASES)
                           if not options.growth_only or case[0] in referred}
            empties = {}
            growth = [growth_counts(index, case, options.calls, processes, empties)
                      for index, case in enumerate(bench.GROWTH_CASES)]
            print(f"CPython {sys.version.split()[0]}, {options.calls:,} calls per case, "
                  "instructions per call net of the loop")
            print()
            natives = case_table(case_counts)
            print()
            print("Growth: net instructions per call, each case against its own target "
                  f"(pure: {bench.PURE_FEW_CALLS} call where one takes milliseconds, "
                  "none where it takes seconds; long URLs: fewer calls)")
            print()
            growth_table(growth, natives)
            print()
            processes.pool.shutdown()
            if options.growth_only:
                return
        print("| import | instructions (fresh process, less one that stops before it) |")
        print("|---|---:|")
        for label, module, before in imports.ROWS:
            count = import_count(module, before, scratch, options.python)
            print(f"| `{label}` | {count:,} |", flush=True)


if __name__ == "__main__":
    main()
