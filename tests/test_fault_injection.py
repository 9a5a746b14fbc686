"""Allocation failures at every point of a first import.

The host's allocation hooks make allocations fail from a chosen one on; the
sweep moves that point forward through the create and exec steps until an
attempt gets through.  Every failure must surface as MemoryError, with an
entry at the line of the statement that failed, and the import afterwards
must give a complete module.  Which step a failure hits is told by what the
half-executed module holds, not by its number: each host allocates in its own
order, and serves some allocations from free lists of its own.

Two kinds of failure are swept: from the chosen allocation on ("persistent":
nothing can be allocated any more, so no traceback entry can be made either)
and of the chosen allocation alone ("single": the failure path itself can
allocate, so failing statements show their traceback entries).  An attempt
that gets through leaves the module stored for the life of the process, so a
single-failure sweep goes on in a new process after each success.
"""

import functools
import json
import os
import shutil

import pytest

from support import sweep_harness as harness
from support.facts import (DEFINITION_LINES, IAM_URLS_FIRST_KEY_LINE, IAM_URLS_LINE, MODULE_LINE,
                           PATTERNS_FIRST_KEY_LINE, PATTERNS_LINE, RE_IMPORT_LINE,
                           REALM_LOOKUP_STATEMENT_LINES, SCORE_TEXTS_STORE_LINES,
                           URLPARSE_IMPORT_LINE, entry_name, facts_named)
from support.hosts import host_loses_exceptions, requires_testcapi
from support.processes import build_c_helper, child_program, run_python

pytestmark = requires_testcapi

IMPORT_SWEEP = child_program("fault_injection_sweep")

# Lines that an entry of the exec step may name: the module's own for its
# steps and the statements that report it, else the failing statement's line.
SCORE_TEXTS_STATEMENT_LINES = list(SCORE_TEXTS_STORE_LINES.values())
# Statement lines proper: seeing one proves the failure path reports lines.
STATEMENT_LINES = {
    "realm_lookup": set(REALM_LOOKUP_STATEMENT_LINES),
    "score_texts": set(SCORE_TEXTS_STATEMENT_LINES),
}
IMPORT_ENTRY_LINES = {name: {MODULE_LINE, *lines} for name, lines in STATEMENT_LINES.items()}
# The lines a failure may report, by the number of the module's names that
# the half-executed module holds (the statement after them is the one that
# failed): with none, the exec step's own steps or the first statement; else
# the failed statement's, its value's line or its binding's.
STEP_LINES = {
    "realm_lookup": [[MODULE_LINE, URLPARSE_IMPORT_LINE], [RE_IMPORT_LINE],
                     [IAM_URLS_FIRST_KEY_LINE, IAM_URLS_LINE],
                     [PATTERNS_FIRST_KEY_LINE, PATTERNS_LINE],
                     *([line] for line in DEFINITION_LINES.values()), [MODULE_LINE]],
    "score_texts": [[MODULE_LINE, SCORE_TEXTS_STATEMENT_LINES[0]],
                    *([line] for line in SCORE_TEXTS_STATEMENT_LINES[1:]), [MODULE_LINE]],
}
# The host's own from-import consults urllib.parse's module-level __getattr__,
# a Python function, the only one whose lost exception the host can report here.
IMPORT_PYTHON_FUNCTIONS = {"__getattr__"}


@functools.cache
def type_creation_probe(directory):
    """The preloadable probe that marks what the host's type creation did."""
    return build_c_helper("type_creation_probe.c",
                          os.path.join(directory, "libtype_creation_probe.so"),
                          "the type-creation probe this host needs", libraries=["-ldl"])


def host_fault_attempts(notes_path):
    """Start values whose failed allocation fell inside the host's type creation."""
    if not os.path.exists(notes_path):
        return set()
    with open(notes_path) as notes:
        lines = notes.read().splitlines()
    os.remove(notes_path)
    faulty = set()
    start = None
    for line in lines:
        if line.startswith("trying "):
            start = int(line.split()[1])
        elif line == "failed inside type creation":
            faulty.add(start)
    return faulty


def redirect_sanitizer_reports(env, directory):
    """Sends a sanitizer build's reports (scripts/test-sanitized) to `directory`.

    Returns a function that, after each process, deletes the reports there
    (drop=True) or moves them on to where they were meant to go.
    """
    own = os.path.join(directory, "sanitizer-reports")
    os.makedirs(own, exist_ok=True)
    meant = {}
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        options = os.environ.get(variable, "").split(":")
        for index, option in enumerate(options):
            if option.startswith("log_path="):
                prefix = option[len("log_path="):]
                meant[os.path.basename(prefix)] = os.path.dirname(prefix)
                options[index] = "log_path=" + os.path.join(own, os.path.basename(prefix))
                env[variable] = ":".join(options)

    def settle(drop):
        for report in os.listdir(own):
            path = os.path.join(own, report)
            if drop:
                os.remove(path)
            else:
                destination = meant[report.rsplit(".", 1)[0]]
                shutil.move(path, os.path.join(destination, report))

    return settle


@functools.cache
def import_sweep(short_name, mode, end, probe_directory=None):
    """Runs the sweep in as many fresh processes as it takes; returns the record.

    With `probe_directory` (hosts with the dict fault only) each process runs
    with the type-creation probe, and the record's "host_faults" lists the
    start values whose failed allocation fell inside the host's type creation,
    where the fault lives.
    """
    facts = facts_named(short_name)
    record = {"failures": [], "successes": [], "crashes": [], "processes": 0, "host_faults": set()}
    env = dict(harness.SWEEP_ENV)
    notes_path = None
    if probe_directory is not None:
        notes_path = os.path.join(probe_directory, f"notes-{short_name}-{mode}")
        inherited = os.environ.get("LD_PRELOAD", "")
        env["LD_PRELOAD"] = " ".join(filter(None, [inherited, type_creation_probe(probe_directory)]))
        env["TYPE_CREATION_PROBE"] = notes_path
        sanitizer_reports = redirect_sanitizer_reports(env, probe_directory)
    begin = 1
    while begin < end:
        completed = run_python(
            IMPORT_SWEEP,
            env=env,
            check=False,
            timeout=60,
            arguments={
                "qualified_name": facts.qualified_name,
                "mode": mode,
                "begin": begin,
                "end": end,
                "bound_names": json.dumps(list(facts.bound_names)),
            },
        )
        record["processes"] += 1
        lines = [json.loads(line) for line in completed.stdout.splitlines() if line.startswith("{")]
        tried = [line["trying"] for line in lines if "trying" in line]
        record["failures"] += [line["failure"] for line in lines if "failure" in line]
        faulty = set()
        if notes_path is not None:
            faulty = host_fault_attempts(notes_path)
            record["host_faults"] |= faulty
        if notes_path is not None:
            # Reports of the host's crash are dropped; any other is passed on.
            sanitizer_reports(drop=completed.returncode != 0 and bool(faulty))
        if completed.returncode != 0:
            crashed_at = tried[-1] if tried else begin
            record["crashes"].append(
                {"start": crashed_at, "returncode": completed.returncode,
                 # The junk entry outlives its attempt: a crash later in a
                 # process whose failure hit the host's type creation is its too.
                 "host_fault": bool(faulty),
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


def probe_directory(tmp_path_factory):
    """Where the type-creation probe goes on a host with the dict fault; else None."""
    if not harness.HOST_DICT_FAULT:
        return None
    directory = tmp_path_factory.getbasetemp() / "type-creation-probe"
    directory.mkdir(exist_ok=True)
    return str(directory)


def run_sweep(tmp_path_factory, short_name, mode, end):
    """import_sweep(), with the type-creation probe where the host has the dict fault."""
    return import_sweep(short_name, mode, end, probe_directory(tmp_path_factory))


def persistent_end(tmp_path_factory, short_name):
    record = run_sweep(tmp_path_factory, short_name, "persistent", harness.PERSISTENT_LIMIT)
    successes = record["successes"]
    assert successes, "no attempt got through within the allocation limit"
    return successes[0]["succeeded_at"]


def single_sweep(tmp_path_factory, short_name):
    end = harness.single_end(persistent_end(tmp_path_factory, short_name))
    return run_sweep(tmp_path_factory, short_name, "single", end)


def import_sweep_summary(short_name, mode, record):
    by_type = {}
    lines = set()
    for start, error_type, message, ours, bound in record["failures"]:
        by_type[error_type] = by_type.get(error_type, 0) + 1
        lines.update(line for _, line in ours)
    crashes = [(crash["start"], crash["returncode"]) for crash in record["crashes"]]
    return harness.summary(mode, short_name, len(record["failures"]), by_type, crashes,
                           entry_lines=sorted(lines), successes=len(record["successes"]),
                           processes=record["processes"],
                           host_dict_faults_at=sorted(record["host_faults"]))


def unexpected_failures(record):
    return [
        failure
        for failure in record["failures"]
        if failure[1] != "MemoryError"
        and not harness.host_lost_exception(failure[1], failure[2], host_loses_exceptions(),
                                            IMPORT_PYTHON_FUNCTIONS)
        and failure[0] not in record["host_faults"]
    ]


@pytest.mark.parametrize("mode", harness.MODES)
def test_every_allocation_failure_is_a_memory_error(module_facts, mode, tmp_path_factory):
    short_name = module_facts.short_name
    end = (harness.PERSISTENT_LIMIT if mode == "persistent"
           else harness.single_end(persistent_end(tmp_path_factory, short_name)))
    record = run_sweep(tmp_path_factory, short_name, mode, end)
    print(import_sweep_summary(short_name, mode, record))

    crashed_at = [crash["start"] for crash in record["crashes"] if not crash["host_fault"]]
    steps = "_imp.create_dynamic(spec), then _imp.exec_dynamic(module)"
    assert crashed_at == [], (
        f"the interpreter died at start values {crashed_at} ({harness.reproduction(mode, steps)})")
    assert record["failures"], "no allocation failure was reached"
    assert unexpected_failures(record) == []
    assert record["successes"]
    for success in record["successes"]:
        # The import afterwards gives the module the successful attempt stored, complete.
        assert success["same_module"]
        assert success["bound"] == list(module_facts.bound_names)


def test_failing_statements_report_their_lines(module_facts, tmp_path_factory):
    short_name = module_facts.short_name
    record = single_sweep(tmp_path_factory, short_name)
    print(import_sweep_summary(short_name, "single", record))

    failures = [failure for failure in record["failures"] if failure[0] not in record["host_faults"]]
    found = [entry for *_, ours, _ in failures for entry in ours]
    assert {name for name, _ in found} <= {module_facts.init_name}
    lines = {line for _, line in found}
    assert lines <= IMPORT_ENTRY_LINES[short_name]
    assert lines & STATEMENT_LINES[short_name], f"no statement line among {sorted(lines)}"
    # Each failure reports the line of the step that failed, told by what the
    # module holds: none when the create step failed (there is no module
    # yet), at most one before the first statement bound its name (the exec
    # step's first steps make no entry), exactly one once statements ran.
    names = list(module_facts.bound_names)
    misreported = []
    for start, _, _, ours, bound in failures:
        if bound is None:
            fits = ours == []
        else:
            step_lines = STEP_LINES[short_name][len(bound)]
            entry_counts = {1} if bound else {0, 1}
            fits = (bound == names[:len(bound)] and len(ours) in entry_counts
                    and all(line in step_lines for _, line in ours))
        if not fits:
            misreported.append((start, bound, ours))
    assert misreported == []


def test_failed_imports_leave_later_entries_named_after_their_functions(tmp_path_factory):
    # Statements 5 and 6 report the definition lines of the two functions,
    # which are also the lines of the functions' own binding errors.  Which of
    # them a single failure reaches depends on where the host allocates, but
    # one at least must have failed before a later import got through.
    record = single_sweep(tmp_path_factory, "realm_lookup")
    lines = {line for *_, ours, _ in record["failures"] for _, line in ours}
    assert set(DEFINITION_LINES.values()) & lines
    expected = {name: [[entry_name(name), line]] for name, line in DEFINITION_LINES.items()}
    assert record["successes"]
    for success in record["successes"]:
        assert success["later_entries"] == expected


HOST_DICT_FAULT_REPRODUCTION = child_program("fault_injection_host_dict_fault_reproduction")


def test_host_dict_fault_is_present_exactly_where_it_is_allowed():
    # Plain Python, no module of ours: a failed resize in setdefault.
    completed = run_python(HOST_DICT_FAULT_REPRODUCTION, check=False)
    outcome = json.loads(completed.stdout.splitlines()[0])
    if harness.HOST_DICT_FAULT:
        assert outcome["error"] == [
            "SystemError",
            "<method 'setdefault' of 'dict' objects> returned a result with an exception set",
        ]
        # It counts the entry that it never stored.
        assert (outcome["length"], outcome["stored"]) == (6, False)
    else:
        assert outcome == {"error": ["MemoryError", ""], "length": 5, "stored": False}
