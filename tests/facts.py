"""What the tests know about the two modules, each fact written once.

Plain Python without pytest: the child interpreters the tests start import it
too (conftest.run_python puts this directory on their PYTHONPATH), and so does
bench/imports.py, for the module names.
"""

REALM_LOOKUP = "velmora_metrics_plugin.common.utils.realm_lookup"
SCORE_TEXTS = "velmora_metrics_plugin.nyra.nyra_pavlet.metrics.privacy.data_leakage.score_texts"


def source_path_of(qualified_name: str) -> str:
    """The file name a module's traceback entries and code objects carry."""
    return qualified_name.replace(".", "/")


REALM_LOOKUP_PATH = source_path_of(REALM_LOOKUP)
SCORE_TEXTS_PATH = source_path_of(SCORE_TEXTS)

# The line of each realm_lookup function's definition: its code object's first
# line, the line of its binding errors and of the statement that defines it.
DEFINITION_LINES = {"get_iam_url_from_qx_url": 55, "get_iam_url": 107}


class ModuleFacts:
    """One module's names (a plain class: this file imports nothing)."""

    __slots__ = ("short_name", "qualified_name", "bound_names")

    def __init__(self, short_name: str, qualified_name: str, bound_names: tuple):
        self.short_name = short_name
        self.qualified_name = qualified_name
        # The names the module's own statements bind, in binding order.
        self.bound_names = bound_names

    def __repr__(self):
        return f"ModuleFacts({self.short_name!r})"

    @property
    def source_path(self) -> str:
        return source_path_of(self.qualified_name)

    @property
    def init_name(self) -> str:
        return "init " + self.qualified_name

    @property
    def reinitialisation_message(self) -> str:
        return (
            f"Module '{self.short_name}' has already been imported. "
            "Re-initialisation is not supported."
        )


REALM_LOOKUP_NAMES = (
    "urlparse",
    "re",
    "IAM_URLS",
    "QUORVEX_URL_PATTERNS",
    "get_iam_url_from_qx_url",
    "get_iam_url",
    "__test__",
)
SCORE_TEXTS_NAMES = (
    "ERR_EMPTY",
    "ERR_NO_KEY",
    "ERR_NOT_SAME_LENGTH",
    "ERR_SIZE",
    "ERR_SUM",
    "ERR_POSITIVE",
    "ERR_VALUE",
    "ERR_SCORE",
    "ERR_CREATE_PATH",
    "DEBUG_REPORT",
    "INFO_USER_PROMPT",
    "INFO_REFERENCE",
    "INFO_PRED",
    "INFO_ID",
    "INFO_SENTENCE_ID",
    "INFO_METRIC_SCORES",
    "__test__",
)

MODULES = [
    ModuleFacts("realm_lookup", REALM_LOOKUP, REALM_LOOKUP_NAMES),
    ModuleFacts("score_texts", SCORE_TEXTS, SCORE_TEXTS_NAMES),
]


def facts_named(short_name: str) -> ModuleFacts:
    return next(facts for facts in MODULES if facts.short_name == short_name)


def entry_name(function_name: str) -> str:
    """The name a realm_lookup function's traceback entries carry."""
    return f"{REALM_LOOKUP}.{function_name}"


def docstring_key(function_name: str) -> str:
    """The __test__ key under which realm_lookup keeps a function's docstring."""
    return f"{function_name} (line {DEFINITION_LINES[function_name]})"


def native_entries(tb):
    """(name, filename, line) of every traceback entry that no Python code made,
    outermost first: what our modules added.

    The caller's own frames, any Python stand-ins, the frozen import machinery
    and `python -c` code are left out.  Names and lines are the ones the
    traceback module shows; they are read here without importing it, so that a
    child process under allocation sweeps loads nothing more than this file.
    """
    return [(entry.tb_frame.f_code.co_name, entry.tb_frame.f_code.co_filename,
             shown_line(entry.tb_frame.f_code, entry)) for entry in native_tracebacks(tb)]


def native_tracebacks(tb):
    """The traceback objects of the entries native_entries describes."""
    found = []
    while tb is not None:
        filename = tb.tb_frame.f_code.co_filename
        if not filename.endswith(".py") and not filename.startswith("<"):
            found.append(tb)
        tb = tb.tb_next
    return found


def entry_codes(tb):
    """The code objects of those entries, for checks of their identity."""
    return [entry.tb_frame.f_code for entry in native_tracebacks(tb)]


def shown_line(code, tb):
    """The line the traceback module shows for an entry: that of the
    instruction's position, else the entry's own."""
    if tb.tb_lasti >= 0:
        for index, (line, *_) in enumerate(code.co_positions()):
            if index == tb.tb_lasti // 2:
                if line is not None:
                    return line
                break
    return tb.tb_lineno


def our_entries(tb):
    """[name, line] of the entries our modules added, outermost first (JSON-ready)."""
    return [[name, line] for name, _, line in native_entries(tb)]


def url_for(pattern: str, tenant: str = "tenant") -> str:
    """A deployment URL whose host name ends with the suffix a pattern row stands for."""
    return "https://" + tenant + pattern.replace("\\", "")


def failing_resolver(url):
    """A stand-in for get_iam_url_from_qx_url that always raises."""
    raise LookupError("resolver failed")


def failed_imports(qualified_name: str, count: int) -> None:
    """Imports the module `count` times while the caller makes each attempt fail.

    Each failed module is taken out of the module table, so the next attempt
    builds a new one, as a caller retrying the import would.
    """
    import importlib
    import sys

    for _ in range(count):
        try:
            importlib.import_module(qualified_name)
        except ImportError:
            pass
        else:
            raise SystemExit("import unexpectedly succeeded")
        sys.modules.pop(qualified_name, None)
