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

# The host's type cache holds the names of recent attribute lookups, and each
# attempt makes its names afresh: the cache filling up (over some thousand
# attempts on 3.12) is the host's, so it is emptied before each snapshot.
clear_host_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache

def settled_snapshot():
    clear_host_caches()
    # A released function-object type frees its metatype only on a later pass.
    for _ in range(3):
        gc.collect()
    return tracemalloc.take_snapshot()

tracemalloc.start()
failing_attempts(50)  # warm up caches of the host and of the module
# Two batches: what leaks grows in each, while a table of the host that
# resizes once (the registry of object's subclasses, each attempt adding
# and dropping a type) shows in one of them.
growths = []
before = settled_snapshot()
for _ in range(2):
    failing_attempts(300)
    after = settled_snapshot()
    growths.append(sum(stat.size_diff for stat in after.compare_to(before, "filename")))
    before = after
print(*growths)
module = importlib.import_module(NAME)
assert module.urlparse is saved
