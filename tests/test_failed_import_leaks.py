"""A failed import must keep no more than plain Python keeps for the same
failure.

Each attempt fails at the module's first statement (`from urllib.parse import
urlparse`, with that name deleted) and the module is taken out of the module
table, as a caller retrying the import would.  The baseline is a plain-Python
twin, the module's own listing, loaded as the host loads an extension module
(the host's create step for one, then the statements) under the same harness,
so that what the host itself keeps of such an import is in both figures.
"""

import functools
import importlib.machinery
import importlib.util
import json
import statistics

import pytest

from support.facts import LISTINGS_DIRECTORY, REALM_LOOKUP, source_path_of
from support.processes import child_program, run_python

GROWTH = child_program("failed_import_leaks_growth")
TWIN = "realm_lookup_twin"
# A standard-library extension module without module functions: its create
# step runs only the host's code.
HOST_EXTENSION = "_queue"
WARM_UP_ATTEMPTS = 50
COUNTS = [100, 400]
CACHE_ROUNDS = 5


@functools.cache
def measured():
    spec = importlib.util.find_spec(HOST_EXTENSION)
    if spec is None or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
        pytest.skip(f"{HOST_EXTENSION} is not an extension module file on this host")
    config = {
        "twin": TWIN,
        "twin_path": f"{LISTINGS_DIRECTORY}/{source_path_of(REALM_LOOKUP)}",
        "host_extension": HOST_EXTENSION,
        "warm_up": WARM_UP_ATTEMPTS,
        "counts": COUNTS,
        "cache_rounds": CACHE_ROUNDS,
        "modules": [REALM_LOOKUP, TWIN],
    }
    completed = run_python(GROWTH, arguments={"config": json.dumps(config)})
    records = {record["module"]: record for record in map(json.loads, completed.stdout.splitlines())}
    for record in records.values():
        assert "crash" not in record, f"measuring {record['module']} ended with {record['crash']}"
    print({name: {key: value for key, value in record.items() if key != "module"}
           for name, record in records.items()})
    return records[REALM_LOOKUP], records[TWIN]


def blocks_per_attempt(record):
    low, high = record["growth"]
    return (high - low) / (COUNTS[1] - COUNTS[0])


def test_failed_imports_grow_memory_no_faster_than_plain_python():
    # The slope between two counts of attempts: a host that warms up over the
    # first attempts pays that in both counts.  One block kept per attempt
    # shows as a slope of one.
    module, twin = measured()
    assert blocks_per_attempt(module) - blocks_per_attempt(twin) < 0.5


def test_failed_imports_leave_no_more_names_in_the_attribute_cache():
    # The host's attribute cache keeps the name of each lookup until another
    # lookup takes its slot, and picks the slot by the name's address: a name
    # made afresh for every attempt is kept again in each slot it lands in,
    # up to the cache's thousands of slots, where one made once takes one.
    # The host's create step makes some such names of its own.
    module, twin = measured()
    assert statistics.median(module["kept_by_cache"]) <= statistics.median(twin["kept_by_cache"])
