import importlib
from support.child_arguments import child_arguments
(qualified_name,) = child_arguments(qualified_name=str)
module = importlib.import_module(qualified_name)
for function in (module.get_iam_url_from_qx_url, module.get_iam_url):
    assert function.__dict__ == {} and type(function.__dict__) is dict
    assert function.__annotations__ == {}
    assert function.__annotations__ is not function.__dict__
