import builtins, gc, importlib, json, re, weakref
from support.deployment_urls import url_for
from support.facts import REALM_LOOKUP

class Parked:
    pass

owners = [builtins, re, re._parser]
for owner in owners:
    owner.PARKED = Parked()
references = [weakref.ref(owner.PARKED) for owner in owners]
module = importlib.import_module(REALM_LOOKUP)
pattern, key = next(iter(module.QUORVEX_URL_PATTERNS.items()))
url = url_for(pattern)
right = [module.get_iam_url_from_qx_url(url) is module.IAM_URLS[key] for _ in range(10)]
for owner in owners:
    del owner.PARKED
gc.collect()
re.purge()
right.append(module.get_iam_url_from_qx_url(url) is module.IAM_URLS[key])
print(json.dumps({"alive": [reference() is not None for reference in references],
                  "right": all(right), "fast": (str, pattern, 0) not in re._cache2}))
