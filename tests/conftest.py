"""Shared fixtures: the two installed modules, marked endpoints, and a runner
for fresh processes.

The module state record is process-wide, so any behaviour of a first import
(create step, statements, version check, fault injection) is exercised in a
fresh interpreter process started by `run_python`.
"""

import contextlib
import functools
import importlib
import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import tomllib

import pytest
from packaging.specifiers import SpecifierSet

import sweep_harness
from facts import MODULES, REALM_LOOKUP, SCORE_TEXTS, ModuleFacts
from resolution_support import marked_endpoints

TESTS_DIRECTORY = os.path.dirname(os.path.abspath(__file__))
PROJECT_DIRECTORY = os.path.dirname(TESTS_DIRECTORY)


def read_pyproject() -> dict:
    with open(os.path.join(PROJECT_DIRECTORY, "pyproject.toml"), "rb") as file:
        return tomllib.load(file)


# The CPython minor versions that requires-python admits, oldest first.
SUPPORTED_VERSIONS = list(SpecifierSet(read_pyproject()["project"]["requires-python"]).filter(
    f"3.{minor}" for minor in range(100)))


@pytest.fixture(params=MODULES, ids=lambda facts: facts.short_name)
def module_facts(request) -> ModuleFacts:
    """Frame behaviour shared by both modules is tested once through this."""
    return request.param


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


@pytest.fixture(autouse=True)
def module_namespaces_kept():
    """Every test leaves both modules' namespaces and the tables they bind as it found them."""
    namespaces = [vars(importlib.import_module(module.qualified_name)) for module in MODULES]
    tables = [value for namespace in namespaces
              for name, value in namespace.items() if type(value) is dict and not name.startswith("__")]
    with kept_as_they_are(*namespaces, *tables):
        yield


def pytest_terminal_summary(terminalreporter, config):
    # The header's seed scrolls away; a failure is replayed from this line.
    if config.pluginmanager.hasplugin("randomly"):
        seed = config.getoption("randomly_seed")
        terminalreporter.write_line(
            f"random order: seed {seed}; replay with -p randomly --randomly-seed={seed}")


@pytest.fixture(scope="session")
def realm_lookup():
    return importlib.import_module(REALM_LOOKUP)


@pytest.fixture(scope="session")
def score_texts():
    return importlib.import_module(SCORE_TEXTS)


@pytest.fixture
def endpoints(monkeypatch, realm_lookup):
    """Distinct endpoint objects bound as IAM_URLS: every result names its key."""
    table = marked_endpoints()
    monkeypatch.setitem(vars(realm_lookup), "IAM_URLS", table)
    return table


def child_environment():
    """This process's environment, with this directory on PYTHONPATH: a child
    interpreter imports the tests' support modules (facts, call_paths) as they do."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS_DIRECTORY, env.get("PYTHONPATH")]))
    return env


CHILDREN_DIRECTORY = os.path.join(TESTS_DIRECTORY, "children")


def child_program(name: str) -> pathlib.Path:
    """The program tests/children/`name`.py, for run_python."""
    path = pathlib.Path(CHILDREN_DIRECTORY, name + ".py")
    assert path.is_file(), f"no child program {path}"
    return path


def python_command(code, python: str = sys.executable) -> list:
    """The command that runs `code`: a child program's path, or source text."""
    if isinstance(code, os.PathLike):
        return [python, os.fspath(code)]
    return [python, "-c", textwrap.dedent(code)]


def run_python(
    code, *, python: str = sys.executable, env=None, timeout=120, check=True, args=()
):
    """Runs `code` (a child_program, or source text) in a fresh interpreter;
    returns the completed process.

    `args` become the child's sys.argv[1:]; the child can import the modules
    of this directory.  With check=True a non-zero exit
    fails the test and shows both streams.
    """
    full_env = child_environment()
    full_env.pop("PYTHONWARNINGS", None)
    if env:
        full_env.update(env)
    completed = subprocess.run(
        [*python_command(code, python), *map(str, args)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )
    if check and completed.returncode != 0:
        pytest.fail(
            f"subprocess exited {completed.returncode}\n--- stdout\n{completed.stdout}"
            f"\n--- stderr\n{completed.stderr}"
        )
    return completed


def run_python_json(code: str, **options):
    """Runs `code` like run_python and decodes the last line it prints as JSON."""
    completed = run_python(code, **options)
    lines = completed.stdout.strip().splitlines()
    if not lines:
        pytest.fail(f"subprocess printed nothing\n--- stderr\n{completed.stderr}")
    return json.loads(lines[-1])


# The build's own minor version, and the other supported ones.
HOST_VERSION = "%d.%d" % sys.version_info[:2]
OTHER_VERSIONS = [version for version in SUPPORTED_VERSIONS if version != HOST_VERSION]


def host_has(module_name: str) -> bool:
    """Whether this interpreter can import `module_name` (checked without importing it)."""
    return importlib.util.find_spec(module_name) is not None


# Distributions often ship _testcapi in a package of its own.
requires_testcapi = pytest.mark.skipif(
    not host_has("_testcapi"),
    reason="this interpreter has no _testcapi: allocation-failure injection is unavailable",
)
# The host's low-level subinterpreter module was renamed in 3.13.
SUBINTERPRETERS_MODULE = "_xxsubinterpreters" if sys.version_info < (3, 13) else "_interpreters"
requires_subinterpreters = pytest.mark.skipif(
    not host_has(SUBINTERPRETERS_MODULE),
    reason=f"this interpreter has no {SUBINTERPRETERS_MODULE}: no second interpreter can be made",
)


@functools.cache
def host_loses_exceptions() -> bool:
    """Whether single allocation failures make this interpreter's eval loop
    lose the pending exception in plain Python alone, reported as a
    SystemError of the shape sweep_harness.HOST_LOST_EXCEPTION describes: the
    allocation-failure sweeps allow for those only then.  Needs _testcapi."""
    completed = run_python(child_program("sweep_host_lost_exceptions"), env=sweep_harness.SWEEP_ENV)
    return any(sweep_harness.HOST_LOST_EXCEPTION.fullmatch(json.loads(line))
               for line in completed.stdout.splitlines())


def configured_other_pythons() -> dict:
    """The other supported interpreters of this place, by minor version, as
    scripts/test finds them (VELMORA_OTHER_PYTHONS: X.Y=PATH entries joined by ":")."""
    entries = filter(None, os.environ.get("VELMORA_OTHER_PYTHONS", "").split(":"))
    return dict(entry.split("=", 1) for entry in entries)


def other_python(version: str) -> str:
    """The interpreter of another supported minor version; the test skips without one."""
    path = configured_other_pythons().get(version)
    if not path:
        pytest.skip(f"no CPython {version} here (VELMORA_OTHER_PYTHONS names none)")
    return path


def build_c_helper(source: str, library: str, purpose: str, *, defines=(), libraries=()) -> str:
    """Compiles `source` of tests/support into the shared library `library`;
    without a C compiler the test is skipped, naming the `purpose`."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip(f"no C compiler to build {purpose}")
    subprocess.run(
        [compiler, "-shared", "-fPIC", *defines, "-o", library,
         os.path.join(TESTS_DIRECTORY, "support", source), *libraries],
        check=True,
    )
    return library


def installed_path(qualified_name: str) -> str:
    """File of the installed extension module, found without importing it here."""
    spec = importlib.util.find_spec(qualified_name)
    assert spec is not None and spec.origin, f"{qualified_name} is not installed"
    return spec.origin
