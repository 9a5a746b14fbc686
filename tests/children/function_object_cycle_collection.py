import gc, importlib, json, sys, warnings, weakref
warnings.simplefilter("ignore", RuntimeWarning)
module = importlib.import_module(sys.argv[1])
cycles = dict(zip(("get_iam_url_from_qx_url", "get_iam_url"), sys.argv[2:4]))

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
