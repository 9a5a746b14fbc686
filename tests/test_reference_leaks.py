"""Calls and failed imports must not leak references or memory.

Like the host's own leak runner: each call path is repeated in rounds after a
warm-up, and what a round leaves behind is measured, as allocated blocks (an
allocating object leaked once per call shows as one block a call) and as the
reference counts of the objects a call touches (a leaked reference to a shared
object allocates nothing).  A round that happens to leave something, such as a
cache filling, is noise; growth in every round, or growth on the scale of the
round's length, is a leak.  Paths may change the module's namespace, so each
is measured in a fork of one child interpreter.
"""

import functools
import json

import pytest

from call_paths import PATHS
from conftest import run_python
from facts import REALM_LOOKUP

WARM_UP = 200
CALLS_PER_ROUND = 2000
# The first round is discarded, as the host's runner does with its warm-up runs.
ROUNDS = 4

MEASURE = r"""
import gc, importlib, json, os, sys, types
import call_paths
from facts import REALM_LOOKUP
from sweep_harness import forked

config = json.loads(sys.argv[1])
module = importlib.import_module(REALM_LOOKUP)

def emit(record):
    os.write(1, (json.dumps(record) + "\n").encode())

def touched(call, outcome):
    # What the call reads or returns: its arguments (the closure and constants
    # of the written-out call), the module's names and tables, the exception type.
    found = [*vars(module).values(), vars(module), outcome]
    for table in (vars(module).get("IAM_URLS"), vars(module).get("QUORVEX_URL_PATTERNS")):
        if isinstance(table, dict):
            found += [*table.keys(), *table.values()]
    for cell in call.__closure__ or ():
        found.append(cell.cell_contents)
        if isinstance(cell.cell_contents, dict):
            found += [*cell.cell_contents.keys(), *cell.cell_contents.values()]
    found += call.__code__.co_consts
    unique = {}
    for item in found:
        if item is not None and not isinstance(item, types.CodeType):
            unique.setdefault(id(item), item)
    return list(unique.values())

def run(call, count):
    for _ in range(count):
        try:
            call()
        except BaseException:
            pass  # dropped with its traceback and the frames that holds

def measure(name):
    call = call_paths.PATHS_BY_NAME[name].prepare(module)
    kind, outcome = call_paths.outcome_of(call)
    watched = touched(call, outcome if kind == "result" else type(outcome))
    del outcome
    labels = [f"{type(item).__name__} {item!r}"[:80] for item in watched]
    run(call, config["warm_up"])
    gc.collect()
    rounds = []
    for _ in range(config["rounds"]):
        before = [sys.getrefcount(item) for item in watched]
        blocks = sys.getallocatedblocks()
        run(call, config["calls"])
        gc.collect()
        blocks = sys.getallocatedblocks() - blocks
        after = [sys.getrefcount(item) for item in watched]
        changed = {labels[i]: after[i] - before[i]
                   for i in range(len(watched)) if after[i] != before[i]}
        rounds.append({"blocks": blocks, "refs": changed})
    emit({"path": name, "watched": len(watched), "rounds": rounds[1:]})

for name in config["paths"]:
    status = forked(lambda: measure(name))
    if status != 0:
        emit({"path": name, "crash": status})
"""


@functools.cache
def measurements():
    config = {"paths": [path.name for path in PATHS], "warm_up": WARM_UP,
              "calls": CALLS_PER_ROUND, "rounds": ROUNDS}
    completed = run_python(MEASURE, env={"PYTHONHASHSEED": "0"},
                           args=(json.dumps(config),))
    return {item["path"]: item for item in map(json.loads, completed.stdout.splitlines())}


def leaks(deltas):
    """Growth in every round, or on the scale of the round: a leak (or, negative,
    an extra release) of something per call or every few calls."""
    return (all(delta > 0 for delta in deltas) or all(delta < 0 for delta in deltas)
            or any(abs(delta) >= CALLS_PER_ROUND // 4 for delta in deltas))


def leaking(rounds):
    found = {}
    blocks = [round_["blocks"] for round_ in rounds]
    if leaks(blocks):
        found["allocated blocks"] = blocks
    for label in {label for round_ in rounds for label in round_["refs"]}:
        deltas = [round_["refs"].get(label, 0) for round_ in rounds]
        if leaks(deltas):
            found[label] = deltas
    return found


@pytest.mark.parametrize("name", [path.name for path in PATHS])
def test_repeated_calls_do_not_leak(name):
    record = measurements()[name]
    assert "crash" not in record, f"measuring ended with status {record.get('crash')}"
    print(f"{name:40} watched {record['watched']:3} objects, rounds {record['rounds']}")
    assert len(record["rounds"]) == ROUNDS - 1
    assert leaking(record["rounds"]) == {}


FAILED_IMPORTS = r"""
import builtins, gc, importlib, json, sys, urllib.parse
from facts import failed_imports

NAME = sys.argv[1]
urlparse = urllib.parse.urlparse
shared = {"urlparse": urlparse, "urllib.parse": urllib.parse, "builtins": builtins,
          "builtins namespace": vars(builtins), "re": sys.modules["re"]}

def failing_imports(count):
    # The import of re is refused after urlparse has been bound into the new
    # module's namespace: the failed module has to let go of it.
    saved = sys.modules["re"]
    sys.modules["re"] = None
    try:
        failed_imports(NAME, count)
    finally:
        sys.modules["re"] = saved

def settled():
    # A released function-object type frees its metatype only on a later pass.
    for _ in range(3):
        gc.collect()

failing_imports(20)
settled()
rounds = []
for _ in range(3):
    before = {label: sys.getrefcount(item) for label, item in shared.items()}
    failing_imports(100)
    settled()
    rounds.append({label: sys.getrefcount(item) - before[label]
                   for label, item in shared.items()})
module = importlib.import_module(NAME)
assert module.urlparse is urlparse and module.re is sys.modules["re"]
print(json.dumps(rounds))
"""


def test_failed_imports_release_the_shared_objects_they_took():
    # Memory across failed imports is watched elsewhere; a failed module that
    # stays alive would also keep one more reference to each of these.
    completed = run_python(FAILED_IMPORTS, args=(REALM_LOOKUP,))
    rounds = json.loads(completed.stdout.splitlines()[-1])
    assert rounds == [dict.fromkeys(rounds[0], 0)] * 3
