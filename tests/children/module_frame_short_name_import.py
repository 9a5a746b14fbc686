import importlib, json, os, sys, urllib.parse
from support.child_arguments import child_arguments
qualified_name, short_name, path, break_urlparse = child_arguments(
    qualified_name=str, short_name=str, path=str, break_urlparse=str)

sys.path.insert(0, os.path.dirname(path))
urlparse = urllib.parse.urlparse
replacement = object()
if break_urlparse != "no":
    del urllib.parse.urlparse
if break_urlparse == "replace":
    # The failing statement itself puts another object under the qualified name.
    def __getattr__(name):
        sys.modules[qualified_name] = replacement
        raise AttributeError(name)
    urllib.parse.__getattr__ = __getattr__
try:
    module = importlib.import_module(short_name)
    error = None
except ImportError as caught:
    module = None
    error = str(caught)
registered = sys.modules.get(qualified_name)
result = {
    "error": error,
    "short_entry": short_name in sys.modules,
    "qualified_entry": qualified_name in sys.modules,
    "replacement_kept": registered is replacement,
    "module_name": getattr(registered, "__name__", None),
    "same_object": registered is not None and registered is module,
}
if break_urlparse != "no":
    # Repaired, the package import builds a complete module.
    urllib.parse.urlparse = urlparse
    vars(urllib.parse).pop("__getattr__", None)
    if registered is replacement:
        del sys.modules[qualified_name]
    module = importlib.import_module(qualified_name)
result["qualified_import_gives_it"] = importlib.import_module(qualified_name) is module
result["bound"] = [name for name in vars(module)]
print(json.dumps(result))
