import ctypes, importlib, json, re, sys
from support.deployment_urls import url_for
from support.facts import REALM_LOOKUP

callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object,
                            ctypes.py_object)(lambda *event: 0)
add_watcher = ctypes.pythonapi.PyDict_AddWatcher
add_watcher.argtypes = [type(callback)]
taken = 0
while True:
    try:
        add_watcher(callback)
    except RuntimeError:  # no more dict watcher IDs available
        break
    taken += 1
module = importlib.import_module(REALM_LOOKUP)
pattern, key = next(iter(module.QUORVEX_URL_PATTERNS.items()))
url = url_for(pattern)
right = [module.get_iam_url_from_qx_url(url) is module.IAM_URLS[key] for _ in range(100)]
# With no watcher every row calls re.search, which leaves the pattern in re's cache.
searched = (str, pattern, 0) in re._cache2
module.IAM_URLS[key] = "changed"
right.append(module.get_iam_url_from_qx_url(url) == "changed")
module.re = type("Stand-in", (), {"search": staticmethod(lambda pattern, url: False)})
right.append(module.get_iam_url_from_qx_url(url) is module.IAM_URLS["prod"])
print(json.dumps({"taken": taken, "right": all(right), "searched": searched}))
