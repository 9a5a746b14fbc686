"""What the interpreter running the tests offers: the supported versions and
the others of this place, the host modules that some tests need, and whether
its eval loop loses exceptions under allocation failures."""

import functools
import importlib.util
import json
import os
import sys
import tomllib

import pytest
from packaging.specifiers import SpecifierSet

from support import sweep_harness
from support.facts import PROJECT_DIRECTORY
from support.processes import child_program, run_python


def read_pyproject() -> dict:
    with open(os.path.join(PROJECT_DIRECTORY, "pyproject.toml"), "rb") as file:
        return tomllib.load(file)


# The CPython minor versions that requires-python admits, oldest first.
SUPPORTED_VERSIONS = list(SpecifierSet(read_pyproject()["project"]["requires-python"]).filter(
    f"3.{minor}" for minor in range(100)))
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
