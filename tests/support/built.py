"""The installed modules, imported at their first use, the names the tests
take from them, and their namespaces kept as they were.

Nothing here imports a module until a fixture or a test reads one of these
names (`built.FROM_URL`), so a missing or broken build fails the tests that
need it, each saying why, while collection and every other test go on.  A
test module reads them inside its tests, never at its own import.

The first read binds every realm_lookup name at once, from the module as its
import left it: the fixture that keeps the namespaces reads them before any
test runs, so no change a test makes to the namespace reaches them.

- `realm_lookup`, `score_texts`: the modules.
- `NAMESPACE`: realm_lookup's namespace, the dictionary itself.
- `FROM_URL`, `GET`: get_iam_url_from_qx_url and get_iam_url;
  `FUNCTIONS` both, by name.
- `PATTERN_ROWS`: the (pattern, key) rows that QUORVEX_URL_PATTERNS ships
  with, the module's own objects (facts.LISTING_PATTERN_ROWS holds equal
  ones, read from the listing, for case tables made at collection).
- `SHIPPED_ENDPOINTS`, `SHIPPED_PATTERNS`: copies of the two tables as shipped.

A child program may import these names as it starts (`from support.built
import FROM_URL`): that imports the module there and then.
"""

import contextlib
import importlib
import sys

from support.facts import FUNCTION_NAMES, REALM_LOOKUP, SCORE_TEXTS


class BuildUnavailable(ImportError):
    """An installed module that does not import: the build is missing or broken."""


def imported(qualified_name: str):
    """The module, imported if it is not yet; BuildUnavailable, with the
    import's own error as its cause, when it cannot be."""
    try:
        return importlib.import_module(qualified_name)
    except Exception as error:  # whatever the failed import raised
        raise BuildUnavailable(
            f"{qualified_name} does not import ({type(error).__name__}: {error}): the build "
            "is missing or broken; scripts/test builds and installs it") from error


def _realm_lookup_names() -> dict:
    module = imported(REALM_LOOKUP)
    namespace = vars(module)
    return {
        "realm_lookup": module,
        "NAMESPACE": namespace,
        "FROM_URL": namespace["get_iam_url_from_qx_url"],
        "GET": namespace["get_iam_url"],
        "FUNCTIONS": {name: namespace[name] for name in FUNCTION_NAMES},
        "PATTERN_ROWS": list(namespace["QUORVEX_URL_PATTERNS"].items()),
        "SHIPPED_ENDPOINTS": dict(namespace["IAM_URLS"]),
        "SHIPPED_PATTERNS": dict(namespace["QUORVEX_URL_PATTERNS"]),
    }


_BINDERS = {"score_texts": lambda: {"score_texts": imported(SCORE_TEXTS)}}
_BINDERS.update(dict.fromkeys(
    ["realm_lookup", "NAMESPACE", "FROM_URL", "GET", "FUNCTIONS", "PATTERN_ROWS",
     "SHIPPED_ENDPOINTS", "SHIPPED_PATTERNS"], _realm_lookup_names))


def __getattr__(name):
    # Called only for names not bound yet: once bound, a name is a global.
    if name not in _BINDERS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    names = _BINDERS[name]()
    globals().update(names)
    return names[name]


def importable_modules() -> list:
    """The modules that import, for what keeps them as they were: one that
    does not is left to the tests that use it, which fail."""
    found = []
    for name in ("realm_lookup", "score_texts"):
        try:
            found.append(getattr(sys.modules[__name__], name))
        except BuildUnavailable:
            pass
    return found


def same_items(table: dict, items: list) -> bool:
    """Whether `table` holds exactly these (key, value) objects, in this order."""
    return len(table) == len(items) and all(
        key is saved_key and value is saved_value
        for (key, value), (saved_key, saved_value) in zip(table.items(), items))


@contextlib.contextmanager
def kept_as_they_are(*tables: dict):
    """Puts each dictionary back as it was, in its order, when the block ends.

    Deleting a name and adding it back (monkeypatch.delitem does) moves it to
    the end; a later star import or walk of the table sees that.  A dictionary
    left unchanged is not touched, so its watchers see no event.
    """
    saved = [(table, list(table.items())) for table in tables]
    try:
        yield
    finally:
        for table, items in saved:
            if not same_items(table, items):
                table.clear()
                table.update(items)
