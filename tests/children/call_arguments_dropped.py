# A functools.partial holds the argument of the call it makes and passes it
# borrowed; code that the call runs reconfigures the partial, dropping that
# argument, and then fills the freed memory with other URLs.  --scenario names
# what runs the code, --entry the entry ("vector call" or "tp_call").
# Prints what the call returned, and what the plain-Python model returns.
import functools, json
from support import resolution_model
from support.child_arguments import child_arguments
from support.facts import REALM_LOOKUP
import importlib

module = importlib.import_module(REALM_LOOKUP)
namespace = vars(module)
scenario, entry = child_arguments(scenario=str, entry=str)
QA_URL = "https://acme.aws.qa.quorvex.example" + "y" * 10


def refill_freed_memory():
    global junk
    junk = [("https://acme.aws.dev.quorvex.example" + "x" * 10)[:-1] + c for c in "abcdefgh"]


def reconfigured(p, function):
    p.__setstate__((function, ("placeholder",), {}, None))
    refill_freed_memory()


def outcome(function_name, make_arguments, install):
    """What `function_name` returns when called through a partial whose
    stored arguments `make_arguments(p)` builds, with `install(p)` run first."""
    results = []
    for functions in (namespace, dict(zip(resolution_model.FUNCTION_NAMES,
                                          resolution_model.model_functions(namespace)))):
        function = functions[function_name]
        target = function if entry == "vector call" else function.__call__
        holder = {}
        # The partial holds the only references to the arguments.
        holder["p"] = functools.partial(
            target, *make_arguments(lambda: reconfigured(holder["p"], target)))
        with install(lambda: reconfigured(holder["p"], target)):
            results.append(holder["p"]())
    return results


class Nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def plain(_reconfigure):
    return Nothing()


class SearchStandIn:
    def __init__(self, reconfigure):
        self.reconfigure = reconfigure

    def __enter__(self):
        self.saved = namespace["re"]
        real = self.saved
        reconfigure = self.reconfigure

        class StandIn:
            @staticmethod
            def search(pattern, url):
                reconfigure()
                return real.search(pattern, url)

        namespace["re"] = StandIn
        return self

    def __exit__(self, *exc):
        namespace["re"] = self.saved
        return False


if scenario == "lower":
    def arguments(reconfigure):
        class Url(str):
            def lower(self):
                reconfigure()
                return str.lower(self)
        return (Url(QA_URL),)
    seen = outcome("get_iam_url_from_qx_url", arguments, plain)
elif scenario == "search":
    seen = outcome("get_iam_url_from_qx_url", lambda _r: ("".join([QA_URL]),), SearchStandIn)
else:  # the comparison of a lowered environment with the words
    def arguments(reconfigure):
        class Word:
            def __eq__(self, other):
                reconfigure()
                return False

        class Environment(str):
            def lower(self):
                return Word()
        return ("".join([QA_URL]), Environment("Staging"))
    seen = outcome("get_iam_url", arguments, plain)
print(json.dumps({"native": seen[0], "model": seen[1]}))
