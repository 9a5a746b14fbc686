"""Helpers shared by the tests of the realm_lookup function objects."""

import importlib
import traceback

MODULE_NAME = "velmora_metrics_plugin.common.utils.realm_lookup"
SOURCE_PATH = MODULE_NAME.replace(".", "/")
DEFINITION_LINES = {"get_iam_url_from_qx_url": 55, "get_iam_url": 107}

# Imported at collection time so that case tables can follow the shipped tables.
realm_lookup = importlib.import_module(MODULE_NAME)
PATTERN_ROWS = list(realm_lookup.QUORVEX_URL_PATTERNS.items())


def entry_name(function_name: str) -> str:
    return f"{MODULE_NAME}.{function_name}"


def native_entries(excinfo):
    """(name, filename, line) of every traceback entry that does not come from Python code.

    The test's own frames and any Python stand-ins are left out, so what remains
    is what the module added.
    """
    return [
        (frame.name, frame.filename, frame.lineno)
        for frame in traceback.extract_tb(excinfo.tb)
        if not frame.filename.endswith(".py")
    ]


def entries(*pairs):
    """Expected native entries from (function name, line) pairs, outermost first."""
    return [(entry_name(name), SOURCE_PATH, line) for name, line in pairs]


def url_for(pattern: str, tenant: str = "tenant") -> str:
    """A deployment URL whose host name ends with the suffix a pattern row stands for."""
    return "https://" + tenant + pattern.replace("\\", "")


class Marker:
    """A distinct endpoint value, so results can be checked by identity."""

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return f"Marker({self.key!r})"


def marked_endpoints():
    return {key: Marker(key) for key in ("dev", "test", "prod")}
