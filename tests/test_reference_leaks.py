"""Calls and failed imports must not leak references or memory.

Like the host's own leak runner: each call path is repeated in rounds after a
warm-up, and what a round leaves behind is measured, as allocated blocks (an
allocating object leaked once per call shows as one block a call) and as the
reference counts of the objects a call touches (a leaked reference to a shared
object allocates nothing).  A round that happens to leave something, such as a
cache filling, is noise; growth in every round, or growth on the scale of the
round's length, is a leak.  Paths may change the module's namespace, so each
is measured in a fork of one child interpreter.

The host's own count of blocks moves too (from 3.14 on it falls by a few
blocks every round, whatever runs), so blocks are counted against the same
path run in the same rounds by the listing as plain Python: only what the
module leaves beyond that is its own.
"""

import functools
import json

import pytest

from support.call_paths import PATHS
from support.facts import REALM_LOOKUP
from support.processes import child_program, run_python

WARM_UP_CALLS = 200
CALLS_PER_ROUND = 2000
# The first round is discarded, as the host's runner does with its warm-up runs.
ROUNDS = 4

LEAKS_MEASURE = child_program("reference_leaks_measure")


@functools.cache
def leak_measurements():
    config = {"paths": [path.name for path in PATHS], "warm_up": WARM_UP_CALLS,
              "calls": CALLS_PER_ROUND, "rounds": ROUNDS}
    completed = run_python(LEAKS_MEASURE, env={"PYTHONHASHSEED": "0"},
                           arguments={"config": json.dumps(config)})
    return {(item["path"], item["subject"]): item
            for item in map(json.loads, completed.stdout.splitlines())}


def leaks(deltas):
    """Growth in every round, or on the scale of the round: a leak (or, negative,
    an extra release) of something per call or every few calls."""
    return (all(delta > 0 for delta in deltas) or all(delta < 0 for delta in deltas)
            or any(abs(delta) >= CALLS_PER_ROUND // 4 for delta in deltas))


def leaking(rounds, plain_rounds):
    found = {}
    blocks = [round_["blocks"] - plain["blocks"] for round_, plain in zip(rounds, plain_rounds)]
    if leaks(blocks):
        found["allocated blocks beyond plain Python's"] = blocks
    for label in {label for round_ in rounds for label in round_["refs"]}:
        deltas = [round_["refs"].get(label, 0) for round_ in rounds]
        if leaks(deltas):
            found[label] = deltas
    return found


@pytest.mark.parametrize("name", [path.name for path in PATHS])
def test_repeated_calls_do_not_leak(name):
    record, plain = (leak_measurements()[name, subject] for subject in ("module", "plain"))
    for measured in (record, plain):
        assert "crash" not in measured, (
            f"measuring the {measured['subject']} ended with status {measured.get('crash')}")
    print(f"{name:40} watched {record['watched']:3} objects, rounds {record['rounds']}, "
          f"plain Python's blocks {[round_['blocks'] for round_ in plain['rounds']]}")
    assert len(record["rounds"]) == len(plain["rounds"]) == ROUNDS - 1
    assert leaking(record["rounds"], plain["rounds"]) == {}


FAILED_IMPORTS = child_program("reference_leaks_failed_imports")


def test_failed_imports_release_the_shared_objects_they_took():
    # Memory across failed imports is watched elsewhere; a failed module that
    # stays alive would also keep one more reference to each of these.
    completed = run_python(FAILED_IMPORTS, arguments={"qualified_name": REALM_LOOKUP})
    rounds = json.loads(completed.stdout.splitlines()[-1])
    assert rounds == [dict.fromkeys(rounds[0], 0)] * 3
