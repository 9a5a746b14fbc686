# Making an entry's frame reads `__builtins__` and `__name__` from the module
# namespace.  A str-subclass key with the hash of one of them, met first by
# that read, runs Python code there; or the name is missing altogether.
import gc, importlib, json
from support.child_arguments import child_arguments
from support.failure_description import describe_failure
from support.odd_values import CollidingKey
qualified_name, source_path, case, read_name = child_arguments(
    qualified_name=str, source_path=str, case=str, read_name=str)
module = importlib.import_module(qualified_name)
namespace = vars(module)
compared = []

def compare(other):
    if armed:
        compared.append(str(other))
        if case == "collects":
            gc.collect()
        elif case == "raises":
            raise LookupError("key comparison failed")
    return False

armed = False
value = namespace.pop(read_name)
if case != "missing":
    namespace[CollidingKey(read_name, compare)] = None
    namespace[read_name] = value
armed = True
try:
    module.get_iam_url(1, 2, 3)
except BaseException as error:
    armed = False
    outcome = describe_failure(error, source_path)
    context = error.__context__
    outcome["context"] = None if context is None else describe_failure(context, source_path)
outcome["compared"] = sorted(set(compared))
print(json.dumps(outcome))
