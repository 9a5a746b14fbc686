"""Import time and resident memory of each module, each in fresh processes.

Import time is the cumulative figure that `-X importtime` gives for the
module's own line, the median over the runs; resident memory is VmRSS read
from /proc/self/status right after the import, less the same reading in a
process that stops before it (after `import re, urllib.parse` for the modules
that import those).

    .venv/bin/python bench/imports.py [--runs N] [--python PATH]

--python measures another interpreter or environment (for a before/after
comparison against an older build installed elsewhere).  Prints a Markdown table.
"""

import argparse
import pathlib
import statistics
import subprocess
import sys

BENCH_DIRECTORY = pathlib.Path(__file__).resolve().parent
# The module names are the tests' facts.
sys.path.insert(0, str(BENCH_DIRECTORY.parent / "tests"))

from support.facts import REALM_LOOKUP, SCORE_TEXTS  # noqa: E402

DEPENDENCIES = "re, urllib.parse"
# (label, module, what the process imports before it)
ROWS = [
    ("import realm_lookup", REALM_LOOKUP, DEPENDENCIES),
    ("import score_texts", SCORE_TEXTS, None),
    ("import pure_realm_lookup", "pure_realm_lookup", DEPENDENCIES),
]
READ_RSS = ("print([line.split()[1] for line in open('/proc/self/status')"
            " if line.startswith('VmRSS:')][0])")


def run(python, code, importtime=False):
    command = [python, *(["-X", "importtime"] if importtime else []), "-c", code]
    return subprocess.run(command, capture_output=True, text=True, check=True,
                          cwd=BENCH_DIRECTORY)


def import_microseconds(python, module, before):
    prefix = f"import {before}; " if before else ""
    stderr = run(python, prefix + f"import {module}", importtime=True).stderr
    for line in stderr.splitlines():
        fields = [field.strip() for field in line.split("|")]
        if len(fields) == 3 and fields[2] == module:
            return int(fields[1])
    raise RuntimeError(f"imports: no -X importtime line for {module}")


def resident_kib(python, code):
    return int(run(python, code + "; " + READ_RSS).stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--python", default=sys.executable)
    options = parser.parse_args()
    print("| import | import time (ms, -X importtime) | resident memory added (KiB) |")
    print("|---|---:|---:|")
    for label, module, before in ROWS:
        times = [import_microseconds(options.python, module, before) for _ in range(options.runs)]
        start = f"import {before}" if before else "pass"
        added = [resident_kib(options.python, f"{start}; import {module}")
                 - resident_kib(options.python, start) for _ in range(options.runs)]
        print(f"| `{label}` | {statistics.median(times) / 1000:.2f} "
              f"| {statistics.median(added):.0f} |", flush=True)


if __name__ == "__main__":
    main()
