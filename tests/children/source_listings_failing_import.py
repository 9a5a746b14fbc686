import importlib, sys, traceback, urllib.parse
del urllib.parse.urlparse
try:
    importlib.import_module(sys.argv[1])
except ImportError as error:
    print("".join(traceback.format_exception(error)))
