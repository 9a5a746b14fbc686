"""A failed import must not leak: the next attempt replaces and releases what
the previous one left in the module state record."""

from conftest import run_python
from facts import REALM_LOOKUP, SCORE_TEXTS

CHILD = """
import gc, importlib, sys, tracemalloc, urllib.parse
from facts import failed_imports

NAME = {name!r}
saved = urllib.parse.urlparse

def failing_attempts(count):
    del urllib.parse.urlparse
    try:
        failed_imports(NAME, count)
    finally:
        urllib.parse.urlparse = saved

def settled_snapshot():
    # A released function-object type frees its metatype only on a later pass.
    for _ in range(3):
        gc.collect()
    return tracemalloc.take_snapshot()

tracemalloc.start()
failing_attempts(50)  # warm up caches of the host and of the module
before = settled_snapshot()
failing_attempts(300)
after = settled_snapshot()
growth = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
print(growth)
module = importlib.import_module(NAME)
assert module.urlparse is saved
"""


def test_repeated_failed_imports_do_not_grow_memory():
    # Each failed attempt re-creates the strings, the function type, the
    # defaults and the code objects; leaking them would cost kilobytes a try.
    completed = run_python(CHILD.format(name=REALM_LOOKUP))
    growth = int(completed.stdout.split()[0])
    assert growth < 64 * 1024, f"memory grew by {growth} bytes over 300 failed imports"
