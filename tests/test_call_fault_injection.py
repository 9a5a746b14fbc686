"""Allocation failures at every point of a call of the realm_lookup functions.

For each call path the host's allocation hooks make allocations fail from a
chosen one on ("persistent") or only the chosen one ("single", so that failure
paths which allocate, such as traceback entries and exception objects, run
too).  The chosen allocation moves forward until a persistent attempt gets
through untouched; single failures are swept to that point and a little past
it.  Every attempt must give the right result, a MemoryError, or the very
exception the path raises anyway, and the next call with allocation restored
must behave exactly as without the hooks.

Each path runs in a fork of one child interpreter per group and mode: the fork
prepares the path (which may change the module's namespace), warms it up, and
then forks once per attempt, so no attempt sees another's leftovers.
"""

import functools
import json

import pytest

import sweep_harness as harness
from call_paths import ENTRY_LINES, ERROR_PATHS, GET_ENTRY, SUCCESS_PATHS
from conftest import requires_testcapi, run_python
from facts import REALM_LOOKUP, URL_DECIDES_LINE

pytestmark = requires_testcapi

GROUPS = {"success": SUCCESS_PATHS, "error": ERROR_PATHS}
# Exit status of an attempt whose call met no allocation failure.
PASSED_THROUGH = 3
# Seconds an attempt may take; one takes milliseconds.
ATTEMPT_TIMEOUT = 20

SWEEP = r"""
import faulthandler, gc, importlib, json, os, sys
import _testcapi
import call_paths
import sweep_harness
from facts import REALM_LOOKUP

config = json.loads(sys.argv[1])
persistent = config["mode"] == "persistent"
module = importlib.import_module(REALM_LOOKUP)
set_nomemory = _testcapi.set_nomemory
remove_mem_hooks = _testcapi.remove_mem_hooks
describe = call_paths.describe

def emit(record):
    # One write per line: what was seen survives a crash of a later attempt.
    os.write(1, (json.dumps(record) + "\n").encode())

def hooked(call, start):
    # Nothing between the hooks but the call; locals need no allocation.
    set_nomemory(start, 0 if persistent else start + 1)
    try:
        value = call()
    except BaseException as error:
        remove_mem_hooks()
        return "raised", error
    remove_mem_hooks()
    return "result", value

def attempt(name, call, reference, start):
    seen = describe(module, *hooked(call, start))
    again = describe(module, *call_paths.outcome_of(call))
    emit({"path": name, "start": start, "seen": seen, "again": again})
    return seen == reference

def sweep(name, end):
    path = call_paths.PATHS_BY_NAME[name]
    call = path.prepare(module)
    call_paths.outcome_of(call)  # fills the host's lazy caches, e.g. re's
    reference = describe(module, *call_paths.outcome_of(call))
    emit({"path": name, "reference": reference,
          "expected": call_paths.expected_account(module, path.expected)})
    gc.collect()
    gc.disable()  # a collection in the middle of an attempt would shift the count
    for start in range(end):
        status = sweep_harness.forked(
            lambda: PASSED_THROUGH if attempt(name, call, reference, start) else 0,
            config["attempt_timeout"])
        if status == PASSED_THROUGH and persistent:
            emit({"path": name, "end": start})
            return
        if status not in (0, PASSED_THROUGH):
            emit({"path": name, "start": start, "crash": "hung" if status is None else status})
    if persistent:
        emit({"path": name, "end": None})

PASSED_THROUGH = config["passed_through"]
# A crashed or hung attempt shows where it was (the stack goes to stderr).
faulthandler.enable()
for name, end in config["ends"].items():
    status = sweep_harness.forked(lambda: sweep(name, end))
    if status != 0:
        emit({"path": name, "start": None, "crash": status})
"""


@functools.cache
def sweep(group, mode):
    """Runs one group of paths in one mode; returns {path: record}."""
    if mode == "persistent":
        ends = {name: harness.PERSISTENT_LIMIT for name in GROUPS[group]}
    else:
        ends = {name: harness.single_end(record["end"])
                for name, record in sweep(group, "persistent").items()
                if record["end"] is not None}
    config = {"mode": mode, "ends": ends, "passed_through": PASSED_THROUGH,
              "attempt_timeout": ATTEMPT_TIMEOUT}
    completed = run_python(
        SWEEP,
        env=harness.SWEEP_ENV,
        args=(json.dumps(config),),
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
            line not in ENTRY_LINES.get(name, ()) for name, line in entries):
        return False
    return len(entries) < 2 or entries[0] == [GET_ENTRY, URL_DECIDES_LINE]


def kind_of(seen, reference):
    """How an attempt ended: unchanged, memory, own error, host; None if wrong."""
    if seen == reference:
        return "unchanged"
    error = seen.get("error")
    if error == "MemoryError":
        return "memory" if entries_fit(seen["entries"]) else None
    if harness.host_lost_exception(error, seen["message"]):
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


def sweep_summary(name, mode, record):
    counts = {}
    for item in record["attempts"]:
        kind = kind_of(item["seen"], record["reference"]) or "wrong"
        counts[kind] = counts.get(kind, 0) + 1
    end = {"end": record["end"]} if mode == "persistent" else {}
    return harness.summary(mode, name, len(record["attempts"]), counts, record["crashes"], **end)


@pytest.mark.parametrize("mode", harness.MODES)
@pytest.mark.parametrize("group", list(GROUPS))
def test_every_allocation_failure_during_a_call_is_survived(group, mode):
    records = sweep(group, mode)
    for name, record in records.items():
        print(sweep_summary(name, mode, record))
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
        for record in sweep(group, "single").values()
        for item in record["attempts"]
        if item["seen"].get("error") == "MemoryError"
        for entry in item["seen"]["entries"]
    }
    print(sorted(lines))
    assert {name for name, _ in lines} == set(ENTRY_LINES), sorted(lines)
    assert all(entries_fit([list(entry)]) for entry in lines)


# First uses of lazily made values, swept in forks of a process that has made
# none of them: the docstring and name strings of a function object, the
# first code object the traceback cache stores (with linecache loaded, so
# that the entry offers its listing), and the type's module and docstring.
FIRST_USES = r"""
import functools, gc, importlib, json, linecache, os, sys
import _testcapi
from facts import docstring_key, entry_codes
from sweep_harness import forked
qualified_name, use, end = sys.argv[1], sys.argv[2], int(sys.argv[3])
module = importlib.import_module(qualified_name)
function = module.get_iam_url
kind = type(function)
docstring = module.__test__[docstring_key("get_iam_url")]
set_nomemory = _testcapi.set_nomemory
remove_mem_hooks = _testcapi.remove_mem_hooks

def same_objects(first, second):
    # Code objects compare equal by value; the cache is about identity.
    return len(first) == len(second) and all(a is b for a, b in zip(first, second))

def binding_error():
    try:
        function(1, 2, 3)
    except TypeError as error:
        return error

# C callables only: an interpreted frame between the hooks and our code would
# need a frame object for its traceback entry, which the host can lose the
# exception over.
uses = {
    "doc": functools.partial(getattr, function, "__doc__"),
    "name": functools.partial(getattr, function, "__name__"),
    "entry": functools.partial(function, 1, 2, 3),
    "type module": functools.partial(getattr, kind, "__module__"),
    "type doc": functools.partial(getattr, kind, "__doc__"),
}
use_it = uses[use]

def hooked(start):
    sys._getframe()  # this frame's object exists before the hooks
    set_nomemory(start, start + 1)
    try:
        value = use_it()
    except MemoryError:
        remove_mem_hooks()
        return "memory", None
    except TypeError as error:
        remove_mem_hooks()
        return "raised", error
    remove_mem_hooks()
    return "done", value

def outcome_of(start):
    outcome, value = hooked(start)
    if use == "doc":
        sound = function.__doc__ == docstring and value in (None, docstring)
    elif use == "name":
        sound = function.__name__ == "get_iam_url" and value in (None, "get_iam_url")
    elif use == "type module":
        sound = kind.__module__ == qualified_name and value in (None, qualified_name)
    elif use == "type doc":
        sound = kind.__doc__ is None and value is None
    else:
        sound = outcome != "done"
        if outcome == "raised":
            codes = entry_codes(value.__traceback__)
            # Not cached when the code object differs from the next entry's;
            # once one is cached, later entries share it.
            later = entry_codes(binding_error().__traceback__)
            outcome = "cached" if same_objects(codes, later) else "uncached"
            sound = len(codes) == 1 and same_objects(later, entry_codes(binding_error().__traceback__))
    return [start, outcome, sound]

gc.collect()
gc.disable()  # a collection in the middle of an attempt is not what is swept
def report(start):
    os.write(1, (json.dumps(outcome_of(start)) + "\n").encode())

for start in range(end):
    assert forked(lambda: report(start)) == 0
"""


@pytest.mark.parametrize("use, kinds", [("doc", {"done", "memory"}), ("name", {"done", "memory"}),
                                        ("entry", {"cached", "uncached"}),
                                        ("type module", {"done", "memory"}),
                                        ("type doc", {"done", "memory"})])
def test_allocation_failures_in_first_uses(use, kinds):
    completed = run_python(FIRST_USES, args=(REALM_LOOKUP, use, 40), env=harness.SWEEP_ENV)
    attempts = [json.loads(line) for line in completed.stdout.splitlines()]
    assert len(attempts) == 40
    # Every failure is survived, and what comes after is as without it.
    assert [attempt for attempt in attempts if not attempt[2]] == []
    assert kinds <= {outcome for _, outcome, _ in attempts}
    # Nothing is swallowed into an "Exception ignored" report either.
    assert completed.stderr == ""
