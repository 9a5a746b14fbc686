"""Allocation failures at every point of a call of the realm_lookup functions.

For each call path the host's allocation hooks make allocations fail from a
chosen one on ("persistent") or only the chosen one ("single", so that failure
paths which allocate, such as traceback entries and exception objects, run
too).  The chosen allocation moves forward until a persistent attempt gets
through untouched; single failures are swept to that point and a little past
it.  Every attempt must give the right result, a MemoryError, or the very
exception the path raises anyway (or, on a host whose eval loop loses
exceptions in plain Python as well, the SystemError it reports then), and the
next call with allocation restored must behave exactly as without the hooks.

Each path runs in a fork of one child interpreter per group and mode: the fork
prepares the path (which may change the module's namespace), warms it up, and
then forks once per attempt, so no attempt sees another's leftovers.
"""

import functools
import json

import pytest

from support import sweep_harness as harness
from support.call_paths import ERROR_PATHS, FUNCTION_ENTRY_LINES, GET_ENTRY, SUCCESS_PATHS
from support.facts import REALM_LOOKUP, URL_DECIDES_LINE
from support.hosts import host_loses_exceptions, requires_testcapi
from support.processes import child_program, run_python

pytestmark = requires_testcapi

GROUPS = {"success": SUCCESS_PATHS, "error": ERROR_PATHS}
# Exit status of an attempt whose call met no allocation failure.
PASSED_THROUGH = 3
# Seconds an attempt may take; one takes milliseconds.
ATTEMPT_TIMEOUT = 20

CALL_SWEEP = child_program("call_fault_injection_sweep")


@functools.cache
def call_sweep(group, mode):
    """Runs one group of paths in one mode; returns {path: record}."""
    if mode == "persistent":
        ends = {name: harness.PERSISTENT_LIMIT for name in GROUPS[group]}
    else:
        ends = {name: harness.single_end(record["end"])
                for name, record in call_sweep(group, "persistent").items()
                if record["end"] is not None}
    config = {"mode": mode, "ends": ends, "passed_through": PASSED_THROUGH,
              "attempt_timeout": ATTEMPT_TIMEOUT}
    completed = run_python(
        CALL_SWEEP,
        env=harness.SWEEP_ENV,
        arguments={"config": json.dumps(config)},
        timeout=600,
    )
    # Where a crashed or hung attempt was is in stderr, from faulthandler.
    records = {name: {"attempts": [], "crashes": [], "end": None, "reference": None,
                      "stderr": completed.stderr[-2000:]}
               for name in ends}
    for line in completed.stdout.splitlines():
        item = json.loads(line)
        record = records[item["path"]]
        if "crash" in item:
            record["crashes"].append((item["start"], item["crash"]))
        elif "reference" in item:
            record["reference"], record["expected"] = item["reference"], item["expected"]
        elif "end" in item:
            record["end"] = item["end"]
        else:
            record["attempts"].append(item)
    return records


def is_subsequence(part, whole):
    rest = iter(whole)
    return all(any(entry == candidate for candidate in rest) for entry in part)


def entries_fit(entries):
    """The module's entries of an escaped failure: the functions' own lines, at
    most one entry each, and get_iam_url outside only where it calls through."""
    names = [name for name, _ in entries]
    if len(set(names)) != len(names) or any(
            line not in FUNCTION_ENTRY_LINES.get(name, ()) for name, line in entries):
        return False
    return len(entries) < 2 or entries[0] == [GET_ENTRY, URL_DECIDES_LINE]


def kind_of(seen, reference):
    """How an attempt ended: unchanged, memory, own error, host; None if wrong."""
    if seen == reference:
        return "unchanged"
    error = seen.get("error")
    if error == "MemoryError":
        return "memory" if entries_fit(seen["entries"]) else None
    if harness.host_lost_exception(error, seen["message"], host_loses_exceptions()):
        return "host" if entries_fit(seen["entries"]) else None
    if "error" in reference and (error, seen["message"]) == (
            reference["error"], reference["message"]):
        # The path's own exception, with entries lost to the failure at most.
        return "own error" if is_subsequence(seen["entries"], reference["entries"]) else None
    return None


def problems_of(record):
    """What went wrong in one path's attempts, as printable items."""
    reference = record["reference"]
    problems = [f"hang at {start}" if status == "hung" else f"crash at {start}: status {status}"
                for start, status in record["crashes"]]
    if problems:
        problems.append(record["stderr"])
    for item in record["attempts"]:
        start = item["start"]
        if kind_of(item["seen"], reference) is None:
            problems.append(f"at {start} got {item['seen']}")
        if item["again"] != reference:
            problems.append(f"at {start} the next call gave {item['again']}")
    return problems


def call_sweep_summary(name, mode, record):
    counts = {}
    for item in record["attempts"]:
        kind = kind_of(item["seen"], record["reference"]) or "wrong"
        counts[kind] = counts.get(kind, 0) + 1
    end = {"end": record["end"]} if mode == "persistent" else {}
    return harness.summary(mode, name, len(record["attempts"]), counts, record["crashes"], **end)


@pytest.mark.parametrize("mode", harness.MODES)
@pytest.mark.parametrize("group", list(GROUPS))
def test_every_allocation_failure_during_a_call_is_survived(group, mode):
    records = call_sweep(group, mode)
    for name, record in records.items():
        print(call_sweep_summary(name, mode, record))
    problems = {}
    for name, record in records.items():
        if record["reference"] != record.get("expected"):
            problems[name] = [f"without failures gave {record['reference']}"]
        found = problems_of(record)
        if mode == "persistent" and record["end"] is None:
            found.append(f"still failing after {harness.PERSISTENT_LIMIT} allocations")
        if found:
            problems.setdefault(name, []).extend(found)
    assert set(records) == set(GROUPS[group])
    assert problems == {}, harness.reproduction(
        mode, "prepare the path, call it twice, then once more")


def test_failures_inside_the_functions_report_their_lines():
    # Single failures leave memory for the entries, so some must show.
    lines = {
        tuple(entry)
        for group in GROUPS
        for record in call_sweep(group, "single").values()
        for item in record["attempts"]
        if item["seen"].get("error") == "MemoryError"
        for entry in item["seen"]["entries"]
    }
    print(sorted(lines))
    assert {name for name, _ in lines} == set(FUNCTION_ENTRY_LINES), sorted(lines)
    assert all(entries_fit([list(entry)]) for entry in lines)


# First uses of lazily made values, swept in forks of a process that has made
# none of them: the docstring and name strings of a function object, the
# first code object the traceback cache stores (with linecache loaded, so
# that the entry offers its listing), and the type's module and docstring.
FIRST_USES = child_program("call_fault_injection_first_uses")


@pytest.mark.parametrize("use, kinds", [("doc", {"done", "memory"}), ("name", {"done", "memory"}),
                                        ("entry", {"cached", "uncached"}),
                                        ("type module", {"done", "memory"}),
                                        ("type doc", {"done", "memory"})])
def test_allocation_failures_in_first_uses(use, kinds):
    completed = run_python(FIRST_USES, arguments={"qualified_name": REALM_LOOKUP, "use": use, "end": 40},
                           env=harness.SWEEP_ENV)
    attempts = [json.loads(line) for line in completed.stdout.splitlines()]
    assert len(attempts) == 40
    # Every failure is survived, and what comes after is as without it.
    assert [attempt for attempt in attempts if not attempt[2]] == []
    assert kinds <= {outcome for _, outcome, _ in attempts}
    # Nothing is swallowed into an "Exception ignored" report either.
    assert completed.stderr == ""
