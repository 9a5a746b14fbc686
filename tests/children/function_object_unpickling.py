import importlib, pickle, sys
loaded = pickle.loads(bytes.fromhex(sys.argv[2]))
module = importlib.import_module(sys.argv[1])
assert loaded[0] is module.get_iam_url, loaded
assert loaded[1] is module.get_iam_url_from_qx_url, loaded
