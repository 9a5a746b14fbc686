"""Helpers shared by the tests of the realm_lookup function objects."""

import importlib

from support.facts import REALM_LOOKUP

# Imported at collection time so that case tables can follow the shipped tables.
realm_lookup = importlib.import_module(REALM_LOOKUP)
PATTERN_ROWS = list(realm_lookup.QUORVEX_URL_PATTERNS.items())

