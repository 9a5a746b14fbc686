import importlib, json, os, sys, tempfile
from support.child_arguments import child_arguments

qualified_name, other_name, order, subinterpreters_module = child_arguments(
    qualified_name=str, other_name=str, order=str, subinterpreters_module=str)
interpreters = importlib.import_module(subinterpreters_module)

IN_INTERPRETER = '''
import importlib, json
try:
    module = importlib.import_module({name!r})
    outcome = {{"loaded": sorted(vars(module))}}
except BaseException as error:
    outcome = {{"type": type(error).__name__, "message": str(error)}}
with open({report!r}, "w") as report:
    json.dump(outcome, report)
'''

def import_in(name, interpreter):
    handle, report = tempfile.mkstemp()
    os.close(handle)
    interpreters.run_string(interpreter, IN_INTERPRETER.format(name=name, report=report))
    with open(report) as stream:
        outcome = json.load(stream)
    os.remove(report)
    return outcome

def import_in_new_interpreter(name):
    # A legacy interpreter that shares the GIL: an isolated one is turned away
    # by the host itself before the module's create step ever runs.
    if subinterpreters_module == "_xxsubinterpreters":
        interpreter = interpreters.create(isolated=False)
    else:
        interpreter = interpreters.create("legacy")
    try:
        return import_in(name, interpreter)
    finally:
        interpreters.destroy(interpreter)

def import_in_main(name):
    try:
        module = importlib.import_module(name)
    except BaseException as error:
        return {"type": type(error).__name__, "message": str(error)}
    return {"loaded": sorted(vars(module))}

result = {}
if order == "main-first":
    result["first"] = import_in_main(qualified_name)
    owned = sys.modules[qualified_name]
    result["second"] = import_in_new_interpreter(qualified_name)
    result["third"] = import_in_new_interpreter(qualified_name)
    # The owner keeps its module: a new import gives back the very same object.
    del sys.modules[qualified_name]
    result["owner_keeps_it"] = importlib.import_module(qualified_name) is owned
else:
    result["first"] = import_in_new_interpreter(qualified_name)
    # The first owner has ended now.
    result["second"] = import_in_main(qualified_name)
    result["third"] = import_in_new_interpreter(qualified_name)
    result["owner_keeps_it"] = None
result["other_module"] = import_in_main(other_name)
import json as json_again  # ordinary imports still work
print(json_again.dumps(result))
