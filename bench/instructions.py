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

    .venv/bin/python bench/instructions.py [calls per case] [--imports-only] [--python PATH]

Prints Markdown tables: net native, pure and floor instructions per call
(the floor: bench_realm_lookup.FLOOR called as the case calls the function),
native less floor, and the ratio native/pure against the case's target, then
a row with the floor's range; then each import's instructions in a fresh
process, less those of a process that stops before it.
--python counts the imports of another interpreter or environment (for a
before/after comparison against an older build installed elsewhere).
Needs valgrind and setarch on PATH.
"""

import argparse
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
index, variant, calls = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
label, name, call, url, raises, target, setup = bench.CASES[index]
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
run(itertools.repeat(None, 2000), function, url)  # warm-up: caches, specialisation
call_floor.measured(run, itertools.repeat(None, calls), function, url)
"""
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


def call_counts(index, calls, scratch):
    totals = {variant: callgrind([str(DRIVER_PATH), str(BENCH_DIRECTORY), str(index), variant,
                                  str(calls)], scratch, f"{index}.{variant}")
              for variant in VARIANTS}
    return {variant: (totals[variant] - totals["empty"]) / calls for variant in VARIANTS[:3]}


def import_count(module, before, scratch, python):
    start = f"import {before}" if before else "pass"
    within = callgrind(["-c", f"{start}; import {module}"], scratch, module, True, python)
    without = callgrind(["-c", start], scratch, module + ".before", True, python)
    return within - without


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("calls", type=int, nargs="?", default=20000)
    parser.add_argument("--imports-only", action="store_true")
    parser.add_argument("--python", default=sys.executable)
    options = parser.parse_args()
    for tool in ("valgrind", "setarch"):
        if not shutil.which(tool):
            sys.exit(f"instructions: {tool} is not on PATH")
    DRIVER_PATH.parent.mkdir(parents=True, exist_ok=True)
    DRIVER_PATH.write_text(DRIVER)
    with tempfile.TemporaryDirectory() as scratch:
        if not options.imports_only:
            print(f"CPython {sys.version.split()[0]}, {options.calls:,} calls per case, "
                  "instructions per call net of the loop")
            print()
            print("| case | native | pure | floor | native - floor | native/pure | target | met |")
            print("|---|---:|---:|---:|---:|---:|---:|---|")
            floors = []
            for index, (label, *_rest, target, _setup) in enumerate(bench.CASES):
                counts = call_counts(index, options.calls, scratch)
                floors.append(counts["floor"])
                ratio = counts["native"] / counts["pure"]
                print(f"| `{label}` | {counts['native']:.0f} | {counts['pure']:.0f} "
                      f"| {counts['floor']:.0f} | {counts['native'] - counts['floor']:.0f} "
                      f"| {ratio:.3f} | <= {target:.3f} "
                      f"| {'yes' if ratio <= target else '**no**'} |", flush=True)
            print(f"| floor: `call_floor.constant` called as each case | | "
                  f"| {min(floors):.0f}-{max(floors):.0f} | | | | |")
            print()
        print("| import | instructions (fresh process, less one that stops before it) |")
        print("|---|---:|")
        for label, module, before in imports.ROWS:
            count = import_count(module, before, scratch, options.python)
            print(f"| `{label}` | {count:,} |", flush=True)


if __name__ == "__main__":
    main()
