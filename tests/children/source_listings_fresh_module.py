# The module as a fresh import leaves it: other tests change its namespace.
import importlib, json
from support.child_arguments import child_arguments
(qualified_name,) = child_arguments(qualified_name=str)
module = importlib.import_module(qualified_name)
namespace = vars(module)
print(json.dumps({
    "names": [name for name in namespace if not name.startswith("__") or name == "__test__"],
    "doc": module.__doc__,
    "tables": {name: list(namespace[name].items())
               for name in ("IAM_URLS", "QUORVEX_URL_PATTERNS") if name in namespace},
    "docstrings": {name: namespace[name].__doc__
                   for name in ("get_iam_url_from_qx_url", "get_iam_url") if name in namespace},
    "test_keys": list(namespace["__test__"]),
    "strings": {name: value for name, value in namespace.items()
                if not name.startswith("__") and isinstance(value, str)},
}))
