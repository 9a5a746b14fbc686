"""A plain-Python model of the two realm_lookup resolution functions, made from
the module's source listing itself.

The listing's code is compiled and run in a namespace of its own; its
functions then keep only themselves there, and every other name they read
(`IAM_URLS`, `QUORVEX_URL_PATTERNS`, `re`) comes from the namespace they are
given, at every call, then from the built-in names.  So the model follows
whatever a test installs in the live module namespace, while
`get_iam_url_from_qx_url` inside the model is always the model's own.
`plain_module` instead runs the listing as a module of its own, as plain
Python would import it: a baseline of what the host itself does.
"""

import ast
import types

from support.facts import FUNCTION_NAMES, REALM_LOOKUP_LISTING

# Frames of the model must not pass for the module's own entries
# (facts.native_entries leaves out file names that start with "<").
MODEL_FILENAME = "<realm_lookup model>"
LISTING_SOURCE = "\n".join(REALM_LOOKUP_LISTING.lines) + "\n"


def environment_groups():
    """((words, key), ...) of get_iam_url's `if environment in (words): return IAM_URLS[key]`."""
    tree = ast.parse(LISTING_SOURCE)
    function = next(node for node in tree.body
                    if isinstance(node, ast.FunctionDef) and node.name == "get_iam_url")
    groups = []
    for node in ast.walk(function):
        if (isinstance(node, ast.If) and isinstance(node.test, ast.Compare)
                and isinstance(node.test.ops[0], ast.In)):
            words = ast.literal_eval(node.test.comparators[0])
            key = ast.literal_eval(node.body[0].value.slice)
            groups.append((words, key))
    return tuple(groups)


ENVIRONMENT_GROUPS = environment_groups()


class ModelNamespace(dict):
    """The model functions' globals: the functions themselves, and for any
    other name a lookup in `live`; a KeyError sends the host on to the built-ins."""

    def __init__(self, live):
        super().__init__()
        self.live = live

    def __missing__(self, name):
        return self.live[name]


def model_functions(namespace):
    """(get_iam_url_from_qx_url, get_iam_url) reading their names from `namespace`."""
    own = ModelNamespace(namespace)
    exec(compile(LISTING_SOURCE, MODEL_FILENAME, "exec"), own)
    kept = {name: dict.__getitem__(own, name) for name in FUNCTION_NAMES}
    dict.clear(own)
    dict.update(own, kept)
    return tuple(kept[name] for name in FUNCTION_NAMES)


def plain_module():
    """The listing run as a plain-Python module of its own: the same
    statements and calls, interpreted, for what the host itself does where a
    test puts the compiled module."""
    module = types.ModuleType("plain realm_lookup")
    exec(compile(LISTING_SOURCE, MODEL_FILENAME, "exec"), vars(module))
    return module
