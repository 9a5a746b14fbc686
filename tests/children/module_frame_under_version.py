import ctypes, importlib, json, warnings
from support.child_arguments import child_arguments
expected_version, names = child_arguments(expected_version=int, names=json.loads)

seen_version = ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version").value
imports = {}
for name in names:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outcome = {"loaded": sorted(vars(importlib.import_module(name)))}
        except ImportError as error:
            outcome = {"error": [type(error).__name__, str(error)]}
    outcome["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
    imports[name] = outcome
print(json.dumps({
    "substituted": expected_version in (0, seen_version),
    "imports": imports,
}))
