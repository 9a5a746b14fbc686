import _imp, _testcapi, importlib, importlib.util, json, os, sys
# The statements' own imports are done here, before the sweep: importlib's
# Python code is not what is under test, and under exhausted memory it can
# spin in its exception handling.
import re, urllib.parse
from support.child_arguments import child_arguments
from support.facts import our_entries

qualified_name, mode, begin, end, bound_names = child_arguments(
    qualified_name=str, mode=str, begin=int, end=int, bound_names=json.loads)

spec = importlib.util.find_spec(qualified_name)
set_nomemory = _testcapi.set_nomemory
remove_mem_hooks = _testcapi.remove_mem_hooks
create_dynamic = _imp.create_dynamic
exec_dynamic = _imp.exec_dynamic

def attempt(start, stop):
    # Nothing between the hooks but the two steps; locals need no allocation.
    module = None
    set_nomemory(start, stop)
    try:
        module = create_dynamic(spec)
        exec_dynamic(module)
    except BaseException as error:
        remove_mem_hooks()
        return error, module
    remove_mem_hooks()
    return None, module

# One line per attempt, so that what was seen survives a crash.
succeeded_at = None
probe = os.environ.get("TYPE_CREATION_PROBE")
for start in range(begin, end):
    print(json.dumps({"trying": start}), flush=True)
    if probe:
        with open(probe, "a") as notes:
            notes.write(f"trying {start}\n")
    error, module = attempt(start, 0 if mode == "persistent" else start + 1)
    # The exec step enters the module in the module table; start each attempt afresh.
    sys.modules.pop(qualified_name, None)
    if error is None:
        succeeded_at = start
        break
    # What the half-executed module holds tells which statement failed; None:
    # the create step did, before there was a module.
    bound = None if module is None else [name for name in vars(module) if name in bound_names]
    print(json.dumps({"failure": [start, type(error).__name__, str(error), our_entries(error.__traceback__),
                                  bound]}), flush=True)

result = {"succeeded_at": succeeded_at}
if succeeded_at is not None:
    imported = importlib.import_module(qualified_name)
    result["same_module"] = imported is module
    result["bound"] = [name for name in vars(imported) if name in bound_names]
    # Binding errors of the functions, after whatever entries the failed
    # attempts of this process made.
    result["later_entries"] = {}
    for name, args in (("get_iam_url_from_qx_url", ()), ("get_iam_url", (1, 2, 3))):
        if hasattr(imported, name):
            try:
                getattr(imported, name)(*args)
            except TypeError as error:
                result["later_entries"][name] = our_entries(error.__traceback__)
print(json.dumps(result))
