import importlib, json, os, re, _testcapi
from support.child_arguments import child_arguments
from support.facts import REALM_LOOKUP
from support.sweep_harness import forked, kind_under_failure
module = importlib.import_module(REALM_LOOKUP)
rows = {fr"\.extra{index}\.example": "test" for index in range(40)}
module.QUORVEX_URL_PATTERNS = rows
last = list(rows)[-1]
url, expected = "https://tenant" + last.replace("\\", ""), module.IAM_URLS["test"]
assert module.get_iam_url_from_qx_url(url) is expected


def attempt(start):
    rows[r"\.fresh\.example"] = "dev"  # the next call makes the plan afresh
    re.purge()
    kind = kind_under_failure(start, lambda: module.get_iam_url_from_qx_url(url), expected)
    walked = (str, last, 0) in re._cache2
    again = module.get_iam_url_from_qx_url(url) is expected
    re.purge()
    module.get_iam_url_from_qx_url(url)
    scanned = (str, last, 0) not in re._cache2
    os.write(1, (json.dumps([start, kind, walked, again, scanned]) + "\n").encode())


(attempts,) = child_arguments(attempts=int)
for start in range(attempts):
    forked(lambda: attempt(start))
