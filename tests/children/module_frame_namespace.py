import builtins, importlib, json
from support.child_arguments import child_arguments
(qualified_name,) = child_arguments(qualified_name=str)
module = importlib.import_module(qualified_name)
print(json.dumps({
    "names": list(vars(module)),
    "builtins_is_module": module.__builtins__ is builtins,
    "package": module.__package__,
}))
