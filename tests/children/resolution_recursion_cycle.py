import functools, json, operator, sys, threading, types
from support import built
from support.deployment_urls import NO_MATCH_URL

url = NO_MATCH_URL
cycles = {
    # get_iam_url reaching itself again, directly and through a C-level callable.
    "resolver is get_iam_url": ("get_iam_url_from_qx_url", built.GET, built.GET),
    "resolver is a partial": ("get_iam_url_from_qx_url", functools.partial(built.GET), built.GET),
    "search is a partial": (
        "re", types.SimpleNamespace(search=functools.partial(built.GET)), lambda: built.FROM_URL(url)),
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
        saved = built.NAMESPACE[bound_name]
        built.NAMESPACE[bound_name] = value
        try:
            outcome[name] = raised_by(call)
        finally:
            built.NAMESPACE[bound_name] = saved

# From 3.13 on the host allows thousands of nested C calls before the guard
# trips; a sanitizer build's frames are larger, so the cycles get a roomy stack.
threading.stack_size(512 * 1024 * 1024)
worker = threading.Thread(target=run_cycles)
worker.start()
worker.join()
outcome["after"] = built.GET() == built.realm_lookup.IAM_URLS["prod"]
print(json.dumps(outcome))
