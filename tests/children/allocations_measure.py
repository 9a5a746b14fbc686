import gc, importlib, json, sys, tracemalloc
from itertools import repeat
from support.child_arguments import child_arguments
from support.deployment_urls import CAPITAL_KPZ_URL, NO_MATCH_URL

qualified_name, calls, mode, texts = child_arguments(qualified_name=str, calls=int, mode=str,
                                                     texts=json.loads)
module = importlib.import_module(qualified_name)
namespace = dict(vars(module))
namespace["u"] = "https://tenant" + next(iter(module.QUORVEX_URL_PATTERNS)).replace("\\", "")
namespace["n"] = NO_MATCH_URL
namespace["k"] = CAPITAL_KPZ_URL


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
for text in texts:
    seen = measure(eval("lambda: " + text, namespace))
    if mode == "live":
        report[text] = seen - control
    else:
        seen["highest"] -= control["highest"]
        seen["kept"] -= control["kept"]
        report[text] = seen
print(json.dumps(report))
