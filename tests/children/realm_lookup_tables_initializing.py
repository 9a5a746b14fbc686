# A stand-in `re` whose reads are counted, and a count of the import system's
# waits for an import in progress.  Both the module table lookup and an import
# statement have a cost that is measured here first; what the module's own
# import adds on top tells which way it took.
import ctypes, json, sys, types, urllib.parse
import _frozen_importlib as bootstrap
from support.child_arguments import child_arguments
qualified_name, case = child_arguments(qualified_name=str, case=str)

counts = {"spec_reads": 0, "flag_reads": 0, "waits": 0}

class Spec:
    @property
    def _initializing(self):
        counts["flag_reads"] += 1
        if case == "missing":
            raise AttributeError("_initializing")
        if case == "raises":
            raise ValueError("unreadable")
        return {"True": True, "1": 1, "False": False, "None": None}[case]

class StandIn(types.ModuleType):
    @property
    def __spec__(self):
        counts["spec_reads"] += 1
        if case == "no-spec":
            raise AttributeError("__spec__")
        return Spec()

stand_in = StandIn("re")
real_re = sys.modules["re"]
real_wait = bootstrap._lock_unlock_module

def counting_wait(name):
    if name == "re":
        counts["waits"] += 1
    return real_wait(name)

bootstrap._lock_unlock_module = counting_wait
get_module = ctypes.pythonapi.PyImport_GetModule
get_module.argtypes = (ctypes.py_object,)
get_module.restype = ctypes.py_object

def measure(action):
    for key in counts:
        counts[key] = 0
    sys.modules["re"] = stand_in
    try:
        value = action()
    except ValueError as error:  # the host's lookup can pass the flag's error on
        value = None
        counts["error"] = str(error)
    finally:
        sys.modules["re"] = real_re
    return value, dict(counts)

_, table_lookup = measure(lambda: get_module("re"))
_, import_statement = measure(lambda: __import__("re"))
module, ours = measure(lambda: __import__(qualified_name, fromlist=["*"]))
print(json.dumps({
    "table_lookup": table_lookup,
    "import_statement": import_statement,
    "ours": ours,
    "bound_stand_in": module is not None and module.re is stand_in,
}))
