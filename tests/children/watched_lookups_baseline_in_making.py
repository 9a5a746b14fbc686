import builtins, importlib, json, os, re
from support.child_arguments import child_arguments
from support.deployment_urls import url_for
from support.facts import REALM_LOOKUP
from support.sweep_harness import forked

(calls_before,) = child_arguments(calls_before=json.loads)
module = importlib.import_module(REALM_LOOKUP)
pattern, key = next(iter(module.QUORVEX_URL_PATTERNS.items()))
url, expected = url_for(pattern), module.IAM_URLS[key]


def served():
    """The row searched without calling re.search (which leaves it in re's
    cache), or the name of what the call raised."""
    re.purge()
    try:
        assert module.get_iam_url_from_qx_url(url) is expected
    except NameError:
        return "NameError"
    return (str, pattern, 0) not in re._cache2


def pass_through(function):
    return lambda *args: function(*args)


# name: (namespace, name, what to bind there; None deletes it)
CHANGES = {
    "re._compiler._code replaced": (vars(re._compiler), "_code", pass_through(re._compiler._code)),
    "builtins.len replaced": (vars(builtins), "len", pass_through(len)),
    "re._parser.len bound": (vars(re._parser), "len", len),
    "re._compiler._code deleted": (vars(re._compiler), "_code", None),
    "re._compile replaced": (vars(re), "_compile", pass_through(re._compile)),
}
MISSING = object()


def attempt(change, calls):
    namespace, name, value = CHANGES[change]
    for _ in range(calls):
        module.get_iam_url_from_qx_url(url)
    seen = [served()]
    saved = namespace.get(name, MISSING)
    if value is None:
        del namespace[name]
    else:
        namespace[name] = value
    seen.append(served())
    if saved is MISSING:
        del namespace[name]
    else:
        namespace[name] = saved
    seen.append(served())
    for _ in range(300):  # the baseline is complete by now, whatever the count
        module.get_iam_url_from_qx_url(url)
    seen.append(served())
    os.write(1, (json.dumps([change, calls, seen]) + "\n").encode())


for change in CHANGES:
    for calls in calls_before:
        forked(lambda: attempt(change, calls))
