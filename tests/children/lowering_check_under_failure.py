import _imp, _testcapi, importlib.util, json
import re, urllib.parse  # the statements' own imports, before any failure
from support.child_arguments import child_arguments
from support.deployment_urls import CAPITAL_KPZ_URL
from support.sweep_harness import forked

(qualified_name,) = child_arguments(qualified_name=str)
spec = importlib.util.find_spec(qualified_name)


def imported_and_used(start, stop):
    # The import with allocations from `start` (to `stop`, 0: on) failing: 3
    # when it failed, else 10 with the shortcut on, 11 with it off, 20 more
    # after a wrong answer.
    _testcapi.set_nomemory(start, stop)
    try:
        module = _imp.create_dynamic(spec)
        _imp.exec_dynamic(module)
    except BaseException:
        _testcapi.remove_mem_hooks()
        return 3
    _testcapi.remove_mem_hooks()
    right = (module.get_iam_url_from_qx_url(CAPITAL_KPZ_URL) is None
             and module.get_iam_url(CAPITAL_KPZ_URL, "PROD") is module.IAM_URLS["prod"]
             and module.get_iam_url(CAPITAL_KPZ_URL, "PRODx") is None)
    # With the shortcut off the KPZ test makes a lowered copy.
    _testcapi.set_nomemory(0, 0)
    try:
        module.get_iam_url_from_qx_url(CAPITAL_KPZ_URL)
        lowered = False
    except MemoryError:
        lowered = True
    _testcapi.remove_mem_hooks()
    return (11 if lowered else 10) + (0 if right else 20)


def attempt(start, stop):
    return forked(lambda: imported_and_used(start, stop))


# The check is the import's last step and cannot fail it: the first start from
# which failing every allocation lets the import through is the check's first
# allocation.  Only the check's own allocations are swept one by one (the
# host's type creation, earlier, has single-failure faults of its own).
low, high = 1, 5000
while low < high:
    middle = (low + high) // 2
    if attempt(middle, 0) in (10, 11, 30, 31):
        high = middle
    else:
        low = middle + 1
print(json.dumps([attempt(start, start + 1) for start in range(low, low + 16)]))
