import importlib, sys, types
from support.child_arguments import child_arguments
(qualified_name,) = child_arguments(qualified_name=str)
get_iam_url = importlib.import_module(qualified_name).get_iam_url

class LeavingLinecache(types.ModuleType):
    @property
    def cache(self):
        del sys.modules["linecache"]
        return {}

sys.modules["linecache"] = LeavingLinecache("linecache")
try:
    get_iam_url(1, 2, 3)
except TypeError as error:
    print(type(error).__name__, "linecache" in sys.modules)
