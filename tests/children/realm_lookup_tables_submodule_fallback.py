import importlib, json, sys, types, urllib.parse
del urllib.parse.urlparse
stand_in = types.ModuleType("urllib.parse.urlparse")
sys.modules["urllib.parse.urlparse"] = stand_in
module = importlib.import_module(sys.argv[1])
print(json.dumps({"bound_stand_in": module.urlparse is stand_in}))
