"""Successful calls of the realm_lookup functions leave nothing on the heap, and
those whose bodies do no work of their own make no allocation at all.

Measured in a fresh interpreter, so that nothing of the test runner runs
between the calls; each figure is taken against the same loop calling a
Python function that does nothing.
"""

import functools
import json

import pytest

from conftest import requires_testcapi, run_python_json
from facts import REALM_LOOKUP

CALLS = 10_000

# `u` is the deployment URL of the first pattern row, `n` one that no row
# matches.  The bodies of these lower-case the environment or the URL, which
# makes (and frees) a new string; the rows search with what they keep.
KEEPING_NOTHING = [
    "get_iam_url_from_qx_url(u)",
    "get_iam_url_from_qx_url(n)",
    "get_iam_url()",
    "get_iam_url(environment='prod')",
    "get_iam_url(u, 'test')",
    "get_iam_url(qx_url=u, environment='prod')",
    "get_iam_url_from_qx_url(None)",
    "get_iam_url_from_qx_url(qx_url=None)",
]
# No lower-casing and no search: all that could allocate is the binding.
ALLOCATING_NOTHING = [
    "get_iam_url()",
    "get_iam_url(None, None)",
    "get_iam_url(qx_url=None)",
    "get_iam_url(environment=None)",
    "get_iam_url_from_qx_url(None)",
    "get_iam_url_from_qx_url(qx_url=None)",
]

MEASURE = r"""
import gc, importlib, json, sys, tracemalloc
from itertools import repeat
from facts import NO_MATCH_URL

module = importlib.import_module(sys.argv[1])
calls = int(sys.argv[2])
mode = sys.argv[3]
namespace = dict(vars(module))
namespace["u"] = "https://tenant" + next(iter(module.QUORVEX_URL_PATTERNS)).replace("\\", "")
namespace["n"] = NO_MATCH_URL


def live_blocks(call):
    turns = repeat(None, calls)
    gc.collect()
    gc.disable()
    before = sys.getallocatedblocks()
    for _ in turns:
        call()
    after = sys.getallocatedblocks()
    gc.enable()
    return after - before


def traced_bytes(call):
    # (highest, kept): traced bytes above the start, at the peak and at the end.
    tracemalloc.start()
    turns = repeat(None, calls)
    gc.disable()
    start = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    for _ in turns:
        call()
    current, peak = tracemalloc.get_traced_memory()
    gc.enable()
    tracemalloc.stop()
    return peak - start, current - start


def passes_with(call, allowed):
    # Every allocation after the first `allowed` fails while the call runs.
    import _testcapi  # only this measure needs it
    _testcapi.set_nomemory(allowed, 0)
    try:
        call()
    except MemoryError:
        _testcapi.remove_mem_hooks()
        return False
    _testcapi.remove_mem_hooks()
    return True


def allocations(call):
    # The fewest allocations one call gets through with.
    for allowed in range(64):
        if passes_with(call, allowed):
            return allowed
    return None


def measure(call):
    for _ in repeat(None, 1000):  # warm-up: first-use caches of the host
        call()
    if mode == "live":
        return live_blocks(call)
    highest, kept = traced_bytes(call)
    return {"allocations": allocations(call), "highest": highest, "kept": kept}


def nothing():
    pass


control = measure(nothing)
report = {}
for text in json.loads(sys.argv[4]):
    seen = measure(eval("lambda: " + text, namespace))
    if mode == "live":
        report[text] = seen - control
    else:
        seen["highest"] -= control["highest"]
        seen["kept"] -= control["kept"]
        report[text] = seen
print(json.dumps(report))
"""


@functools.cache
def measurements(mode, paths):
    return run_python_json(MEASURE, args=(REALM_LOOKUP, CALLS, mode, json.dumps(paths)))


@pytest.mark.parametrize("call", KEEPING_NOTHING)
def test_successful_call_keeps_no_heap_block(call):
    kept = measurements("live", tuple(KEEPING_NOTHING))[call]
    assert kept == 0, f"{call} keeps {kept / CALLS:g} blocks per call ({kept} over {CALLS} calls)"


@requires_testcapi
@pytest.mark.parametrize("call", ALLOCATING_NOTHING)
def test_binding_allocates_nothing(call):
    seen = measurements("traced", tuple(ALLOCATING_NOTHING))[call]
    assert seen == {"allocations": 0, "highest": 0, "kept": 0}, (
        f"{call} makes {seen['allocations']} allocations per call (None: 64 or more); "
        f"over {CALLS} calls the traced memory rose by up to {seen['highest']} bytes "
        f"and kept {seen['kept']} bytes"
    )


# The lower-cased copy of the URL is these calls' one allocation: the rows
# find the shipped patterns' text without making a match object.
LOWERING_ONLY = ["get_iam_url_from_qx_url(u)", "get_iam_url_from_qx_url(n)"]


@pytest.mark.parametrize("call", LOWERING_ONLY)
def test_a_row_search_allocates_nothing_of_its_own(call):
    seen = measurements("traced", tuple(LOWERING_ONLY))[call]
    assert (seen["allocations"], seen["kept"]) == (1, 0), seen
