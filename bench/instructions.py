"""Counts the instructions per call of each benchmark case under callgrind.

Timings on a shared machine move from run to run; instruction counts do not:
the same build, inputs and hash seed give the same count whatever else the
machine is doing.  Each case runs in a process of its own under
`valgrind --tool=callgrind`, with collection switched on only inside one
operator.call() that makes all the calls, so start-up and warm-up stay out.

    .venv/bin/python bench/instructions.py [calls per case]

Prints a Markdown table: native, pure and floor instructions per call and the
ratio native/pure.  Needs valgrind on PATH.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

BENCH_DIRECTORY = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIRECTORY))

import bench_realm_lookup as bench  # noqa: E402

# Run in the child: one case, one variant, `calls` calls inside operator.call.
DRIVER = r"""
import itertools, operator, sys
sys.path.insert(0, sys.argv[1])
import bench_realm_lookup as bench
index, variant, calls = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
label, name, call, url, raises, target = bench.CASES[index]
if variant == "floor":
    function, call, raises = bench.native.IAM_URLS.get, bench.FLOOR_CALL, None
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
operator.call(run, itertools.repeat(None, calls), function, url)
"""


def count(index, variant, calls, scratch):
    output = pathlib.Path(scratch) / f"callgrind.{index}.{variant}"
    subprocess.run(
        ["valgrind", "--tool=callgrind", "--collect-atstart=no",
         "--toggle-collect=_operator_call", f"--callgrind-out-file={output}",
         sys.executable, "-c", DRIVER, str(BENCH_DIRECTORY), str(index), variant, str(calls)],
        check=True, capture_output=True, env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    for line in output.read_text().splitlines():
        if line.startswith("totals:"):
            return int(line.split()[1]) / calls
    raise RuntimeError(f"no totals in {output}")


def main():
    if not shutil.which("valgrind"):
        sys.exit("instructions: valgrind is not on PATH")
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    print("| case | native (instr/call) | pure (instr/call) | floor (instr/call) | native/pure |")
    print("|---|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as scratch:
        for index, (label, *_rest) in enumerate(bench.CASES):
            native, pure, floor = (count(index, variant, calls, scratch)
                                   for variant in ("native", "pure", "floor"))
            print(f"| `{label}` | {native:.0f} | {pure:.0f} | {floor:.0f} | {native / pure:.2f} |",
                  flush=True)


if __name__ == "__main__":
    main()
