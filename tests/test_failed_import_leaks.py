"""A failed import must not leak: the next attempt replaces and releases what
the previous one left in the module state record."""

from conftest import child_program, run_python
from facts import REALM_LOOKUP

CHILD = child_program("failed_import_leaks_growth")


def test_repeated_failed_imports_do_not_grow_memory():
    # Each failed attempt re-creates the strings, the function type, the
    # defaults and the code objects; leaking them would cost kilobytes a try.
    completed = run_python(CHILD, args=(REALM_LOOKUP,))
    growths = [int(growth) for growth in completed.stdout.split()]
    assert min(growths) < 64 * 1024, (
        f"memory grew by {growths} bytes over each of two batches of 300 failed imports")
