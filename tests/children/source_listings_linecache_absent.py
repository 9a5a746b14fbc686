# Failing calls made while linecache was never imported, then the module
# table changed in one way a caller can: does the next failure offer the
# listing to whatever is bound as linecache then?  Each case in a fork of a
# process that never imported linecache.
import importlib, json, os, sys, types
from support.child_arguments import child_arguments
from support.facts import REALM_LOOKUP, REALM_LOOKUP_PATH
from support.sweep_harness import forked

(statement,) = child_arguments(statement=str)
assert "linecache" not in sys.modules and "traceback" not in sys.modules
module = importlib.import_module(REALM_LOOKUP)


def fail(times=1):
    for _ in range(times):
        try:
            module.get_iam_url(1, 2, 3)
        except TypeError:
            pass


def stand_in():
    linecache = types.ModuleType("linecache")
    linecache.cache = {}
    return linecache


def offered(linecache):
    """Whether linecache's cache holds the listing's lines, or a loader that gives them."""
    entry = linecache.cache.get(REALM_LOOKUP_PATH)
    if isinstance(entry, tuple) and len(entry) == 1:
        return statement in entry[0]()
    return entry is not None and statement in "".join(entry[2])


def imported():
    import linecache
    return linecache


def stand_in_stored():
    sys.modules["linecache"] = linecache = stand_in()
    return linecache


def stand_in_updated():
    linecache = stand_in()
    sys.modules.update(linecache=linecache)
    return linecache


def no_module_stood_in():
    sys.modules["linecache"] = linecache = types.SimpleNamespace(cache={})
    return linecache


def removed_again():
    imported()
    fail()
    del sys.modules["linecache"]
    fail(200)
    return imported()  # a module of its own, with a cache of its own


def entry_replaced():
    imported()
    fail(200)
    return stand_in_stored()


def popped_and_set_again():
    linecache = imported()
    fail()
    sys.modules.pop("linecache")
    fail(200)
    sys.modules.setdefault("linecache", linecache)
    linecache.cache.clear()
    return linecache


CASES = [imported, stand_in_stored, stand_in_updated, no_module_stood_in, removed_again,
         entry_replaced, popped_and_set_again]


def attempt(case):
    fail(300)
    before = "linecache" in sys.modules
    linecache = case()
    fail()
    shown = offered(linecache)
    if case is imported:
        import traceback
        try:
            module.get_iam_url(1, 2, 3)
        except TypeError as error:
            shown = shown and statement in "".join(traceback.format_exception(error))
    os.write(1, (json.dumps([case.__name__, before, shown]) + "\n").encode())


for case in CASES:
    forked(lambda: attempt(case))
