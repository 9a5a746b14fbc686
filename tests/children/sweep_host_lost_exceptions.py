# Single allocation failures in plain Python alone, each in a fork as the
# call sweep makes them: where the host's eval loop loses the pending
# exception, the SystemError it reports then, one line each.
import _testcapi, gc, json, os, types
from support import sweep_harness

def lookup_function(name):
    raise AttributeError(name)

# A module-level __getattr__, as urllib.parse has: C code that calls Python.
holder = types.ModuleType("holder")
holder.__getattr__ = lookup_function
calls = [lambda: len(1, 2), lambda: getattr(holder, "missing")]

def attempt(call, start):
    _testcapi.set_nomemory(start, start + 1)
    try:
        call()
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        raised = error
    else:
        _testcapi.remove_mem_hooks()
        raised = None
    if type(raised) is SystemError:
        os.write(1, (json.dumps(str(raised)) + "\n").encode())

gc.collect()
gc.disable()  # a collection in the middle of an attempt would shift the count
for call in calls:
    for start in range(1, 40):
        sweep_harness.forked(lambda: attempt(call, start))
