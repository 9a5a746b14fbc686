"""Counts the instructions of a failing call, get_iam_url(1, 2, 3) raising
TypeError, in a process where linecache was never imported, natively and as
plain Python (bench/pure_realm_lookup.py), under callgrind.

Each variant runs in a fresh process that imports both modules, checks that
linecache is still not imported, makes `--warm` failing calls, then counts
`--calls` more inside call_floor.measured(); the same loop with an empty body
is counted too and subtracted.  Address randomisation is off (`setarch -R`)
and the hash seed fixed, so the counts repeat.

    .venv/bin/python bench/failing_call.py [--calls N] [--warm W]

scripts/bench builds call_floor (build/bench/floor-X.Y) first; valgrind and
setarch must be on PATH.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

BENCH_DIRECTORY = pathlib.Path(__file__).resolve().parent
VERSION = "%d.%d" % sys.version_info[:2]
FLOOR_DIRECTORY = BENCH_DIRECTORY.parent / "build" / "bench" / f"floor-{VERSION}"
DRIVER = r"""
import sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import call_floor
import pure_realm_lookup as pure
import velmora_metrics_plugin.common.utils.realm_lookup as native
variant, warm, calls = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
function = (native if variant == "native" else pure).get_iam_url
def failing(f, calls):
    for _ in range(calls):
        try:
            f(1, 2, 3)
        except TypeError:
            pass
def empty(f, calls):
    for _ in range(calls):
        try:
            pass
        except TypeError:
            pass
failing(function, warm)
if "linecache" in sys.modules:
    sys.exit("failing_call: linecache was imported")
call_floor.measured(empty if variant == "empty" else failing, function, calls)
"""


def callgrind(variant, warm, calls, scratch):
    output = pathlib.Path(scratch) / f"callgrind.{variant}"
    driver = pathlib.Path(scratch) / "failing_call_driver.py"
    driver.write_text(DRIVER)
    subprocess.run(
        ["setarch", "-R", "valgrind", "--tool=callgrind", "--collect-atstart=no",
         "--toggle-collect=call_floor_measured", f"--callgrind-out-file={output}",
         sys.executable, str(driver), str(FLOOR_DIRECTORY), str(BENCH_DIRECTORY), variant,
         str(warm), str(calls)],
        check=True, capture_output=True, env={**os.environ, "PYTHONHASHSEED": "0"},
        cwd=BENCH_DIRECTORY,
    )
    for line in output.read_text().splitlines():
        if line.startswith("totals:"):
            return int(line.split()[1])
    raise RuntimeError(f"no totals in {output}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--warm", type=int, default=100)
    options = parser.parse_args()
    for tool in ("valgrind", "setarch"):
        if not shutil.which(tool):
            sys.exit(f"failing_call: {tool} is not on PATH")
    if not FLOOR_DIRECTORY.is_dir():
        sys.exit(f"failing_call: no call_floor in {FLOOR_DIRECTORY} (scripts/bench builds it)")
    with tempfile.TemporaryDirectory() as scratch:
        empty = callgrind("empty", options.warm, options.calls, scratch)
        native, pure = (
            (callgrind(variant, options.warm, options.calls, scratch) - empty) / options.calls
            for variant in ("native", "pure"))
    print(f"CPython {sys.version.split()[0]}, get_iam_url(1, 2, 3) raising TypeError, linecache "
          f"never imported: native {native:,.0f}, plain Python {pure:,.0f} instructions per call, "
          f"ratio {native / pure:.3f}")


if __name__ == "__main__":
    main()
