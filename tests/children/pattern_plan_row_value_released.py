import builtins, importlib
from support.facts import REALM_LOOKUP
module = importlib.import_module(REALM_LOOKUP)
table = {r"\.first": "".join(["sand", "box"])}
endpoints = {"sandbox": "sandbox endpoint"}
armed = []

def missing(name):
    if name != "IAM_URLS":
        raise AttributeError(name)
    if armed:
        table.clear()
    return endpoints

module.QUORVEX_URL_PATTERNS = table
del module.IAM_URLS
builtins.__getattr__ = missing
url = "https://x.first"
warm = [module.get_iam_url_from_qx_url(url) for _ in range(3)]
armed.append(True)
print(repr((warm, module.get_iam_url_from_qx_url(url))))
