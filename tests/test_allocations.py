"""Successful calls of the realm_lookup functions leave nothing on the heap, and
those whose bodies do no work of their own make no allocation at all.

Measured in a fresh interpreter, so that nothing of the test runner runs
between the calls; each figure is taken against the same loop calling a
Python function that does nothing.
"""

import functools
import json

import pytest

from support.facts import REALM_LOOKUP
from support.hosts import requires_testcapi
from support.processes import child_program, run_python_json

CALLS = 10_000

# `u` is the deployment URL of the first pattern row, `n` one that no row
# matches, `k` one with the KPZ marker in upper case.
KEEPING_NOTHING = [
    "get_iam_url_from_qx_url(u)",
    "get_iam_url_from_qx_url(n)",
    "get_iam_url_from_qx_url(k)",
    "get_iam_url()",
    "get_iam_url(environment='prod')",
    "get_iam_url(u, 'test')",
    "get_iam_url(qx_url=u, environment='prod')",
    "get_iam_url_from_qx_url(None)",
    "get_iam_url_from_qx_url(qx_url=None)",
]
# Exact str arguments of the 1-byte kind are read without a lowered copy, and
# the rows find the shipped patterns' text without a match object: all that
# could allocate is the binding.
ALLOCATING_NOTHING = [
    "get_iam_url()",
    "get_iam_url(None, None)",
    "get_iam_url(qx_url=None)",
    "get_iam_url(environment=None)",
    "get_iam_url_from_qx_url(None)",
    "get_iam_url_from_qx_url(qx_url=None)",
    "get_iam_url_from_qx_url(u)",
    "get_iam_url_from_qx_url(n)",
    "get_iam_url_from_qx_url(k)",
    "get_iam_url(environment='prod')",
    "get_iam_url(environment='Production')",
    "get_iam_url(environment='unknown')",
    "get_iam_url(u, 'test')",
]

ALLOCATIONS_MEASURE = child_program("allocations_measure")


@functools.cache
def allocation_measurements(mode, paths):
    return run_python_json(ALLOCATIONS_MEASURE, arguments={
        "qualified_name": REALM_LOOKUP, "calls": CALLS, "mode": mode, "texts": json.dumps(paths)})


@pytest.mark.parametrize("call", KEEPING_NOTHING)
def test_successful_call_keeps_no_heap_block(call):
    kept = allocation_measurements("live", tuple(KEEPING_NOTHING))[call]
    assert kept == 0, f"{call} keeps {kept / CALLS:g} blocks per call ({kept} over {CALLS} calls)"


@requires_testcapi
@pytest.mark.parametrize("call", ALLOCATING_NOTHING)
def test_call_allocates_nothing(call):
    seen = allocation_measurements("traced", tuple(ALLOCATING_NOTHING))[call]
    assert seen == {"allocations": 0, "highest": 0, "kept": 0}, (
        f"{call} makes {seen['allocations']} allocations per call (None: 64 or more); "
        f"over {CALLS} calls the traced memory rose by up to {seen['highest']} bytes "
        f"and kept {seen['kept']} bytes"
    )
