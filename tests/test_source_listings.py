"""The installed source listings: plain-text Python at the paths the traceback
entries name, so that tracebacks show the statement that failed.

Each listing must put every statement on the line that the module reports for
it, and must say what the module does: run as Python, it builds the same
tables and functions.
"""

import ast
import importlib.util
import json
import linecache
import os
import subprocess
import sys
import textwrap

import pytest

from support.deployment_urls import NO_MATCH_URL
from support.facts import (DEFINITION_LINES, ENVIRONMENT_LOWER_LINE, IAM_URLS_FIRST_KEY_LINE,
                           KPZ_TEST_LINE, MODULE_LINE, PATTERNS_FIRST_KEY_LINE, PROJECT_DIRECTORY,
                           REALM_LOOKUP, REALM_LOOKUP_LISTING, REALM_LOOKUP_PATH, ROW_SEARCH_LINE,
                           SCORE_TEXTS, SCORE_TEXTS_PATH, SCORE_TEXTS_STORE_LINES,
                           URL_DECIDES_LINE, URLPARSE_IMPORT_LINE, entry_name)
from support.processes import child_program, installed_path, run_python, run_python_json

# Every line a traceback entry of realm_lookup can name, and the statement there.
REALM_LOOKUP_LINES = REALM_LOOKUP_LISTING.named
# The line of each constant's store.
SCORE_TEXTS_LINES = {line: name for name, line in SCORE_TEXTS_STORE_LINES.items()}
# Lines where a dictionary's first key stands, not a statement of its own.
FIRST_KEY_LINES = {IAM_URLS_FIRST_KEY_LINE, PATTERNS_FIRST_KEY_LINE}


def listing(source_path):
    """The listing's lines as a traceback finds them: through linecache and sys.path."""
    linecache.checkcache(source_path)
    lines = linecache.getlines(source_path)
    assert lines, f"no listing found for {source_path} along sys.path"
    return lines


def test_the_listings_sit_beside_the_modules_and_are_not_importable():
    for name, path in [(REALM_LOOKUP, REALM_LOOKUP_PATH), (SCORE_TEXTS, SCORE_TEXTS_PATH)]:
        directory = os.path.dirname(installed_path(name))
        assert os.path.isfile(os.path.join(directory, os.path.basename(path)))
        # The import system still finds the extension module, not the listing.
        assert importlib.util.find_spec(name).origin == installed_path(name)


def test_each_reported_line_of_realm_lookup_holds_its_statement():
    lines = listing(REALM_LOOKUP_PATH)
    assert {number: lines[number - 1].strip() for number in REALM_LOOKUP_LINES} == REALM_LOOKUP_LINES
    # The doctest map is built last, and reports line 1.
    assert "__test__" in lines[MODULE_LINE - 1]
    assert lines[-4].startswith("__test__ = {")
    # Each line is where a statement of its own begins.
    tree = ast.parse("".join(lines))
    starts = {node.lineno for node in ast.walk(tree) if isinstance(node, ast.stmt)}
    dict_keys = {key.lineno for node in ast.walk(tree) if isinstance(node, ast.Dict) for key in node.keys}
    assert set(REALM_LOOKUP_LINES) - FIRST_KEY_LINES <= starts
    assert FIRST_KEY_LINES <= dict_keys


def test_each_reported_line_of_score_texts_holds_its_constant():
    lines = listing(SCORE_TEXTS_PATH)
    for number, name in SCORE_TEXTS_LINES.items():
        assert lines[number - 1].startswith(f"{name} = "), (number, lines[number - 1])
    assert "__test__" in lines[MODULE_LINE - 1]
    assert lines[-1].strip() == "__test__ = {}"


# The lines fixed from outside the listings, which an edit of a listing must
# not move unseen: the documents and users' notes cite them (README.md's and
# CONTRIBUTING.md's tracebacks name line 92), and the __test__ keys carry the
# definition lines.  Each listing's statements are found by their anchors
# (build_support/listing_facts.py), which the build takes its lines from too.
FIXED_REALM_LOOKUP_LINES = {
    "import_urlparse": 14, "import_re": 15, "iam_urls": 19, "patterns": 27,
    "get_iam_url_from_qx_url": 55,
    "if_not_qx_url": 87, "return_prod_for_no_url": 89, "if_kpz": 92, "pattern_loop": 98,
    "if_search": 99, "return_row_url": 100, "return_prod_for_no_match": 104,
    "get_iam_url": 107,
    "if_environment": 133, "lower_environment": 134, "if_dev_words": 135, "return_dev": 136,
    "if_test_words": 137, "return_test": 138, "if_prod_words": 139, "return_prod": 140,
    "return_from_qx_url": 143,
}
# Where the two tables' values start: their first keys.
FIXED_REALM_LOOKUP_VALUE_LINES = {"iam_urls": 20, "patterns": 29}
FIXED_SCORE_TEXTS_LINES = [*range(8, 17), 18, *range(20, 26)]


def test_the_lines_fixed_from_outside_stay_where_they_are(realm_lookup):
    anchored = REALM_LOOKUP_LISTING.anchored
    assert ({name: statement.line for name, statement in anchored.items()}
            == FIXED_REALM_LOOKUP_LINES)
    assert ({name: statement.value_line for name, statement in anchored.items()
             if statement.value_line is not None} == FIXED_REALM_LOOKUP_VALUE_LINES)
    assert list(realm_lookup.__test__) == ["get_iam_url_from_qx_url (line 55)",
                                           "get_iam_url (line 107)"]
    assert list(SCORE_TEXTS_STORE_LINES.values()) == FIXED_SCORE_TEXTS_LINES


LISTING_HEADER = os.path.join(PROJECT_DIRECTORY, "build_support", "listing_header.py")


def listing_header():
    """The build's generator, as a module."""
    spec = importlib.util.spec_from_file_location("listing_header", LISTING_HEADER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write_header(tmp_path, lines):
    """Runs the generator as CMake does, over `lines` as realm_lookup's
    listing; the completed process and the header it wrote."""
    listing_file = tmp_path / "listing"
    listing_file.write_text("\n".join(lines) + "\n", encoding="utf-8")
    header = tmp_path / "listing.hpp"
    completed = subprocess.run(
        [sys.executable, "-B", LISTING_HEADER, REALM_LOOKUP_PATH, str(listing_file), str(header)],
        capture_output=True, text=True, timeout=60)
    return completed, header


def edited_listing(name, statement):
    """realm_lookup's listing with `statement` in place of the anchored one."""
    lines = list(REALM_LOOKUP_LISTING.lines)
    lines[REALM_LOOKUP_LISTING.line_of(name) - 1] = statement
    return lines


@pytest.mark.parametrize("name, statement", [
    ("patterns", "URL_PATTERNS = {"),
    ("if_kpz", '    if "kpz" in qx_url.casefold():'),
    ("get_iam_url", "def get_iam_url(qx_url=None, environment=None, strict=False):"),
    # The text again, but no statement begins there.
    ("return_from_qx_url", "    # return get_iam_url_from_qx_url(qx_url)"),
], ids=["store", "test", "definition", "comment"])
def test_a_listing_without_an_anchored_statement_stops_the_build(tmp_path, name, statement):
    completed, header = write_header(tmp_path, edited_listing(name, statement))
    assert completed.returncode != 0 and not header.exists()
    assert f"(anchor {name!r})" in completed.stderr, completed.stderr


def test_the_header_takes_the_docstrings_as_written(tmp_path):
    lines = list(REALM_LOOKUP_LISTING.lines)
    lines[DEFINITION_LINES["get_iam_url"] + 1] = '    Which "endpoint" \\ \u00e9?'
    completed, header = write_header(tmp_path, lines)
    assert completed.returncode == 0, completed.stderr
    text = header.read_text(encoding="utf-8")
    assert '    "    Which \\"endpoint\\" \\\\ \\303\\251?\\n"\n' in text
    assert f"kIfKpzLine = {KPZ_TEST_LINE}," in text


@pytest.mark.parametrize("text", [
    "", "plain", 'a "quote" and a \\ backslash', "line\nbreak\ttab",
    "\x7f1: an escape, then a digit", "\u00e9 \u212a \U0001f600",
], ids=["empty", "plain", "quote", "controls", "escape-then-digit", "non-ascii"])
def test_table_texts_are_written_as_their_utf8_bytes(text):
    # C++ reads these escapes as Python's bytes literals do.
    literal = listing_header().cxx_literal(text)
    assert ast.literal_eval("b" + literal) == text.encode("utf-8")


def test_a_table_text_with_a_nul_stops_the_build():
    with pytest.raises(listing_header().ListingError, match="NUL"):
        listing_header().cxx_literal("a\0b")


def run_listing(source_path):
    namespace = {"__name__": "listing"}
    exec(compile("".join(listing(source_path)), source_path, "exec"), namespace)
    del namespace["__builtins__"], namespace["__name__"]
    namespace.pop("__doc__", None)  # compared as written, below
    return namespace


def raw_docstrings(source_path):
    # As written: from 3.13 on the compiler strips the indentation of docstrings.
    tree = ast.parse("".join(listing(source_path)))
    found = {"": ast.get_docstring(tree, clean=False)}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = ast.get_docstring(node, clean=False)
    return found


# The module as a fresh import leaves it: other tests change its namespace.
FRESH_MODULE = child_program("source_listings_fresh_module")


def test_the_realm_lookup_listing_says_what_the_module_does(realm_lookup):
    python = run_listing(REALM_LOOKUP_PATH)
    fresh = run_python_json(FRESH_MODULE, arguments={"qualified_name": REALM_LOOKUP})
    assert list(python) == fresh["names"]
    for table, items in fresh["tables"].items():
        assert [list(item) for item in python[table].items()] == items
    assert python["urlparse"] is realm_lookup.urlparse and python["re"] is realm_lookup.re
    assert raw_docstrings(REALM_LOOKUP_PATH) == {"": fresh["doc"], **fresh["docstrings"]}
    assert list(python["__test__"]) == fresh["test_keys"]

    # The same answers.
    urls = [None, "", "https://acme.KPZ.example", NO_MATCH_URL,
            *("https://tenant" + pattern.replace("\\", "") for pattern in python["QUORVEX_URL_PATTERNS"])]
    environments = [None, "", "Dev", "DEVELOPMENT", "qa", "Stage", "prod", "production", " prod"]
    for url in urls:
        assert python["get_iam_url_from_qx_url"](url) == realm_lookup.get_iam_url_from_qx_url(url)
        for environment in environments:
            assert (python["get_iam_url"](url, environment)
                    == realm_lookup.get_iam_url(url, environment)), (url, environment)


def test_the_score_texts_listing_says_what_the_module_does():
    python = run_listing(SCORE_TEXTS_PATH)
    fresh = run_python_json(FRESH_MODULE, arguments={"qualified_name": SCORE_TEXTS})
    assert list(python) == fresh["names"]
    assert {name: value for name, value in python.items() if name != "__test__"} == fresh["strings"]
    assert python["__test__"] == {} and fresh["test_keys"] == []
    assert raw_docstrings(SCORE_TEXTS_PATH) == {"": fresh["doc"]} == {"": None}


FAILING_CALLS = child_program("source_listings_failing_calls")


def entry(function, line, statement):
    return (f'  File "{REALM_LOOKUP_PATH}", line {line}, in {entry_name(function)}\n'
            f"    {statement}\n")


def test_a_failing_call_shows_its_source_lines():
    # A fresh process, run from elsewhere: the listing is found along sys.path.
    shown = run_python(FAILING_CALLS).stdout
    for function, line in [("get_iam_url", URL_DECIDES_LINE),
                           ("get_iam_url_from_qx_url", ROW_SEARCH_LINE),
                           ("get_iam_url_from_qx_url", KPZ_TEST_LINE),
                           ("get_iam_url", DEFINITION_LINES["get_iam_url"]),
                           ("get_iam_url", ENVIRONMENT_LOWER_LINE)]:
        assert entry(function, line, REALM_LOOKUP_LINES[line]) in shown


def test_a_failing_import_shows_its_source_line():
    completed = run_python(child_program("source_listings_failing_import"),
                           arguments={"qualified_name": REALM_LOOKUP})
    assert (f'  File "{REALM_LOOKUP_PATH}", line {URLPARSE_IMPORT_LINE}, in init {REALM_LOOKUP}\n'
            "    from urllib.parse import urlparse\n") in completed.stdout


def test_pytest_shows_the_source_line_of_a_failing_call(tmp_path):
    test_file = tmp_path / "test_failing_call.py"
    test_file.write_text(textwrap.dedent(f"""
        from {REALM_LOOKUP} import get_iam_url_from_qx_url

        def test_fails():
            get_iam_url_from_qx_url(True)
        """))
    completed = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--tb=long", str(test_file)],
        capture_output=True, text=True, cwd=tmp_path, timeout=120,
    )
    assert completed.returncode == 1, completed.stdout + completed.stderr
    assert f'{REALM_LOOKUP_PATH}:{KPZ_TEST_LINE}: AttributeError' in completed.stdout
    assert REALM_LOOKUP_LINES[KPZ_TEST_LINE] in completed.stdout
    assert "???" not in completed.stdout


def test_source_lines_follow_once_traceback_is_loaded_late():
    # Until something loads linecache the module leaves it unloaded; the
    # first traceback formatted then finds no source, the next failure mends it.
    completed = run_python(child_program("source_listings_traceback_loaded_late"),
                           arguments={"qualified_name": REALM_LOOKUP})
    shown = entry("get_iam_url_from_qx_url", KPZ_TEST_LINE, REALM_LOOKUP_LINES[KPZ_TEST_LINE])
    assert shown in completed.stdout


def test_a_linecache_that_leaves_the_module_table_while_its_cache_is_read():
    # Only the module table holds the stand-in, and reading its cache takes
    # it out of there: the offer must hold it for what it does next.
    completed = run_python(child_program("source_listings_leaving_linecache"),
                           arguments={"qualified_name": REALM_LOOKUP})
    assert completed.stdout.split() == ["TypeError", "False"]


LINECACHE_CHANGES = {
    "clearcache": "linecache.clearcache()",
    "checkcache": "linecache.checkcache()",
    "entry popped": "linecache.cache.pop(path, None)",
    "cache rebound": "linecache.cache = {}",
    "cache cleared and refilled": "linecache.cache.clear(); linecache.getlines(json.__file__)",
    "modules reloaded": (
        "del sys.modules['linecache'], sys.modules['traceback']; "
        "import linecache, traceback"
    ),
}


def test_source_lines_follow_every_change_of_linecache_after_warm_failures():
    # The offer is skipped while nothing linecache holds has changed; each
    # change here must make the next failure offer the listing again.
    completed = run_python_json(
        child_program("source_listings_linecache_changes"),
        arguments={"qualified_name": REALM_LOOKUP, "path": REALM_LOOKUP_PATH,
                   "changes": json.dumps(LINECACHE_CHANGES),
                   "statement": REALM_LOOKUP_LINES[KPZ_TEST_LINE]},
    )
    assert completed == {name: True for name in LINECACHE_CHANGES}


def test_warm_failures_without_linecache_follow_every_change_of_the_module_table():
    # While linecache was never imported the failures remember its absence;
    # whatever the module table binds as linecache next gets the listing at
    # the next failure.
    completed = run_python(child_program("source_listings_linecache_absent"), arguments={
        "statement": REALM_LOOKUP_LINES[DEFINITION_LINES["get_iam_url"]]})
    seen = [json.loads(line) for line in completed.stdout.splitlines()]
    assert [case for case, _, _ in seen] == [
        "imported", "stand_in_stored", "stand_in_updated", "no_module_stood_in",
        "removed_again", "entry_replaced", "popped_and_set_again"]
    assert all(not before and shown for _, before, shown in seen), seen
