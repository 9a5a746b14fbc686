# A module-table key with the hash of the qualified name, met before the real
# entry, whose comparison fails once: registration must not take that for
# absence and overwrite the entry.
import importlib, json, os, sys
from support.child_arguments import child_arguments
from support.failure_description import describe_failure
from support.odd_values import CollidingKey
qualified_name, short_name, path, source_path = child_arguments(
    qualified_name=str, short_name=str, path=str, source_path=str)
sys.path.insert(0, os.path.dirname(path))

def fail_once(other):
    collider.compare = None
    raise LookupError("module table lookup failed")

collider = CollidingKey(qualified_name)
placeholder = object()
sys.modules[collider] = None
sys.modules[qualified_name] = placeholder
collider.compare = fail_once
try:
    importlib.import_module(short_name)
    error = None
except LookupError as caught:
    error = describe_failure(caught, source_path)
print(json.dumps({"error": error,
                  "placeholder_kept": sys.modules.get(qualified_name) is placeholder}))
