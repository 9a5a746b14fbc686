"""The realm_lookup namespace: docstring, the two tables and their
constraints, the imported names, and how its import statements fail."""

import json
import re
import sys
import urllib.parse

import pytest

from support.facts import (RE_IMPORT_LINE, REALM_LOOKUP, REALM_LOOKUP_LISTING, REALM_LOOKUP_NAMES,
                           URLPARSE_IMPORT_LINE, facts_named)
from support.processes import child_program, run_python_json

INIT_NAME = facts_named("realm_lookup").init_name


# Row by row: (hosting, stage, domain family, environment key).
ROW_FAMILIES = [
    ("aws", "development", "product", "dev"),
    ("aws", "development", "console", "dev"),
    ("aws", "qa", "product", "test"),
    ("aws", "qa", "console", "test"),
    ("aws", "staging", "product", "prod"),
    ("aws", "staging", "console", "prod"),
    ("aws", "production", "product", "prod"),
    ("aws", "production", "console", "prod"),
    ("velmora", "development", "product", "dev"),
    ("velmora", "staging", "product", "test"),
    ("velmora", "production", "product", "prod"),
]


def labels(pattern):
    assert pattern.startswith("\\.")
    return pattern[2:].split("\\.")


def suffix(pattern):
    """The host-name suffix a pattern stands for, as literal text."""
    return pattern.replace("\\", "")


def test_docstring(realm_lookup):
    # As the listing writes it, untouched.
    assert realm_lookup.__doc__ == REALM_LOOKUP_LISTING.docstring
    assert realm_lookup.__doc__.startswith("\nUtility module")


def test_iam_urls(realm_lookup):
    table = realm_lookup.IAM_URLS
    assert type(table) is dict
    assert list(table) == ["dev", "test", "prod"]
    assert table["dev"] is table["test"]
    assert table["test"] != table["prod"]
    for url in table.values():
        parts = urllib.parse.urlparse(url)
        assert (parts.scheme, parts.path, parts.params, parts.query, parts.fragment) == (
            "https",
            "/identity/token",
            "",
            "",
            "",
        )
        assert parts.hostname


def test_pattern_rows_in_search_order(realm_lookup):
    table = realm_lookup.QUORVEX_URL_PATTERNS
    assert type(table) is dict
    assert list(table.values()) == [row[3] for row in ROW_FAMILIES]
    # The keys are the very objects IAM_URLS uses.
    iam_keys = {key: key for key in realm_lookup.IAM_URLS}
    assert all(value is iam_keys[value] for value in table.values())


def test_every_pattern_is_an_escaped_dot_suffix(realm_lookup):
    patterns = list(realm_lookup.QUORVEX_URL_PATTERNS)
    for pattern in patterns:
        assert re.fullmatch(r"(\\\.[a-z]+)+", pattern), pattern
        assert re.search(pattern, "https://tenant" + suffix(pattern))
    assert len(set(patterns)) == len(ROW_FAMILIES)


def test_no_pattern_matches_inside_another_rows_suffix(realm_lookup):
    patterns = list(realm_lookup.QUORVEX_URL_PATTERNS)
    overlaps = [
        (row + 1, other + 1)
        for row, pattern in enumerate(patterns)
        for other, other_pattern in enumerate(patterns)
        if row != other and re.search(pattern, "https://tenant" + suffix(other_pattern))
    ]
    assert overlaps == []


def test_suffix_families_differ_by_their_stage_label(realm_lookup):
    rows = [labels(pattern) for pattern in realm_lookup.QUORVEX_URL_PATTERNS]

    def without_one_label(longer, shorter):
        return any(longer[:i] + longer[i + 1 :] == shorter for i in range(len(longer)))

    # Production suffixes are the staged ones without their stage label.
    for staged, production in [(0, 6), (2, 6), (4, 6), (5, 7), (8, 10), (9, 10)]:
        assert without_one_label(rows[staged], rows[production]), (staged + 1, production + 1)
    # The governance-console suffixes of staging and production carry one more
    # label in front of the hosting label, which development and QA lack.
    hosting = rows[1][0]
    assert rows[3][0] == hosting
    assert rows[5][1] == hosting and rows[7][1] == hosting
    assert without_one_label(rows[5][1:], rows[7][1:])
    assert without_one_label(rows[1], rows[7][1:]) and without_one_label(rows[3], rows[7][1:])


def test_imported_names_are_the_hosts_objects(realm_lookup):
    assert realm_lookup.urlparse is urllib.parse.urlparse
    assert realm_lookup.re is sys.modules["re"]


def test_star_import_takes_every_public_name(realm_lookup):
    assert not hasattr(realm_lookup, "__all__")
    namespace = {}
    exec(f"from {REALM_LOOKUP} import *", namespace)
    del namespace["__builtins__"]
    assert list(namespace) == [name for name in REALM_LOOKUP_NAMES if not name.startswith("_")]
    assert namespace["urlparse"] is urllib.parse.urlparse
    assert namespace["re"] is sys.modules["re"]


# ---- Failing statements ------------------------------------------------------------------

FAILING_IMPORT = child_program("realm_lookup_tables_failing_import")


@pytest.mark.parametrize(
    "breakage, error_type, message, line, bound_before_failure",
    [
        ("urlparse", "ImportError", "cannot import name urlparse", URLPARSE_IMPORT_LINE, []),
        ("urlparse-raises", "LookupError", "urlparse is guarded", URLPARSE_IMPORT_LINE, []),
        ("urlparse-lookup-raises", "LookupError", "module table lookup failed",
         URLPARSE_IMPORT_LINE, []),
        ("re", "ImportError", "re is unavailable here", RE_IMPORT_LINE, ["urlparse"]),
        ("re-none", "ModuleNotFoundError", "import of re halted; None in sys.modules",
         RE_IMPORT_LINE,
         ["urlparse"]),
    ],
)
def test_a_failing_statement_fails_the_import_at_its_line(
    breakage, error_type, message, line, bound_before_failure
):
    result = run_python_json(
        FAILING_IMPORT,
        arguments={"qualified_name": REALM_LOOKUP, "breakage": breakage,
                   "names": json.dumps(list(REALM_LOOKUP_NAMES))},
    )
    expected = {"type": error_type, "message": message, "ours": [[INIT_NAME, line]]}
    assert result["import"] == expected
    assert result["again"] == expected
    assert result["bound_in_failed"] == bound_before_failure
    assert result["one_code_object"]
    # The next import builds a new module and runs every statement.
    assert result["new_module"]
    assert result["bound_after"] == list(REALM_LOOKUP_NAMES)


SUBMODULE_FALLBACK = child_program("realm_lookup_tables_submodule_fallback")


def test_a_registered_submodule_stands_in_for_a_missing_urlparse():
    assert run_python_json(SUBMODULE_FALLBACK, arguments={"qualified_name": REALM_LOOKUP}) == {"bound_stand_in": True}


# ---- `re` while another import is still executing it ----------------------------------------

# A stand-in `re` whose reads are counted, and a count of the import system's
# waits for an import in progress.  Both the module table lookup and an import
# statement have a cost that is measured here first; what the module's own
# import adds on top tells which way it took.
INITIALIZING = child_program("realm_lookup_tables_initializing")


@pytest.mark.parametrize(
    "case, through_import_system",
    [
        ("True", True),
        ("1", True),
        ("False", False),
        ("None", False),
        ("missing", False),
        ("no-spec", False),
        ("raises", False),
    ],
)
def test_re_still_initializing_is_imported_through_the_import_system(case, through_import_system):
    result = run_python_json(INITIALIZING, arguments={"qualified_name": REALM_LOOKUP, "case": case})
    lookup, statement = result["table_lookup"], result["import_statement"]
    keys = ("spec_reads", "flag_reads", "waits")
    if "error" in lookup:
        # From 3.13 on the host's table lookup reads the flag itself and passes
        # its error on; that counts as absence, so the import system decides.
        expected = {key: lookup[key] + statement[key] for key in keys}
        through_import_system = True
    else:
        # The module reads the spec, and the flag when there is a spec, once itself.
        own_reads = {"spec_reads": 1, "flag_reads": 0 if case == "no-spec" else 1, "waits": 0}
        expected = {key: lookup[key] + own_reads[key] for key in keys}
        if through_import_system:
            expected = {key: expected[key] + statement[key] for key in keys}
    if through_import_system and "error" in statement:
        expected["error"] = statement["error"]  # as `import re` fails, so does the module
    elif through_import_system:
        assert statement["waits"] > 0  # the measure does tell the two ways apart
    assert result["ours"] == expected
    # Either way the module table's entry is what gets bound.
    assert result["bound_stand_in"] == ("error" not in expected)
