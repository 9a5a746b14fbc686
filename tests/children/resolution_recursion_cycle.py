import functools, importlib, json, sys, threading, types
from facts import NO_MATCH_URL, REALM_LOOKUP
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

def run_cycles():
    for name, (bound_name, value, call) in cycles.items():
        saved = namespace[bound_name]
        namespace[bound_name] = value
        try:
            call()
        except RecursionError as error:
            outcome[name] = str(error)
        except BaseException as error:
            outcome[name] = repr(error)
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
