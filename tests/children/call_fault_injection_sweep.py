import faulthandler, gc, importlib, json, os
import _testcapi
from support import call_paths, sweep_harness
from support.child_arguments import child_arguments
from support.facts import REALM_LOOKUP

(config,) = child_arguments(config=json.loads)
persistent = config["mode"] == "persistent"
module = importlib.import_module(REALM_LOOKUP)
set_nomemory = _testcapi.set_nomemory
remove_mem_hooks = _testcapi.remove_mem_hooks
describe = call_paths.describe

def emit(record):
    # One write per line: what was seen survives a crash of a later attempt.
    os.write(1, (json.dumps(record) + "\n").encode())

def hooked(call, start):
    # Nothing between the hooks but the call; locals need no allocation.
    set_nomemory(start, 0 if persistent else start + 1)
    try:
        value = call()
    except BaseException as error:
        remove_mem_hooks()
        return "raised", error
    remove_mem_hooks()
    return "result", value

def attempt(name, call, reference, start):
    seen = describe(module, *hooked(call, start))
    again = describe(module, *call_paths.outcome_of(call))
    emit({"path": name, "start": start, "seen": seen, "again": again})
    return seen == reference

def sweep(name, end):
    path = call_paths.PATHS_BY_NAME[name]
    call = path.prepare(module)
    call_paths.outcome_of(call)  # fills the host's lazy caches, e.g. re's
    reference = describe(module, *call_paths.outcome_of(call))
    emit({"path": name, "reference": reference,
          "expected": call_paths.expected_account(module, path.expected)})
    gc.collect()
    gc.disable()  # a collection in the middle of an attempt would shift the count
    for start in range(end):
        status = sweep_harness.forked(
            lambda: PASSED_THROUGH if attempt(name, call, reference, start) else 0,
            config["attempt_timeout"])
        if status == PASSED_THROUGH and persistent:
            emit({"path": name, "end": start})
            return
        if status not in (0, PASSED_THROUGH):
            emit({"path": name, "start": start, "crash": "hung" if status is None else status})
    if persistent:
        emit({"path": name, "end": None})

PASSED_THROUGH = config["passed_through"]
# A crashed or hung attempt shows where it was (the stack goes to stderr).
faulthandler.enable()
for name, end in config["ends"].items():
    status = sweep_harness.forked(lambda: sweep(name, end))
    if status != 0:
        emit({"path": name, "start": None, "crash": status})
