import importlib, json, os, re, _testcapi
from support.child_arguments import child_arguments
from support.deployment_urls import url_for
from support.facts import REALM_LOOKUP
from support.sweep_harness import forked, kind_under_failure
module = importlib.import_module(REALM_LOOKUP)
pattern, key = next(iter(module.QUORVEX_URL_PATTERNS.items()))
# Of the 2-byte kind, so that the call's one allocation that can fail it is its
# lowered copy for the KPZ test.
url, expected = url_for(pattern) + "/\u0100", module.IAM_URLS[key]

def attempt(start):
    kind = kind_under_failure(start, lambda: module.get_iam_url_from_qx_url(url), expected)
    again = module.get_iam_url_from_qx_url(url) is expected
    # Only a row searched through re.search leaves its pattern in re's cache.
    re.purge()
    module.get_iam_url_from_qx_url(url)
    fast = (str, pattern, 0) not in re._cache2
    os.write(1, (json.dumps([start, kind, again, fast]) + "\n").encode())

(attempts,) = child_arguments(attempts=int)
for start in range(attempts):
    forked(lambda: attempt(start))
