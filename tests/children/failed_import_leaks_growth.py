import gc, importlib, importlib.abc, importlib.util, json, os, sys, tracemalloc, urllib.parse
from support.child_arguments import child_arguments
from support.facts import failed_imports
from support.sweep_harness import forked

(config,) = child_arguments(config=json.loads)
saved = urllib.parse.urlparse
# An extension module of the host's, whose create step is the host's alone.
host_extension = importlib.util.find_spec(config["host_extension"])
with open(config["twin_path"], encoding="utf-8") as source:
    twin_code = compile(source.read(), config["twin_path"], "exec")


class TwinLoader(importlib.abc.Loader):
    """Loads the plain-Python twin as the host loads an extension module: the
    host's create step for an extension module (what an import of ours runs
    before our code does), then the module's statements."""

    @staticmethod
    def create_module(spec):
        host_extension.loader.create_module(host_extension)
        return None

    @staticmethod
    def exec_module(module):
        exec(twin_code, vars(module))


class TwinFinder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != config["twin"]:
            return None
        return importlib.util.spec_from_loader(name, TwinLoader, origin=config["twin_path"])


sys.meta_path.insert(0, TwinFinder)
# The host's attribute cache keeps the name of every lookup it served until
# another lookup takes the slot: a name made afresh for an attempt can
# outlive it, as many times as the cache has slots.  Emptied before each
# count, as the host's own leak runner does.
empty_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def emit(record):
    os.write(1, (json.dumps(record) + "\n").encode())


def failing_attempts(name, count):
    # `from urllib.parse import urlparse`, the first statement, fails.
    del urllib.parse.urlparse
    try:
        failed_imports(name, count)
    finally:
        urllib.parse.urlparse = saved


def held():
    """Blocks allocated now, of any size, as tracemalloc counts them: it sees
    every allocator (the sanitized runs replace the host's own)."""
    # A released function-object type frees its metatype only on a later pass.
    for _ in range(3):
        gc.collect()
    return len(tracemalloc.take_snapshot().traces)


def held_with_cache_emptied():
    empty_type_cache()
    return held()


def measure(name):
    tracemalloc.start()
    # Growth from one start over each count of attempts: what a warm-up
    # costs once falls into every count and drops out of their differences.
    failing_attempts(name, config["warm_up"])
    start = held_with_cache_emptied()
    growth = []
    done = 0
    for count in config["counts"]:
        failing_attempts(name, count - done)
        done = count
        growth.append(held_with_cache_emptied() - start)
    # What the cache alone keeps of one attempt: the names made for the
    # attempt's lookups, each in a slot of its own in the emptied cache.
    kept_by_cache = []
    for _ in range(config["cache_rounds"]):
        empty_type_cache()
        failing_attempts(name, 1)
        kept = held()
        kept_by_cache.append(kept - held_with_cache_emptied())
    tracemalloc.stop()
    module = importlib.import_module(name)
    assert module.urlparse is saved
    emit({"module": name, "growth": growth, "kept_by_cache": kept_by_cache})


for name in config["modules"]:
    status = forked(lambda: measure(name))
    if status != 0:
        emit({"module": name, "crash": status})
