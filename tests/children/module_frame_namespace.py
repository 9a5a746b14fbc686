import builtins, importlib, json, sys
module = importlib.import_module(sys.argv[1])
print(json.dumps({
    "names": list(vars(module)),
    "builtins_is_module": module.__builtins__ is builtins,
    "package": module.__package__,
}))
