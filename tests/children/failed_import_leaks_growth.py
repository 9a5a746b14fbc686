import gc, importlib, sys, tracemalloc, urllib.parse
from facts import failed_imports

NAME = sys.argv[1]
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
