"""Helpers shared by the tests of the realm_lookup function objects."""

import importlib
import re

from support.facts import REALM_LOOKUP, REALM_LOOKUP_PATH, entry_name

# Imported at collection time so that case tables can follow the shipped tables.
realm_lookup = importlib.import_module(REALM_LOOKUP)
PATTERN_ROWS = list(realm_lookup.QUORVEX_URL_PATTERNS.items())


def entries(*pairs):
    """Expected native entries from (function name, line) pairs, outermost first."""
    return [(entry_name(name), REALM_LOOKUP_PATH, line) for name, line in pairs]


class Marker:
    """A distinct endpoint value, so results can be checked by identity."""

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return f"Marker({self.key!r})"


def marked_endpoints():
    return {key: Marker(key) for key in ("dev", "test", "prod")}


def touch_re_namespace():
    """A store and a deletion in re's namespace that leave it as it was: the
    next call looks at re afresh, with none of its patterns kept."""
    re.EVENT = None
    del re.EVENT
