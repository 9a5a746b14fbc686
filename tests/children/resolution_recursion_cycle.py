import functools, importlib, json, operator, sys, threading, types
from support.deployment_urls import NO_MATCH_URL
from support.facts import REALM_LOOKUP
realm_lookup = importlib.import_module(REALM_LOOKUP)

namespace = vars(realm_lookup)
get_iam_url, from_url = realm_lookup.get_iam_url, realm_lookup.get_iam_url_from_qx_url
url = NO_MATCH_URL
cycles = {
    # get_iam_url reaching itself again, directly and through a C-level callable.
    "resolver is get_iam_url": ("get_iam_url_from_qx_url", get_iam_url, get_iam_url),
    "resolver is a partial": ("get_iam_url_from_qx_url", functools.partial(get_iam_url), get_iam_url),
    "search is a partial": (
        "re", types.SimpleNamespace(search=functools.partial(get_iam_url)), lambda: from_url(url)),
}
outcome = {}

def raised_by(call):
    try:
        call()
    except BaseException as error:
        return [type(error).__name__, str(error)]
    return None

def host_cycle():
    # The same kind of cycle made of the host's own C-level callables alone: a
    # staticmethod object, which the host calls through its guarded call, and
    # a partial of a methodcaller that reads it back.  Plain functions would
    # meet the limit of interpreted frames instead, which words it otherwise.
    holder = types.SimpleNamespace()
    holder.again = staticmethod(functools.partial(operator.methodcaller("again"), holder))
    return holder.again

def run_cycles():
    outcome["host"] = raised_by(host_cycle())
    for name, (bound_name, value, call) in cycles.items():
        saved = namespace[bound_name]
        namespace[bound_name] = value
        try:
            outcome[name] = raised_by(call)
        finally:
            namespace[bound_name] = saved

# From 3.13 on the host allows thousands of nested C calls before the guard
# trips; a sanitizer build's frames are larger, so the cycles get a roomy stack.
threading.stack_size(512 * 1024 * 1024)
worker = threading.Thread(target=run_cycles)
worker.start()
worker.join()
outcome["after"] = get_iam_url() == realm_lookup.IAM_URLS["prod"]
print(json.dumps(outcome))
