import gc, importlib, json, sys, warnings, weakref
from support.child_arguments import child_arguments
warnings.simplefilter("ignore", RuntimeWarning)
# The cycle that each function's field closes, by the function's name.
qualified_name, *cycled = child_arguments(qualified_name=str, get_iam_url_from_qx_url=str,
                                          get_iam_url=str)
module = importlib.import_module(qualified_name)
cycles = dict(zip(("get_iam_url_from_qx_url", "get_iam_url"), cycled))

from support.odd_values import Text

class Holder:
    pass

freed = []
references = []
kind = type(module.get_iam_url)
type_references = sys.getrefcount(kind)
for name, cycle in cycles.items():
    function = vars(module).pop(name)
    exec(cycle)
    references.append(weakref.ref(function, lambda reference, name=name: freed.append(name)))
del function
gc.collect()
print(json.dumps([sorted(freed), type_references - sys.getrefcount(kind)]))
