"""The module's entry point and the host call that runs
its create step with any spec object."""

import ctypes


def definition_calls(path, short_name):
    entry = getattr(ctypes.PyDLL(path), "PyInit_" + short_name)
    entry.restype = ctypes.c_void_p
    from_definition = ctypes.pythonapi.PyModule_FromDefAndSpec2
    from_definition.argtypes = (ctypes.c_void_p, ctypes.py_object, ctypes.c_int)
    from_definition.restype = ctypes.py_object
    return entry, from_definition
