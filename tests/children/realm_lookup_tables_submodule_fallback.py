import importlib, json, sys, types, urllib.parse
from support.child_arguments import child_arguments
del urllib.parse.urlparse
stand_in = types.ModuleType("urllib.parse.urlparse")
sys.modules["urllib.parse.urlparse"] = stand_in
(qualified_name,) = child_arguments(qualified_name=str)
module = importlib.import_module(qualified_name)
print(json.dumps({"bound_stand_in": module.urlparse is stand_in}))
