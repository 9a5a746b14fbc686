"""Fresh interpreter processes: the child programs of tests/children, source
text run with -c, the other supported interpreters of this place, and the C
helpers of tests/support compiled for a test.

The module state record is process-wide, so any behaviour of a first import
(create step, statements, version check, fault injection) is exercised in a
fresh interpreter process started by `run_python`.
"""

import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from support.child_arguments import command_line

SUPPORT_DIRECTORY = os.path.dirname(os.path.abspath(__file__))
TESTS_DIRECTORY = os.path.dirname(SUPPORT_DIRECTORY)
CHILDREN_DIRECTORY = os.path.join(TESTS_DIRECTORY, "children")


def child_environment():
    """This process's environment, with tests/ on PYTHONPATH: a child
    interpreter imports the support modules (support.facts, ...) as the tests do."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS_DIRECTORY, env.get("PYTHONPATH")]))
    return env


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
    code, *, python: str = sys.executable, env=None, timeout=120, check=True, arguments=None
):
    """Runs `code` (a child_program, or source text) in a fresh interpreter;
    returns the completed process.

    `arguments` ({name: value}) reach the child as named arguments, which it
    reads with support.child_arguments; the child can import the modules of
    tests/.  With check=True a non-zero exit fails the test and shows both
    streams.
    """
    full_env = child_environment()
    full_env.pop("PYTHONWARNINGS", None)
    if env:
        full_env.update(env)
    completed = subprocess.run(
        [*python_command(code, python), *command_line(arguments or {})],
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
         os.path.join(SUPPORT_DIRECTORY, source), *libraries],
        check=True,
    )
    return library


def installed_path(qualified_name: str) -> str:
    """File of the installed extension module, found without importing it here."""
    spec = importlib.util.find_spec(qualified_name)
    assert spec is not None and spec.origin, f"{qualified_name} is not installed"
    return spec.origin
