"""Counts the instructions of one call of get_iam_url_from_qx_url made right
after the import, in a fresh process under callgrind: the call that fills
every cache and takes re's baseline.

The process imports the module, makes `--before` calls of the same kind
(none by default), then makes one call inside call_floor.measured(); the same
process with an empty body in place of the call is counted too and
subtracted, so the figure is the call's own.  Address randomisation is off
(`setarch -R`) and the hash seed fixed, so the counts repeat.

    .venv/bin/python bench/first_call.py [--url URL] [--before N] [--calls K]
                                         [--annotate [--rows R]]

--calls K counts K processes, the Nth making `--before` + N - 1 calls first:
the cost of each of the first K calls.  --annotate prints callgrind's
inclusive figures of the first one's functions (the R costliest, 40 by
default; grep them for re_search's).
scripts/bench builds call_floor (build/bench/floor-X.Y) first; valgrind and
setarch must be on PATH.
"""

import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile

from instructions import callgrind

BENCH_DIRECTORY = pathlib.Path(__file__).resolve().parent
VERSION = "%d.%d" % sys.version_info[:2]
FLOOR_DIRECTORY = BENCH_DIRECTORY.parent / "build" / "bench" / f"floor-{VERSION}"
DRIVER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import call_floor
import velmora_metrics_plugin.common.utils.realm_lookup as module
variant, url, before = sys.argv[2], sys.argv[3], int(sys.argv[4])
function = module.get_iam_url_from_qx_url
for _ in range(before):
    function(url)
def call(f, url):
    f(url)
def empty(f, url):
    pass
call_floor.measured(call if variant == "call" else empty, function, url)
"""


def callgrind_count(variant, url, before, scratch):
    """The instructions of one process and its callgrind output."""
    driver = pathlib.Path(scratch) / "first_call_driver.py"
    driver.write_text(DRIVER)
    name = f"{variant}.{before}"
    total = callgrind([str(driver), str(FLOOR_DIRECTORY), variant, url, str(before)], scratch, name)
    return total, pathlib.Path(scratch) / f"callgrind.{name}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", default="https://tenant.unrelated.example/identity")
    parser.add_argument("--before", type=int, default=0)
    parser.add_argument("--calls", type=int, default=1)
    parser.add_argument("--annotate", action="store_true")
    parser.add_argument("--rows", type=int, default=40, help="rows of --annotate shown")
    options = parser.parse_args()
    for tool in ("valgrind", "setarch") + (("callgrind_annotate",) if options.annotate else ()):
        if not shutil.which(tool):
            sys.exit(f"first_call: {tool} is not on PATH")
    if not FLOOR_DIRECTORY.is_dir():
        sys.exit(f"first_call: no call_floor in {FLOOR_DIRECTORY} (scripts/bench builds it)")
    print(f"CPython {sys.version.split()[0]}, get_iam_url_from_qx_url({options.url!r}), "
          "instructions net of an empty call")
    with tempfile.TemporaryDirectory() as scratch:
        for index in range(options.calls):
            before = options.before + index
            called, output = callgrind_count("call", options.url, before, scratch)
            empty, _ = callgrind_count("empty", options.url, before, scratch)
            print(f"call {before + 1} after the import: {called - empty:,}")
            if options.annotate and index == 0:
                annotated = subprocess.run(
                    ["callgrind_annotate", "--inclusive=yes", str(output)],
                    check=True, capture_output=True, text=True).stdout
                rows = [line for line in annotated.splitlines() if "*" in line or ":" in line]
                print("\n".join(rows[:options.rows]))


if __name__ == "__main__":
    main()
