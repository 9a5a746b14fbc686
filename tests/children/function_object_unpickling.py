import importlib, pickle
from support.child_arguments import child_arguments
qualified_name, payload = child_arguments(qualified_name=str, payload=bytes.fromhex)
loaded = pickle.loads(payload)
module = importlib.import_module(qualified_name)
assert loaded[0] is module.get_iam_url, loaded
assert loaded[1] is module.get_iam_url_from_qx_url, loaded
