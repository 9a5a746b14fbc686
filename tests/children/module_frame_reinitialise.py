# Two module objects made from the definition before either is executed; the
# second exec step meets a record that already holds the first.
import _imp, ctypes, importlib, importlib.util, json, sys
from support.child_arguments import child_arguments
from support.definition_calls import definition_calls
from support.failure_description import describe_failure
qualified_name, short_name, source_path, path = child_arguments(
    qualified_name=str, short_name=str, source_path=str, path=str)

entry, from_definition = definition_calls(path, short_name)
spec = importlib.util.find_spec(qualified_name)

first = from_definition(entry(), spec, 1013)
second = from_definition(entry(), spec, 1013)
_imp.exec_dynamic(first)
try:
    _imp.exec_dynamic(second)
    error = None
except BaseException as caught:
    error = describe_failure(caught, source_path)
second_names = sorted(vars(second))
_imp.exec_dynamic(first)  # the stored module: returns at once
del sys.modules[qualified_name]
print(json.dumps({
    "distinct": first is not second,
    "error": error,
    "second_names": second_names,
    "stored_is_first": importlib.import_module(qualified_name) is first,
}))
