"""What a module's source listing states, read from the listing itself.

The listing (listings/...) is the module written as the equivalent Python,
every statement on the line the module's traceback entries report for it.
The build (listing_header.py, run by CMake) takes the module's docstrings,
definition lines, statement lines and literal tables from here, and so do
the tests (tests/support/facts.py): each of these facts is written once, in the
listing, and each statement the module reports is named once, below.

Standard library only: CMake runs this with the interpreter it builds for.
"""

import ast

# The statements each module reports a line for, in listing order: (name,
# statement text).  A statement is found on the first line after the one
# named before it where a statement begins and whose text, without its
# indentation, is the one given.  A `def` is named after its function.
ANCHORS = {
    "velmora_metrics_plugin/common/utils/realm_lookup": (
        ("import_urlparse", "from urllib.parse import urlparse"),
        ("import_re", "import re"),
        ("iam_urls", "IAM_URLS = {"),
        ("patterns", "QUORVEX_URL_PATTERNS = {"),
        ("get_iam_url_from_qx_url", "def get_iam_url_from_qx_url(qx_url):"),
        ("if_not_qx_url", "if not qx_url:"),
        ("return_prod_for_no_url", 'return IAM_URLS["prod"]'),
        ("if_kpz", 'if "kpz" in qx_url.lower():'),
        ("pattern_loop", "for pattern, env_type in QUORVEX_URL_PATTERNS.items():"),
        ("if_search", "if re.search(pattern, qx_url):"),
        ("return_row_url", "return IAM_URLS[env_type]"),
        ("return_prod_for_no_match", 'return IAM_URLS["prod"]'),
        ("get_iam_url", "def get_iam_url(qx_url=None, environment=None):"),
        ("if_environment", "if environment:"),
        ("lower_environment", "environment = environment.lower()"),
        ("if_dev_words", 'if environment in ("dev", "development"):'),
        ("return_dev", 'return IAM_URLS["dev"]'),
        ("if_test_words", 'if environment in ("test", "qa", "staging", "stage"):'),
        ("return_test", 'return IAM_URLS["test"]'),
        ("if_prod_words", 'if environment in ("prod", "production"):'),
        ("return_prod", 'return IAM_URLS["prod"]'),
        ("return_from_qx_url", "return get_iam_url_from_qx_url(qx_url)"),
    ),
    # Every statement is a string constant's store, which reports its own
    # line (Listing.string_constants): nothing to name.
    "velmora_metrics_plugin/nyra/nyra_pavlet/metrics/privacy/data_leakage/score_texts": (),
}


class ListingError(Exception):
    """The listing lacks, or garbles, what the module takes from it."""


class Anchored:
    """An anchored statement: its line, and for a module-level assignment the
    line its value starts on (a failure to make the value reports that one)."""

    __slots__ = ("name", "text", "line", "value_line")

    def __init__(self, name, text, line, value_line):
        self.name = name
        self.text = text
        self.line = line
        self.value_line = value_line

    def __repr__(self):
        return f"Anchored({self.name!r}, line {self.line}, value line {self.value_line})"


class Function:
    """A module-level function: its definition line and docstring as written."""

    __slots__ = ("name", "line", "docstring")

    def __init__(self, name, line, docstring):
        self.name = name
        self.line = line
        self.docstring = docstring

    def __repr__(self):
        return f"Function({self.name!r}, line {self.line})"


class Listing:
    """One module's listing, parsed, with its anchored statements found."""

    def __init__(self, path, source_path):
        self.path = path
        with open(path, encoding="utf-8") as file:
            self.source = file.read()
        self.lines = self.source.splitlines()
        try:
            self.tree = ast.parse(self.source, filename=path)
        except SyntaxError as error:
            raise ListingError(f"{path}: not valid Python: {error}") from None
        if source_path not in ANCHORS:
            raise ListingError(f"{path}: no anchors are listed for {source_path!r}")
        # The first statement that begins on each line.
        self._statements = {}
        for node in ast.walk(self.tree):
            if isinstance(node, ast.stmt):
                self._statements.setdefault(node.lineno, node)
        self.anchored = {}
        last = 0
        for name, text in ANCHORS[source_path]:
            anchored = self._find(name, text, last)
            self.anchored[name] = anchored
            last = anchored.line

    def _find(self, name, text, after):
        for line in range(after + 1, len(self.lines) + 1):
            if line in self._statements and self.lines[line - 1].strip() == text:
                node = self._statements[line]
                if isinstance(node, ast.FunctionDef) and node.name != name:
                    raise ListingError(f"{self.path}:{line}: anchor {name!r} names the "
                                       f"definition of {node.name!r}; a def's anchor is its name")
                return Anchored(name, text, line, self._value_line(node))
        raise ListingError(f"{self.path}: no statement {text!r} (anchor {name!r}) after line "
                           f"{after} of the listing")

    def _value_line(self, node):
        """Where a module-level assignment's value starts: a dictionary's
        first key, else the value itself; None for any other statement."""
        if not (isinstance(node, ast.Assign) and node in self.tree.body):
            return None
        value = node.value
        if isinstance(value, ast.Dict) and value.keys and value.keys[0] is not None:
            return value.keys[0].lineno
        return value.lineno

    @property
    def named(self):
        """Every line the anchored statements report, and its text without
        indentation."""
        found = {}
        for anchored in self.anchored.values():
            for line in (anchored.line, anchored.value_line):
                if line is not None:
                    found[line] = self.lines[line - 1].strip()
        return dict(sorted(found.items()))

    def line_of(self, name):
        return self.anchored[name].line

    def value_line_of(self, name):
        return self.anchored[name].value_line

    @property
    def docstring(self):
        """The module's docstring as written (None without one)."""
        return ast.get_docstring(self.tree, clean=False)

    @property
    def functions(self):
        """The anchored module-level functions, in listing order."""
        return [Function(name, anchored.line,
                         ast.get_docstring(self._statements[anchored.line], clean=False))
                for name, anchored in self.anchored.items()
                if isinstance(self._statements[anchored.line], ast.FunctionDef)]

    def _module_assignments(self):
        """(name, value node, line) of each module-level `NAME = value`."""
        for node in self.tree.body:
            if (isinstance(node, ast.Assign) and len(node.targets) == 1
                    and isinstance(node.targets[0], ast.Name)):
                yield node.targets[0].id, node.value, node.lineno

    @property
    def string_constants(self):
        """(name, text, line) of each module-level `NAME = "text"`, in order."""
        return [(name, value.value, line) for name, value, line in self._module_assignments()
                if _is_text(value)]

    @property
    def string_tables(self):
        """{name: [(key, value), ...]} of each module-level dictionary display
        whose keys and values are all string literals, with at least one item."""
        return {name: [(key.value, item.value) for key, item in zip(value.keys, value.values)]
                for name, value, _ in self._module_assignments()
                if isinstance(value, ast.Dict) and value.keys
                and all(key is not None and _is_text(key) and _is_text(item)
                        for key, item in zip(value.keys, value.values))}


def _is_text(node):
    return isinstance(node, ast.Constant) and type(node.value) is str
