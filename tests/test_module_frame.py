"""How both extension modules load: one interpreter per process, repeated
imports and reloads, the create step's use of the spec, the runtime version
check, registration under the qualified name, traceback entries, the
namespace the frame leaves, and linkage.

Everything about a first import runs in a fresh process: the module state
record is process-wide and never reset.
"""

import functools
import json
import os
import shutil
import subprocess

import pytest

from conftest import (
    HOST_VERSION,
    OTHER_VERSION,
    SUBINTERPRETERS_MODULE,
    build_c_helper,
    child_environment,
    child_program,
    installed_path,
    requires_subinterpreters,
    run_python_json,
)
from facts import DEFINITION_LINES, MODULES, MODULE_LINE, REALM_LOOKUP

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)
# What the host and the create step put into every module before its statements run.
FRAME_DUNDERS = [
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
    "__builtins__",
]


def other_module(facts):
    return next(other for other in MODULES if other is not facts)


# ---- One interpreter per process -------------------------------------------------

# Shared by child scripts: a caught exception with the lines of our traceback entries.
DESCRIBE_FAILURE = r"""
from facts import native_entries

def describe_failure(error, source_path):
    return {
        "type": type(error).__name__,
        "message": str(error),
        "our_entries": [line for _, path, line in native_entries(error.__traceback__)
                        if path == source_path],
    }
"""


# Shared by child scripts: the module's entry point and the host call that runs
# its create step with any spec object.
DEFINITION_CALLS = r"""
import ctypes

def definition_calls(path, short_name):
    entry = getattr(ctypes.PyDLL(path), "PyInit_" + short_name)
    entry.restype = ctypes.c_void_p
    from_definition = ctypes.pythonapi.PyModule_FromDefAndSpec2
    from_definition.argtypes = (ctypes.c_void_p, ctypes.py_object, ctypes.c_int)
    from_definition.restype = ctypes.py_object
    return entry, from_definition
"""


SECOND_INTERPRETER = child_program("module_frame_second_interpreter")


@requires_subinterpreters
@pytest.mark.parametrize("order", ["main-first", "subinterpreter-first"])
def test_a_second_interpreter_is_refused(module_facts, order):
    result = run_python_json(
        SECOND_INTERPRETER,
        args=(
            module_facts.qualified_name,
            other_module(module_facts).qualified_name,
            order,
            SUBINTERPRETERS_MODULE,
        ),
    )
    refused = {"type": "ImportError", "message": INTERPRETER_CHANGE}

    assert set(module_facts.bound_names) <= set(result["first"]["loaded"])
    # Refused also once the interpreter that loaded it has ended, and every time.
    assert result["second"] == refused
    assert result["third"] == refused
    if order == "main-first":
        assert result["owner_keeps_it"] is True
    # The two modules share no state: the other one still loads in the main interpreter.
    assert set(other_module(module_facts).bound_names) <= set(result["other_module"]["loaded"])


# ---- Repeated imports and reloads ---------------------------------------------------

IMPORT_AGAIN = child_program("module_frame_import_again")


def test_importing_again_and_reloading_give_back_the_same_module(module_facts):
    result = run_python_json(
        IMPORT_AGAIN, args=(module_facts.qualified_name, module_facts.bound_names[2])
    )
    assert result == {
        "same_every_time": True,
        "same_after_removal": True,
        "same_after_reload": True,
        "replacement_kept": True,
        "test_map_kept": True,
        "namespace_unchanged": True,
        "registered": True,
    }


# Two module objects made from the definition before either is executed; the
# second exec step meets a record that already holds the first.
REINITIALISE = DESCRIBE_FAILURE + DEFINITION_CALLS + r"""
import _imp, ctypes, importlib, importlib.util, json, sys
qualified_name, short_name, source_path, path = sys.argv[1:5]

entry, from_definition = definition_calls(path, short_name)
spec = importlib.util.find_spec(qualified_name)

first = from_definition(entry(), spec, 1013)
second = from_definition(entry(), spec, 1013)
_imp.exec_dynamic(first)
try:
    _imp.exec_dynamic(second)
    error = None
except BaseException as caught:
    error = describe_failure(caught, source_path)
second_names = sorted(vars(second))
_imp.exec_dynamic(first)  # the stored module: returns at once
del sys.modules[qualified_name]
print(json.dumps({
    "distinct": first is not second,
    "error": error,
    "second_names": second_names,
    "stored_is_first": importlib.import_module(qualified_name) is first,
}))
"""


def test_exec_with_another_module_is_refused(module_facts):
    facts = module_facts
    result = run_python_json(
        REINITIALISE,
        args=(
            facts.qualified_name,
            facts.short_name,
            facts.source_path,
            installed_path(facts.qualified_name),
        ),
    )
    assert result["distinct"]
    assert result["error"] == {
        "type": "RuntimeError",
        "message": facts.reinitialisation_message,
        "our_entries": [],
    }
    assert not set(facts.bound_names) & set(result["second_names"])
    assert result["stored_is_first"]


# ---- The create step and the spec --------------------------------------------------

CREATE_FROM_SPECS = DEFINITION_CALLS + r"""
import _imp, ctypes, json, sys

qualified_name, short_name, path, cases_text, bound_text = sys.argv[1:6]
cases = json.loads(cases_text)
bound_names = json.loads(bound_text)

entry, from_definition = definition_calls(path, short_name)

def make_spec(attributes):
    namespace = {"name": qualified_name}
    for attribute, value in attributes.items():
        if value == "<raises>":
            def unreadable(self, attribute=attribute):
                raise ValueError("unreadable " + attribute)
            namespace[attribute] = property(unreadable)
        elif value == "<loader>":
            namespace[attribute] = object()
        else:
            namespace[attribute] = value
    return type("HandMadeSpec", (), namespace)()

MISSING = "<missing>"
outcomes = {}
modules = {}
for case_id, attributes in cases.items():
    spec = make_spec(attributes)
    try:
        module = from_definition(entry(), spec, 1013)
    except BaseException as error:
        outcomes[case_id] = {"error": [type(error).__name__, str(error)]}
        continue
    modules[case_id] = module
    found = {}
    for key, attribute in [("__loader__", "loader"), ("__file__", "origin"),
                           ("__package__", "parent"), ("__path__", "submodule_search_locations")]:
        value = vars(module).get(key, MISSING)
        if value is not None and value is getattr(spec, attribute, None):
            value = "<from spec>"
        found[key] = value
    outcomes[case_id] = {"found": found}

# The import goes on with a module that has no __file__: its statements run.
bare = modules["name-only"]
_imp.exec_dynamic(bare)
outcomes["name-only"]["after_exec"] = {
    "has_file": "__file__" in vars(bare),
    "bound": [name for name in vars(bare) if name in bound_names],
}
print(json.dumps(outcomes))
"""

LOADER = "<loader>"
RAISES = "<raises>"
MISSING = "<missing>"
FROM_SPEC = "<from spec>"
# case id: (spec attributes besides `name`, expected __loader__, __file__, __package__, __path__)
SPEC_CASES = {
    "full": (
        {"loader": LOADER, "origin": "/opt/x.so", "parent": "pkg", "submodule_search_locations": None},
        (FROM_SPEC, FROM_SPEC, FROM_SPEC, MISSING),
    ),
    "search-locations": (
        {"submodule_search_locations": ["/opt/a", "/opt/b"]},
        (None, MISSING, None, FROM_SPEC),
    ),
    "all-none": (
        {"loader": None, "origin": None, "parent": None, "submodule_search_locations": None},
        (None, None, None, MISSING),
    ),
    "name-only": ({}, (None, MISSING, None, MISSING)),
}
RAISING_ATTRIBUTES = ["loader", "origin", "parent", "submodule_search_locations"]


@functools.cache
def create_step_outcomes(qualified_name):
    facts = next(facts for facts in MODULES if facts.qualified_name == qualified_name)
    cases = {case_id: attributes for case_id, (attributes, _) in SPEC_CASES.items()}
    for attribute in RAISING_ATTRIBUTES:
        cases[f"{attribute}-raises"] = {
            **SPEC_CASES["full"][0],
            attribute: RAISES,
        }
    return run_python_json(
        CREATE_FROM_SPECS,
        args=(
            facts.qualified_name,
            facts.short_name,
            installed_path(facts.qualified_name),
            json.dumps(cases),
            json.dumps(list(facts.bound_names)),
        ),
    )


@pytest.mark.parametrize("case_id", list(SPEC_CASES))
def test_create_step_copies_spec_attributes(module_facts, case_id):
    outcome = create_step_outcomes(module_facts.qualified_name)[case_id]
    loader, file, package, path = SPEC_CASES[case_id][1]
    assert outcome["found"] == {
        "__loader__": loader,
        "__file__": file,
        "__package__": package,
        "__path__": path,
    }


def test_a_module_without_file_still_imports(module_facts):
    outcome = create_step_outcomes(module_facts.qualified_name)["name-only"]
    assert outcome["after_exec"] == {"has_file": False, "bound": list(module_facts.bound_names)}


@pytest.mark.parametrize("attribute", RAISING_ATTRIBUTES)
def test_an_unreadable_spec_attribute_fails_the_create_step(module_facts, attribute):
    outcome = create_step_outcomes(module_facts.qualified_name)[f"{attribute}-raises"]
    assert outcome == {"error": ["ValueError", f"unreadable {attribute}"]}


# ---- Runtime version check ------------------------------------------------------------

def version_warning(facts, runtime):
    return (
        f"compile time Python version {HOST_VERSION} of module '{facts.qualified_name}' "
        f"does not match runtime version {runtime}"
    )


@functools.cache
def substitute_library(directory, value):
    return build_c_helper("substitute_py_version.c",
                          os.path.join(directory, f"libversion_{value:08x}.so"),
                          "the version substitute",
                          defines=[f"-DSUBSTITUTE_PY_VERSION={value:#010x}UL"])


UNDER_VERSION = child_program("module_frame_under_version")


def hex_version(minor, micro, level=0xF, serial=0):
    return (3 << 24) | (minor << 16) | (micro << 8) | (level << 4) | serial


HOST_MINOR = int(HOST_VERSION.split(".")[1])
OTHER_MINOR = int(OTHER_VERSION.split(".")[1])


@pytest.mark.parametrize(
    "version, runtime",
    [
        (None, None),  # the host's own version
        (hex_version(HOST_MINOR, 9), None),  # another micro release of the build's version
        (hex_version(HOST_MINOR, 0, 0xA, 1), None),  # a pre-release of it
        (hex_version(11, 5), "3.11"),
        (hex_version(OTHER_MINOR, 0), OTHER_VERSION),
        # the same minor number under another major version
        (hex_version(HOST_MINOR, 0) + (1 << 24), f"4.{HOST_MINOR}"),
    ],
    ids=["host", f"{HOST_VERSION}.9", f"{HOST_VERSION}.0a1", "3.11.5", f"{OTHER_VERSION}.0",
         f"4.{HOST_MINOR}.0"],
)
def test_runtime_version_check(tmp_path_factory, version, runtime):
    env = {}
    if version is not None:
        directory = str(tmp_path_factory.getbasetemp())
        # A runtime that must come first (a sanitizer's, say) stays first.
        inherited = os.environ.get("LD_PRELOAD", "")
        env["LD_PRELOAD"] = " ".join(filter(None, [inherited, substitute_library(directory, version)]))
    result = run_python_json(
        UNDER_VERSION,
        env=env,
        args=(version or 0, *(facts.qualified_name for facts in MODULES)),
    )
    if not result["substituted"]:
        pytest.skip("the preloaded Py_Version did not take effect in this interpreter")

    expected = [] if runtime is None else [
        ["RuntimeWarning", version_warning(facts, runtime)] for facts in MODULES
    ]
    assert result["warnings"] == expected
    # The warning does not stop the import.
    for facts in MODULES:
        assert set(facts.bound_names) <= set(result["loaded"][facts.qualified_name])


UNDER_OTHER = DESCRIBE_FAILURE + r"""
import importlib.machinery, importlib.util, json, sys, warnings
qualified_name, path, source_path = sys.argv[1:4]

loader = importlib.machinery.ExtensionFileLoader(qualified_name, path)
spec = importlib.util.spec_from_file_location(qualified_name, path, loader=loader)
# Under -W error the interpreter's own filter decides; otherwise record.
with warnings.catch_warnings(record=True) as caught:
    if not sys.warnoptions:
        warnings.simplefilter("always")
    try:
        module = importlib.util.module_from_spec(spec)
        sys.modules[qualified_name] = module
        loader.exec_module(module)
        outcome = {"loaded": sorted(vars(module))}
    except BaseException as error:
        outcome = describe_failure(error, source_path)
outcome["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
print(json.dumps(outcome))
"""


@pytest.mark.parametrize("warnings_as_errors", [True, False], ids=["W-error", "W-default"])
def test_the_other_runtime_gets_the_version_warning(module_facts, other_python, warnings_as_errors):
    facts = module_facts
    options = ["-W", "error"] if warnings_as_errors else []
    completed = subprocess.run(
        [other_python, *options, "-c", UNDER_OTHER,
         facts.qualified_name, installed_path(facts.qualified_name), facts.source_path],
        capture_output=True,
        text=True,
        env=child_environment(),
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    outcome = json.loads(completed.stdout.strip().splitlines()[-1])
    message = version_warning(facts, OTHER_VERSION)
    if warnings_as_errors:
        assert outcome == {
            "type": "RuntimeWarning",
            "message": message,
            "our_entries": [],
            "warnings": [],
        }
    else:
        assert outcome["warnings"] == [["RuntimeWarning", message]]
        assert set(facts.bound_names) <= set(outcome["loaded"])


# ---- Registration under the qualified name --------------------------------------------

SHORT_NAME_IMPORT = child_program("module_frame_short_name_import")


def test_importing_by_short_name_also_registers_the_qualified_name(module_facts):
    facts = module_facts
    result = run_python_json(
        SHORT_NAME_IMPORT,
        args=(facts.qualified_name, facts.short_name, installed_path(facts.qualified_name), "no"),
    )
    assert result["error"] is None
    assert result["short_entry"]
    assert result["module_name"] == facts.short_name
    assert result["same_object"]
    assert result["qualified_import_gives_it"]


@pytest.mark.parametrize("how", ["yes", "replace"], ids=["own-entry", "entry-replaced"])
def test_a_failed_short_name_import_takes_back_only_its_own_entry(how):
    facts = MODULES[0]
    assert facts.qualified_name == REALM_LOOKUP
    result = run_python_json(
        SHORT_NAME_IMPORT,
        args=(facts.qualified_name, facts.short_name, installed_path(facts.qualified_name), how),
    )
    assert result["error"] == "cannot import name urlparse"
    assert not result["short_entry"]
    if how == "yes":
        # The half-executed module is not left where a package import would find it.
        assert not result["qualified_entry"]
    else:
        # An entry that no longer holds the failed module is not ours to remove.
        assert result["replacement_kept"]
    assert set(facts.bound_names) <= set(result["bound"])


# A module-table key with the hash of the qualified name, met before the real
# entry, whose comparison fails once: registration must not take that for
# absence and overwrite the entry.
REGISTRATION_LOOKUP_FAILS = DESCRIBE_FAILURE + r"""
import importlib, json, os, sys
from odd_values import CollidingKey
qualified_name, short_name, path, source_path = sys.argv[1:5]
sys.path.insert(0, os.path.dirname(path))

def fail_once(other):
    collider.compare = None
    raise LookupError("module table lookup failed")

collider = CollidingKey(qualified_name)
placeholder = object()
sys.modules[collider] = None
sys.modules[qualified_name] = placeholder
collider.compare = fail_once
try:
    importlib.import_module(short_name)
    error = None
except LookupError as caught:
    error = describe_failure(caught, source_path)
print(json.dumps({"error": error,
                  "placeholder_kept": sys.modules.get(qualified_name) is placeholder}))
"""


def test_a_failing_module_table_lookup_fails_registration(module_facts):
    facts = module_facts
    result = run_python_json(
        REGISTRATION_LOOKUP_FAILS,
        args=(facts.qualified_name, facts.short_name, installed_path(facts.qualified_name),
              facts.source_path),
    )
    assert result == {
        "error": {"type": "LookupError", "message": "module table lookup failed",
                  "our_entries": [MODULE_LINE]},
        "placeholder_kept": True,
    }


# ---- Traceback entries ------------------------------------------------------------

# Making an entry's frame reads `__builtins__` and `__name__` from the module
# namespace.  A str-subclass key with the hash of one of them, met first by
# that read, runs Python code there; or the name is missing altogether.
ENTRY_WITH_A_HOSTILE_NAMESPACE = DESCRIBE_FAILURE + r"""
import gc, importlib, json, sys
from odd_values import CollidingKey
qualified_name, source_path, case, read_name = sys.argv[1:5]
module = importlib.import_module(qualified_name)
namespace = vars(module)
compared = []

def compare(other):
    if armed:
        compared.append(str(other))
        if case == "collects":
            gc.collect()
        elif case == "raises":
            raise LookupError("key comparison failed")
    return False

armed = False
value = namespace.pop(read_name)
if case != "missing":
    namespace[CollidingKey(read_name, compare)] = None
    namespace[read_name] = value
armed = True
try:
    module.get_iam_url(1, 2, 3)
except BaseException as error:
    armed = False
    outcome = describe_failure(error, source_path)
    context = error.__context__
    outcome["context"] = None if context is None else describe_failure(context, source_path)
outcome["compared"] = sorted(set(compared))
print(json.dumps(outcome))
"""

BINDING_ERROR = {
    "type": "TypeError",
    "message": "get_iam_url() takes at most 2 positional arguments (3 given)",
}


@pytest.mark.parametrize("read_name", ["__builtins__", "__name__"])
@pytest.mark.parametrize("case", ["compares", "collects", "raises", "missing"])
def test_entries_are_made_with_the_exception_set_aside(case, read_name):
    result = run_python_json(
        ENTRY_WITH_A_HOSTILE_NAMESPACE, args=(REALM_LOOKUP, MODULES[0].source_path, case, read_name)
    )
    # The key's comparison really ran inside the entry's construction.
    assert result.pop("compared") == ([] if case == "missing" else [read_name])
    if case == "raises":
        # The entry cannot be made: its error is raised, the binding error
        # kept as its context rather than lost.
        assert result == {
            "type": "LookupError", "message": "key comparison failed", "our_entries": [],
            "context": {**BINDING_ERROR, "our_entries": []},
        }
    else:
        assert result == {**BINDING_ERROR, "our_entries": [DEFINITION_LINES["get_iam_url"]], "context": None}


# ---- The namespace the frame leaves --------------------------------------------------

NAMESPACE = child_program("module_frame_namespace")


def test_namespace_order_after_import(module_facts):
    result = run_python_json(NAMESPACE, args=(module_facts.qualified_name,))
    assert result["names"] == FRAME_DUNDERS + list(module_facts.bound_names)
    assert result["builtins_is_module"]
    assert result["package"] == module_facts.qualified_name.rpartition(".")[0]


# ---- Linkage ------------------------------------------------------------------------

def test_modules_do_not_link_against_libpython(module_facts):
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    dynamic = subprocess.run(
        [readelf, "-d", installed_path(module_facts.qualified_name)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert not [line for line in needed if "libpython" in line], needed
