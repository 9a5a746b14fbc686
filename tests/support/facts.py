"""What the tests know about the two modules, each fact written once.

Plain Python without pytest: the child interpreters the tests start import it
too (support.processes.run_python puts tests/ on their PYTHONPATH), and so does
bench/imports.py, for the module names.  Statement lines, docstrings and
tables are read from the source listings of this tree by the reader the
build uses (build_support/listing_facts.py), each statement found by the
text of its anchor there.
"""

REALM_LOOKUP = "velmora_metrics_plugin.common.utils.realm_lookup"
SCORE_TEXTS = "velmora_metrics_plugin.nyra.nyra_pavlet.metrics.privacy.data_leakage.score_texts"


def source_path_of(qualified_name: str) -> str:
    """The file name a module's traceback entries and code objects carry."""
    return qualified_name.replace(".", "/")


REALM_LOOKUP_PATH = source_path_of(REALM_LOOKUP)
SCORE_TEXTS_PATH = source_path_of(SCORE_TEXTS)

# tests/support/facts.py, two directories down.
PROJECT_DIRECTORY = __file__.rsplit("/", 3)[0]
LISTINGS_DIRECTORY = PROJECT_DIRECTORY + "/listings"


def _load_listing_facts():
    """build_support/listing_facts.py, the reader the build uses too, loaded by
    its path: sys.path stays as the tests' processes have it."""
    import importlib.util
    import sys

    spec = importlib.util.spec_from_file_location(
        "listing_facts", PROJECT_DIRECTORY + "/build_support/listing_facts.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


listing_facts = _load_listing_facts()


def read_listing(qualified_name: str):
    """A module's source listing in this tree, with its anchored statements."""
    source_path = source_path_of(qualified_name)
    return listing_facts.Listing(f"{LISTINGS_DIRECTORY}/{source_path}", source_path)


# The line of the exec step's own steps and of the doctest map built last:
# the module's first.
MODULE_LINE = 1

# Every line a traceback entry of realm_lookup can name, by its statement's
# anchor (build_support/listing_facts.py).
REALM_LOOKUP_LISTING = read_listing(REALM_LOOKUP)
_line_of = REALM_LOOKUP_LISTING.line_of
URLPARSE_IMPORT_LINE = _line_of("import_urlparse")
RE_IMPORT_LINE = _line_of("import_re")
IAM_URLS_LINE = _line_of("iam_urls")
IAM_URLS_FIRST_KEY_LINE = REALM_LOOKUP_LISTING.value_line_of("iam_urls")
PATTERNS_LINE = _line_of("patterns")
PATTERNS_FIRST_KEY_LINE = REALM_LOOKUP_LISTING.value_line_of("patterns")
# realm_lookup's functions, in listing order.
FUNCTION_NAMES = ("get_iam_url_from_qx_url", "get_iam_url")
# The line of each realm_lookup function's definition: its code object's first
# line, the line of its binding errors and of the statement that defines it.
DEFINITION_LINES = {function.name: function.line for function in REALM_LOOKUP_LISTING.functions}
FALSE_URL_TEST_LINE = _line_of("if_not_qx_url")
FALSE_URL_RETURN_LINE = _line_of("return_prod_for_no_url")
KPZ_TEST_LINE = _line_of("if_kpz")
ROW_LOOP_LINE = _line_of("pattern_loop")
ROW_SEARCH_LINE = _line_of("if_search")
ROW_RETURN_LINE = _line_of("return_row_url")
NO_ROW_RETURN_LINE = _line_of("return_prod_for_no_match")
ENVIRONMENT_TEST_LINE = _line_of("if_environment")
ENVIRONMENT_LOWER_LINE = _line_of("lower_environment")
DEV_WORDS_LINE = _line_of("if_dev_words")
DEV_RETURN_LINE = _line_of("return_dev")
TEST_WORDS_LINE = _line_of("if_test_words")
TEST_RETURN_LINE = _line_of("return_test")
PROD_WORDS_LINE = _line_of("if_prod_words")
PROD_RETURN_LINE = _line_of("return_prod")
URL_DECIDES_LINE = _line_of("return_from_qx_url")
del _line_of
# The statements of realm_lookup's own steps at import, and of each function's body.
REALM_LOOKUP_STATEMENT_LINES = (URLPARSE_IMPORT_LINE, RE_IMPORT_LINE, IAM_URLS_LINE,
                                IAM_URLS_FIRST_KEY_LINE, PATTERNS_LINE, PATTERNS_FIRST_KEY_LINE,
                                *DEFINITION_LINES.values())
FROM_URL_BODY_LINES = (FALSE_URL_TEST_LINE, FALSE_URL_RETURN_LINE, KPZ_TEST_LINE, ROW_LOOP_LINE,
                       ROW_SEARCH_LINE, ROW_RETURN_LINE, NO_ROW_RETURN_LINE)
GET_BODY_LINES = (ENVIRONMENT_TEST_LINE, ENVIRONMENT_LOWER_LINE, DEV_WORDS_LINE, DEV_RETURN_LINE,
                  TEST_WORDS_LINE, TEST_RETURN_LINE, PROD_WORDS_LINE, PROD_RETURN_LINE,
                  URL_DECIDES_LINE)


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

# The (pattern, key) rows QUORVEX_URL_PATTERNS ships with, as the listing
# writes them: equal to the module's own (built.PATTERN_ROWS), and at hand
# at collection, when the module is not imported yet.
LISTING_PATTERN_ROWS = REALM_LOOKUP_LISTING.string_tables["QUORVEX_URL_PATTERNS"]

# The line of each score_texts constant's store.
SCORE_TEXTS_LISTING = read_listing(SCORE_TEXTS)
SCORE_TEXTS_STORE_LINES = {name: line for name, _, line in SCORE_TEXTS_LISTING.string_constants}

MODULES = [
    ModuleFacts("realm_lookup", REALM_LOOKUP, REALM_LOOKUP_NAMES),
    ModuleFacts("score_texts", SCORE_TEXTS, SCORE_TEXTS_NAMES),
]


def facts_named(short_name: str) -> ModuleFacts:
    return next(facts for facts in MODULES if facts.short_name == short_name)


def entry_name(function_name: str) -> str:
    """The name a realm_lookup function's traceback entries carry."""
    return f"{REALM_LOOKUP}.{function_name}"


def entries(*pairs):
    """Expected native entries from (function name, line) pairs, outermost first."""
    return [(entry_name(name), REALM_LOOKUP_PATH, line) for name, line in pairs]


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
