import importlib, traceback, urllib.parse
from support.child_arguments import child_arguments
(qualified_name,) = child_arguments(qualified_name=str)
del urllib.parse.urlparse
try:
    importlib.import_module(qualified_name)
except ImportError as error:
    print("".join(traceback.format_exception(error)))
