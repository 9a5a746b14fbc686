import importlib, importlib.util, json, sys, traceback, urllib.parse
from support.child_arguments import child_arguments
from support.facts import entry_codes, our_entries
from support.odd_values import CollidingKey, refusing
# Reading source lines for a traceback imports re (through tokenize) from 3.13 on.
import tokenize
qualified_name, breakage, names = child_arguments(qualified_name=str, breakage=str,
                                                  names=json.loads)

class Blocker:
    # Refuses one module to the import system.
    def find_spec(self, name, path=None, target=None):
        if name == "re":
            raise ImportError("re is unavailable here")
        return None

# A module-table key with the hash of the submodule name "urllib.parse.urlparse".
collider = CollidingKey("urllib.parse.urlparse")

saved_urlparse = urllib.parse.urlparse
saved_re = sys.modules["re"]
def break_it():
    if breakage == "urlparse":
        del urllib.parse.urlparse
        assert "urllib.parse.urlparse" not in sys.modules
    elif breakage == "urlparse-lookup-raises":
        # Absent, and the module-table lookup of the submodule fails.
        del urllib.parse.urlparse
        sys.modules[collider] = None
        collider.compare = refusing("module table lookup failed")
    elif breakage == "urlparse-raises":
        # Not absence: the module's own attribute hook fails.
        del urllib.parse.urlparse
        def __getattr__(name):
            if name == "urlparse":
                raise LookupError("urlparse is guarded")
            raise AttributeError(name)
        urllib.parse.__getattr__ = __getattr__
    elif breakage == "re-none":
        sys.modules["re"] = None  # blocks the import, as in plain Python
    else:
        del sys.modules["re"]
        sys.meta_path.insert(0, blocker)
def mend_it():
    if breakage.startswith("urlparse"):
        urllib.parse.urlparse = saved_urlparse
        vars(urllib.parse).pop("__getattr__", None)
        collider.compare = None
        sys.modules.pop(collider, None)
    elif breakage == "re-none":
        sys.modules["re"] = saved_re
    else:
        sys.meta_path.remove(blocker)
        sys.modules["re"] = saved_re
blocker = Blocker()

codes = []
def failure(error):
    codes.extend(entry_codes(error.__traceback__))
    return {
        "type": type(error).__name__,
        "message": str(error),
        "ours": our_entries(error.__traceback__),
    }

break_it()
result = {}
try:
    importlib.import_module(qualified_name)
except BaseException as error:
    result["import"] = failure(error)

# The same failure once more, holding on to the module it abandons.
spec = importlib.util.find_spec(qualified_name)
failed = importlib.util.module_from_spec(spec)
sys.modules[qualified_name] = failed
try:
    spec.loader.exec_module(failed)
except BaseException as error:
    result["again"] = failure(error)
result["bound_in_failed"] = [name for name in vars(failed) if name in names]
# Entries at one line share one code object.
result["one_code_object"] = len(codes) == 2 and codes[0] is codes[1]
sys.modules.pop(qualified_name, None)

mend_it()
module = importlib.import_module(qualified_name)
result["new_module"] = module is not failed
result["bound_after"] = [name for name in vars(module) if name in names]
print(json.dumps(result))
