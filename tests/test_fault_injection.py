"""Allocation failures at every point of a first import.

The host's allocation hooks make allocations fail from a chosen one on; the
sweep moves that point forward through the create and exec steps until an
attempt gets through.  Every failure must surface as MemoryError, and the
import afterwards must give a complete module.

Two kinds of failure are swept: from the chosen allocation on ("persistent":
nothing can be allocated any more, so no traceback entry can be made either)
and of the chosen allocation alone ("single": the failure path itself can
allocate, so failing statements show their traceback entries).  An attempt
that gets through leaves the module stored for the life of the process, so a
single-failure sweep goes on in a new process after each success.
"""

import functools
import json
import re

import pytest

from conftest import MODULES, run_python

SWEEP = r"""
import _imp, _testcapi, importlib, importlib.util, json, sys
# The statements' own imports are done here, before the sweep: importlib's
# Python code is not what is under test, and under exhausted memory it can
# spin in its exception handling.
import re, urllib.parse

qualified_name, source_path, mode, begin, end = sys.argv[1:6]
bound_names = json.loads(sys.argv[6])
begin, end = int(begin), int(end)

spec = importlib.util.find_spec(qualified_name)
set_nomemory = _testcapi.set_nomemory
remove_mem_hooks = _testcapi.remove_mem_hooks
create_dynamic = _imp.create_dynamic
exec_dynamic = _imp.exec_dynamic

def attempt(start, stop):
    # Nothing between the hooks but the two steps; locals need no allocation.
    module = None
    set_nomemory(start, stop)
    try:
        module = create_dynamic(spec)
        exec_dynamic(module)
    except BaseException as error:
        remove_mem_hooks()
        return error, module
    remove_mem_hooks()
    return None, module

def our_entries(error):
    ours = []
    traceback = error.__traceback__
    while traceback is not None:
        code = traceback.tb_frame.f_code
        if code.co_filename == source_path:
            ours.append([code.co_name, traceback.tb_lineno])
        traceback = traceback.tb_next
    return ours

# One line per attempt, so that what was seen survives a crash.
succeeded_at = None
for start in range(begin, end):
    print(json.dumps({"trying": start}), flush=True)
    error, module = attempt(start, 0 if mode == "persistent" else start + 1)
    # The exec step enters the module in the module table; start each attempt afresh.
    sys.modules.pop(qualified_name, None)
    if error is None:
        succeeded_at = start
        break
    # What the half-executed module holds tells which statement failed.
    bound = [] if module is None else [name for name in vars(module) if name in bound_names]
    print(json.dumps({"failure": [start, type(error).__name__, str(error), our_entries(error),
                                  bound]}), flush=True)

result = {"succeeded_at": succeeded_at}
if succeeded_at is not None:
    imported = importlib.import_module(qualified_name)
    result["same_module"] = imported is module
    result["bound"] = [name for name in vars(imported) if name in bound_names]
    # Binding errors of the functions, after whatever entries the failed
    # attempts of this process made.
    result["later_entries"] = {}
    for name, args in (("get_iam_url_from_qx_url", ()), ("get_iam_url", (1, 2, 3))):
        if hasattr(imported, name):
            try:
                getattr(imported, name)(*args)
            except TypeError as error:
                result["later_entries"][name] = our_entries(error)
print(json.dumps(result))
"""

# Lines that an entry of the exec step may name: 1 for its own steps and the
# statements that report it, else the failing statement's line.
ENTRY_LINES = {
    "realm_lookup": {1, 14, 15, 19, 20, 27, 29, 55, 107},
    "score_texts": {1, *range(8, 17), 18, *range(20, 26)},
}
# The lines a failure may report, by the number of the module's names that
# the half-executed module holds: the statement after them is the one that failed.
SCORE_TEXTS_STATEMENT_LINES = [*range(8, 17), 18, *range(20, 26)]
LINES_BY_BOUND = {
    "realm_lookup": [{1, 14}, {15}, {19, 20}, {27, 29}, {55}, {107}, {1}],
    "score_texts": [{1, 8}, *({line} for line in SCORE_TEXTS_STATEMENT_LINES[1:]), {1}],
}
# Statement lines proper: seeing one proves the failure path reports lines.
STATEMENT_LINES = {
    "realm_lookup": {14, 15, 19, 20, 27, 29, 55, 107},
    "score_texts": {*range(8, 17), 18, *range(20, 26)},
}
# The host's own from-import consults urllib.parse's module-level __getattr__,
# a Python function; under a failed allocation the host's eval loop can leave
# it returning NULL without an exception, which the host reports like this.
HOST_SYSTEM_ERROR = re.compile(
    r"<function __getattr__ at 0x[0-9a-f]+> returned NULL without setting an exception"
)
PERSISTENT_LIMIT = 2000
# Single failures are swept a little past the point where persistent ones stop.
SINGLE_MARGIN = 16


def facts_named(short_name):
    return next(facts for facts in MODULES if facts.short_name == short_name)


@functools.cache
def sweep(short_name, mode, end):
    """Runs the sweep in as many fresh processes as it takes; returns the record."""
    facts = facts_named(short_name)
    record = {"failures": [], "successes": [], "crashes": [], "processes": 0}
    begin = 1
    while begin < end:
        completed = run_python(
            SWEEP,
            env={"PYTHONHASHSEED": "0"},  # the same allocations every run
            check=False,
            timeout=60,
            args=(
                facts.qualified_name,
                facts.source_path,
                mode,
                begin,
                end,
                json.dumps(list(facts.bound_names)),
            ),
        )
        record["processes"] += 1
        lines = [json.loads(line) for line in completed.stdout.splitlines() if line.startswith("{")]
        tried = [line["trying"] for line in lines if "trying" in line]
        record["failures"] += [line["failure"] for line in lines if "failure" in line]
        if completed.returncode != 0:
            crashed_at = tried[-1] if tried else begin
            record["crashes"].append(
                {"start": crashed_at, "returncode": completed.returncode,
                 "stderr": completed.stderr[-400:]}
            )
            begin = crashed_at + 1
            continue
        result = lines[-1]
        if result["succeeded_at"] is None:
            break
        record["successes"].append(result)
        if mode == "persistent":
            break
        begin = result["succeeded_at"] + 1
    return record


def persistent_end(short_name):
    successes = sweep(short_name, "persistent", PERSISTENT_LIMIT)["successes"]
    assert successes, "no attempt got through within the allocation limit"
    return successes[0]["succeeded_at"]


def summary(short_name, mode, record):
    by_type = {}
    lines = set()
    for start, error_type, message, ours, bound in record["failures"]:
        by_type[error_type] = by_type.get(error_type, 0) + 1
        lines.update(line for _, line in ours)
    crashes = [(crash["start"], crash["returncode"]) for crash in record["crashes"]]
    return (
        f"{short_name} {mode}: {len(record['failures'])} failed attempts {by_type}, "
        f"entry lines {sorted(lines)}, {len(record['successes'])} successes, "
        f"{record['processes']} processes, crashes {crashes}"
    )


def unexpected_failures(record):
    return [
        failure
        for failure in record["failures"]
        if failure[1] != "MemoryError"
        and not (failure[1] == "SystemError" and HOST_SYSTEM_ERROR.fullmatch(failure[2]))
    ]


@pytest.mark.parametrize("mode", ["persistent", "single"])
def test_every_allocation_failure_is_a_memory_error(module_facts, mode):
    short_name = module_facts.short_name
    end = PERSISTENT_LIMIT if mode == "persistent" else persistent_end(short_name) + SINGLE_MARGIN
    record = sweep(short_name, mode, end)
    print(summary(short_name, mode, record))

    crashed_at = [crash["start"] for crash in record["crashes"]]
    assert crashed_at == [], (
        f"the interpreter died at start values {crashed_at} (reproduce in a fresh process with "
        f"PYTHONHASHSEED=0: _testcapi.set_nomemory(start, "
        f"{'0' if mode == 'persistent' else 'start + 1'}), then _imp.create_dynamic(spec) and "
        f"_imp.exec_dynamic(module))"
    )
    assert record["failures"], "no allocation failure was reached"
    assert unexpected_failures(record) == []
    assert record["successes"]
    for success in record["successes"]:
        # The import afterwards gives the module the successful attempt stored, complete.
        assert success["same_module"]
        assert success["bound"] == list(module_facts.bound_names)


def test_failing_statements_report_their_lines(module_facts):
    short_name = module_facts.short_name
    record = sweep(short_name, "single", persistent_end(short_name) + SINGLE_MARGIN)
    print(summary(short_name, "single", record))

    entries = [ours for _, _, _, ours, _ in record["failures"]]
    # At most one entry of ours per failure, always the exec step's.
    assert [ours for ours in entries if len(ours) > 1] == []
    found = [entry for ours in entries for entry in ours]
    assert {name for name, _ in found} <= {module_facts.init_name}
    lines = {line for _, line in found}
    assert lines <= ENTRY_LINES[short_name]
    assert lines & STATEMENT_LINES[short_name], f"no statement line among {sorted(lines)}"
    # Each failing statement reports its own line.
    names = list(module_facts.bound_names)
    misreported = [
        (start, bound, ours)
        for start, _, _, ours, bound in record["failures"]
        if bound != names[:len(bound)]
        or any(line not in LINES_BY_BOUND[short_name][len(bound)] for _, line in ours)
    ]
    assert misreported == []


def test_failed_imports_leave_later_entries_named_after_their_functions():
    # Statements 5 and 6 report the definition lines of the two functions,
    # which are also the lines of the functions' own binding errors.
    facts = facts_named("realm_lookup")
    record = sweep("realm_lookup", "single", persistent_end("realm_lookup") + SINGLE_MARGIN)
    lines = {line for *_, ours, _ in record["failures"] for _, line in ours}
    assert {55, 107} <= lines
    expected = {
        name: [[f"{facts.qualified_name}.{name}", line]]
        for name, line in (("get_iam_url_from_qx_url", 55), ("get_iam_url", 107))
    }
    assert record["successes"]
    for success in record["successes"]:
        assert success["later_entries"] == expected
