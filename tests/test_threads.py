"""Calls from many threads while other threads change the module's tables and names.

The child process switches threads every microsecond, so a caller is often
interrupted inside the search function or a lower() while its tables change
under it.  Every result must be an endpoint some table held, or None for a KPZ
URL; every error must be one that such changes explain.  The workload runs
twice and the second run must not grow the number of allocated blocks.
"""

from support.processes import child_program, run_python_json

CHILD = child_program("threads_changing_tables")


CALLERS, CALL_ROUNDS = 8, 4000


def test_calls_while_other_threads_change_the_tables():
    outcome = run_python_json(CHILD, arguments={"callers": CALLERS, "rounds": CALL_ROUNDS})
    assert outcome["unexpected"] == [], outcome
    assert outcome["unexpected_count"] == 0
    # The changes must actually have reached the callers, some of them mid-walk.
    assert outcome["seen"].get("fresh endpoint") and outcome["seen"].get("RuntimeError"), outcome
    # Far below one block per call: a leaked reference per call would show as thousands.
    assert abs(outcome["growth"]) < outcome["calls"] // 100, outcome
