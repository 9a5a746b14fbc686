import importlib, sys
module = importlib.import_module(sys.argv[1])
for function in (module.get_iam_url_from_qx_url, module.get_iam_url):
    assert function.__dict__ == {} and type(function.__dict__) is dict
    assert function.__annotations__ == {}
    assert function.__annotations__ is not function.__dict__
