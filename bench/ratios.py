"""Prints the results of bench_realm_lookup.py as Markdown tables.

    .venv/bin/python bench/ratios.py [results.json]

Times are medians, in nanoseconds per call net of the loop's own time (the
same loop timed around an empty body), and milliseconds per process for the
imports; a target is the largest native/pure ratio accepted for its case.
The floor is call_floor.constant called as the case calls the function.
"""

import pathlib
import sys

import pyperf

from bench_realm_lookup import EMPTY_LOOP, FIRST_CALL_CASE, GROWTH_CASES

DEFAULT_RESULTS = (pathlib.Path(__file__).resolve().parent.parent / "build" / "bench"
                   / ("realm_lookup-%d.%d.json" % sys.version_info[:2]))
# (import, whether it imports re and urllib.parse itself)
IMPORT_ROWS = (
    ("import realm_lookup", True),
    ("import score_texts", False),
    ("import pure_realm_lookup", True),
)


def split_name(name):
    label, _, variant = name.rpartition(" [")
    return label, variant.rstrip("]")


def load(path):
    medians = {}
    targets = {}
    builds = set()
    for bench in pyperf.BenchmarkSuite.load(str(path)).get_benchmarks():
        key = split_name(bench.get_name())
        medians[key] = bench.median()
        # Per run: each worker process records the build it loaded.
        builds.update(run.get_metadata().get("native_build") for run in bench.get_runs())
        metadata = bench.get_metadata()
        if "target" in metadata:
            targets[key[0]] = metadata["target"]
    return medians, targets, builds


def call_table(medians, targets):
    empty = medians.get((EMPTY_LOOP, "empty"), 0.0)
    lines = [
        "| case | native (ns) | pure (ns) | floor (ns) | native - floor (ns) | native/pure "
        "| target | met |",
        "|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    floors = []
    for label, target in targets.items():
        native, pure, floor = (medians.get((label, variant))
                               for variant in ("native", "pure", "floor"))
        if None in (native, pure, floor):
            lines.append(f"| `{label}` | incomplete | | | | | <= {target:.3f} | |")
            continue
        native, pure, floor = native - empty, pure - empty, floor - empty
        floors.append(floor)
        ratio = native / pure
        lines.append(
            f"| `{label}` | {native * 1e9:.1f} | {pure * 1e9:.1f} | {floor * 1e9:.1f} "
            f"| {(native - floor) * 1e9:.1f} | {ratio:.3f} | <= {target:.3f} "
            f"| {'yes' if ratio <= target else '**no**'} |"
        )
    if floors:
        lines.append(f"| floor: `call_floor.constant` called as each case | | "
                     f"| {min(floors) * 1e9:.1f}-{max(floors) * 1e9:.1f} | | | | |")
    lines += ["", f"Times are net of the loop: an empty loop body took {empty * 1e9:.1f} ns."]
    return lines


def growth_table(medians, targets):
    """The growth cases in time, against the targets that time can judge; the
    others (instructions per character, an absolute count) show the time only."""
    empty = medians.get((EMPTY_LOOP, "empty"), 0.0)
    natives = {label: medians[(label, "native")] - empty
               for label in targets if (label, "native") in medians}
    lines = ["| case | native (ns) | pure (ns) | measured | reference | target | met |",
             "|---|---:|---:|---:|---|---:|---|"]
    for case in GROWTH_CASES:
        if case.label == FIRST_CALL_CASE:
            process, alone = medians.get((case.label, "process")), medians.get(
                ("import realm_lookup", "native"))
            if process is not None and alone is not None:
                lines.append(f"| `{case.label}` | {(process - alone) * 1e9:.0f} | not timed "
                             f"| | process less `import realm_lookup` | | in instructions |")
            continue
        if (case.label, "native") not in medians:
            lines.append(f"| `{case.label}` | not timed | | | | | in instructions |")
            continue
        native = natives[case.label] = medians[(case.label, "native")] - empty
        pure = medians.get((case.label, "pure"))
        pure = None if pure is None else pure - empty
        pure_shown = "not timed" if pure is None else f"{pure * 1e9:.1f}"
        if case.target.instructions_only or (pure is None and not hasattr(case.target, "label")):
            lines.append(f"| `{case.label}` | {native * 1e9:.1f} | {pure_shown} | | | "
                         f"| in instructions |")
            continue
        measured, reference, target, met = case.target.judge(
            native, pure, natives, case.url, lambda seconds: f"{seconds * 1e9:.1f} ns")
        lines.append(f"| `{case.label}` | {native * 1e9:.1f} | {pure_shown} | {measured} "
                     f"| {reference} | {target} | {'yes' if met else '**no**'} |")
    return lines


def import_table(medians):
    startup = medians.get(("interpreter startup", "startup"))
    dependencies = medians.get(("import re, urllib.parse", "dependencies"))
    if startup is None or dependencies is None:
        return []
    lines = [
        f"Fresh interpreter: startup alone {startup * 1e3:.2f} ms, "
        f"with `import re, urllib.parse` {dependencies * 1e3:.2f} ms.",
        "",
        "| import | process (ms) | minus startup (ms) | minus startup and re, urllib.parse (ms) |",
        "|---|---:|---:|---:|",
    ]
    for label, imports_dependencies in IMPORT_ROWS:
        found = [value for (name, _), value in medians.items() if name == label]
        if not found:
            continue
        total = found[0]
        own = f"{(total - dependencies) * 1e3:.2f}" if imports_dependencies else "n/a"
        lines.append(f"| `{label}` | {total * 1e3:.2f} | {(total - startup) * 1e3:.2f} | {own} |")
    return lines


def main():
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_RESULTS
    medians, targets, builds = load(path)
    builds.discard(None)
    if len(builds) > 1:
        print(f"WARNING: the results mix {len(builds)} native builds ({', '.join(sorted(builds))});"
              " rerun the benchmark", file=sys.stderr)
    growth = growth_table(medians, targets) if any(
        (case.label, "native") in medians for case in GROWTH_CASES) else []
    for line in call_table(medians, targets) + [""] + import_table(medians) + (
            ["", "Growth, in time (targets in instructions: bench/instructions.py)", ""]
            + growth if growth else []):
        print(line)


if __name__ == "__main__":
    main()
