import ctypes, importlib, json, sys, warnings
expected_version = int(sys.argv[1])
names = sys.argv[2:]

seen_version = ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version").value
loaded = {}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    for name in names:
        module = importlib.import_module(name)
        loaded[name] = sorted(vars(module))
print(json.dumps({
    "substituted": expected_version in (0, seen_version),
    "warnings": [[w.category.__name__, str(w.message)] for w in caught],
    "loaded": loaded,
}))
