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
import sys
import sysconfig

import pytest

from support.child_arguments import command_line
from support.facts import DEFINITION_LINES, MODULE_LINE, MODULES, REALM_LOOKUP
from support.hosts import (HOST_VERSION, OTHER_VERSIONS, SUBINTERPRETERS_MODULE,
                           requires_subinterpreters)
from support.processes import (build_c_helper, child_environment, child_program, installed_path,
                               other_python, run_python_json)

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


SECOND_INTERPRETER = child_program("module_frame_second_interpreter")


@requires_subinterpreters
@pytest.mark.parametrize("order", ["main-first", "subinterpreter-first"])
def test_a_second_interpreter_is_refused(module_facts, order):
    result = run_python_json(
        SECOND_INTERPRETER,
        arguments={
            "qualified_name": module_facts.qualified_name,
            "other_name": other_module(module_facts).qualified_name,
            "order": order,
            "subinterpreters_module": SUBINTERPRETERS_MODULE,
        },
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
        IMPORT_AGAIN, arguments={"qualified_name": module_facts.qualified_name,
                                 "replaced_name": module_facts.bound_names[2]}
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
REINITIALISE = child_program("module_frame_reinitialise")


def test_exec_with_another_module_is_refused(module_facts):
    facts = module_facts
    result = run_python_json(
        REINITIALISE,
        arguments={
            "qualified_name": facts.qualified_name,
            "short_name": facts.short_name,
            "source_path": facts.source_path,
            "path": installed_path(facts.qualified_name),
        },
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

CREATE_FROM_SPECS = child_program("module_frame_create_from_specs")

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
        arguments={
            "qualified_name": facts.qualified_name,
            "short_name": facts.short_name,
            "path": installed_path(facts.qualified_name),
            "cases": json.dumps(cases),
            "bound_names": json.dumps(list(facts.bound_names)),
        },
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


def version_refusal(facts, runtime):
    return f"{facts.qualified_name} was built for CPython {HOST_VERSION} and cannot run on CPython {runtime}"


def minor(version: str) -> int:
    return int(version.split(".")[1])


# The minor versions whose builds run on each other (the frame's own list):
# every other pair of versions warns and is refused.
INTERCHANGEABLE = [{"3.12", "3.13"}]


def runs_on(runtime: str) -> bool:
    """Whether this build runs on CPython `runtime` (X.Y), after its warning."""
    return {HOST_VERSION, runtime} in INTERCHANGEABLE


@functools.cache
def substitute_library(directory, value):
    return build_c_helper("substitute_py_version.c",
                          os.path.join(directory, f"libversion_{value:08x}.so"),
                          "the version substitute",
                          defines=[f"-DSUBSTITUTE_PY_VERSION={value:#010x}UL"])


UNDER_VERSION = child_program("module_frame_under_version")


def hex_version(minor, micro, level=0xF, serial=0, major=3):
    return (major << 24) | (minor << 16) | (micro << 8) | (level << 4) | serial


HOST_MINOR = minor(HOST_VERSION)

# (substituted Py_Version, the runtime version the warning names or None,
# whether the build then loads)
RUNTIMES = {
    "host": (None, None, True),  # the host's own version
    # another micro release of the build's version, and a pre-release of it
    f"{HOST_VERSION}.9": (hex_version(HOST_MINOR, 9), None, True),
    f"{HOST_VERSION}.0a1": (hex_version(HOST_MINOR, 0, 0xA, 1), None, True),
    "3.11.5": (hex_version(11, 5), "3.11", False),
    # every other supported minor version, whether or not its interpreter is here
    **{f"{other}.0": (hex_version(minor(other), 0), other, runs_on(other)) for other in OTHER_VERSIONS},
    # the same minor number under another major version
    f"4.{HOST_MINOR}.0": (hex_version(HOST_MINOR, 0, major=4), f"4.{HOST_MINOR}", False),
}


def linked_python() -> str:
    """An interpreter in which a preloaded Py_Version reaches the modules: the
    launcher linked to libpython that the scripts build, else this one."""
    return os.environ.get("VELMORA_LINKED_PYTHON") or sys.executable


@pytest.mark.parametrize("runtime", RUNTIMES)
def test_runtime_version_check(tmp_path_factory, runtime):
    version, warned_runtime, loads = RUNTIMES[runtime]
    python = linked_python()
    # A launcher outside the environment finds the installed modules through the path.
    env = {"PYTHONPATH": os.pathsep.join([child_environment()["PYTHONPATH"], sysconfig.get_path("platlib")])}
    if version is not None:
        directory = str(tmp_path_factory.getbasetemp())
        # A runtime that must come first (a sanitizer's, say) stays first.
        inherited = os.environ.get("LD_PRELOAD", "")
        env["LD_PRELOAD"] = " ".join(filter(None, [inherited, substitute_library(directory, version)]))
    result = run_python_json(
        UNDER_VERSION,
        python=python,
        env=env,
        arguments={"expected_version": version or 0,
                   "names": json.dumps([facts.qualified_name for facts in MODULES])},
    )
    if not result["substituted"]:
        pytest.skip(f"the preloaded Py_Version did not take effect in {python}, whose runtime is "
                    "linked into the executable: VELMORA_LINKED_PYTHON names a launcher linked "
                    "to libpython (scripts/test builds one)")

    for facts in MODULES:
        outcome = result["imports"][facts.qualified_name]
        expected_warnings = [] if warned_runtime is None else [
            ["RuntimeWarning", version_warning(facts, warned_runtime)]]
        assert outcome["warnings"] == expected_warnings
        if loads:
            assert set(facts.bound_names) <= set(outcome["loaded"])
        else:
            assert outcome["error"] == ["ImportError", version_refusal(facts, warned_runtime)]


UNDER_OTHER = child_program("module_frame_under_other")
# Builds for 3.15 and later name their module slots by numbers that earlier
# runtimes do not know: those refuse the build before any of its code runs.
SLOT_NUMBERS_RENEWED_IN = 15


@pytest.mark.parametrize("warnings_as_errors", [True, False], ids=["W-error", "W-default"])
@pytest.mark.parametrize("runtime", OTHER_VERSIONS)
def test_another_runtime_warns_then_loads_or_refuses_the_build(module_facts, runtime, warnings_as_errors):
    facts = module_facts
    options = ["-W", "error"] if warnings_as_errors else []
    completed = subprocess.run(
        [other_python(runtime), *options, UNDER_OTHER,
         *command_line({"qualified_name": facts.qualified_name,
                        "path": installed_path(facts.qualified_name),
                        "source_path": facts.source_path})],
        capture_output=True,
        text=True,
        env=child_environment(),
        timeout=120,
    )
    # Whatever the pair, an import error and never a crash.
    assert completed.returncode == 0, completed.stderr
    outcome = json.loads(completed.stdout.strip().splitlines()[-1])
    if HOST_MINOR >= SLOT_NUMBERS_RENEWED_IN > minor(runtime):
        assert outcome.pop("message").startswith(f"module {facts.qualified_name} uses unknown slot ID ")
        assert outcome == {"type": "SystemError", "our_entries": [], "warnings": []}
        return
    warning = ["RuntimeWarning", version_warning(facts, runtime)]
    if warnings_as_errors:
        # The warning, an error here, stops the import before anything else.
        assert outcome == {"type": warning[0], "message": warning[1], "our_entries": [], "warnings": []}
    elif runs_on(runtime):
        assert outcome["warnings"] == [warning]
        assert set(facts.bound_names) <= set(outcome["loaded"])
    else:
        assert outcome == {
            "type": "ImportError",
            "message": version_refusal(facts, runtime),
            "our_entries": [],
            "warnings": [warning],
        }


# ---- Registration under the qualified name --------------------------------------------

SHORT_NAME_IMPORT = child_program("module_frame_short_name_import")


def run_with_names_and_path(program, facts, **more_arguments):
    """Runs `program` with the module's qualified and short names and installed path."""
    return run_python_json(
        program,
        arguments={"qualified_name": facts.qualified_name, "short_name": facts.short_name,
                   "path": installed_path(facts.qualified_name), **more_arguments},
    )


def test_importing_by_short_name_also_registers_the_qualified_name(module_facts):
    facts = module_facts
    result = run_with_names_and_path(SHORT_NAME_IMPORT, facts, break_urlparse="no")
    assert result["error"] is None
    assert result["short_entry"]
    assert result["module_name"] == facts.short_name
    assert result["same_object"]
    assert result["qualified_import_gives_it"]


@pytest.mark.parametrize("how", ["yes", "replace"], ids=["own-entry", "entry-replaced"])
def test_a_failed_short_name_import_takes_back_only_its_own_entry(how):
    facts = MODULES[0]
    assert facts.qualified_name == REALM_LOOKUP
    result = run_with_names_and_path(SHORT_NAME_IMPORT, facts, break_urlparse=how)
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
REGISTRATION_LOOKUP_FAILS = child_program("module_frame_registration_lookup_fails")


def test_a_failing_module_table_lookup_fails_registration(module_facts):
    facts = module_facts
    result = run_with_names_and_path(REGISTRATION_LOOKUP_FAILS, facts, source_path=facts.source_path)
    assert result == {
        "error": {"type": "LookupError", "message": "module table lookup failed",
                  "our_entries": [MODULE_LINE]},
        "placeholder_kept": True,
    }


# ---- Traceback entries ------------------------------------------------------------

# Making an entry's frame reads `__builtins__` and `__name__` from the module
# namespace.  A str-subclass key with the hash of one of them, met first by
# that read, runs Python code there; or the name is missing altogether.
ENTRY_WITH_A_HOSTILE_NAMESPACE = child_program("module_frame_entry_with_a_hostile_namespace")

BINDING_ERROR = {
    "type": "TypeError",
    "message": "get_iam_url() takes at most 2 positional arguments (3 given)",
}


@pytest.mark.parametrize("read_name", ["__builtins__", "__name__"])
@pytest.mark.parametrize("case", ["compares", "collects", "raises", "missing"])
def test_entries_are_made_with_the_exception_set_aside(case, read_name):
    result = run_python_json(
        ENTRY_WITH_A_HOSTILE_NAMESPACE,
        arguments={"qualified_name": REALM_LOOKUP, "source_path": MODULES[0].source_path,
                   "case": case, "read_name": read_name},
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

NAMESPACE_ORDER = child_program("module_frame_namespace")


def test_namespace_order_after_import(module_facts):
    result = run_python_json(NAMESPACE_ORDER, arguments={"qualified_name": module_facts.qualified_name})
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
