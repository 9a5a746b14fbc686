import gc, importlib, json, sys
from support.child_arguments import child_arguments
qualified_name, replaced_name = child_arguments(qualified_name=str, replaced_name=str)

module = importlib.import_module(qualified_name)
namespace_before = list(vars(module))
replacement = object()
setattr(module, replaced_name, replacement)
doctest_map = module.__test__

# Many removals, each leaving the record's reference the only one besides
# this script's: a create step that gave back the module without a new
# reference would free it on one of them.
same_every_time = True
for _ in range(10):
    del sys.modules[qualified_name]
    gc.collect()
    same_every_time = same_every_time and importlib.import_module(qualified_name) is module
del sys.modules[qualified_name]
again = importlib.import_module(qualified_name)
reloaded = importlib.reload(module)
print(json.dumps({
    "same_every_time": same_every_time,
    "same_after_removal": again is module,
    "same_after_reload": reloaded is module,
    "replacement_kept": getattr(module, replaced_name) is replacement,
    "test_map_kept": module.__test__ is doctest_map,
    "namespace_unchanged": list(vars(module)) == namespace_before,
    "registered": sys.modules[qualified_name] is module,
}))
