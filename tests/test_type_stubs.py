"""The installed type stubs describe the built modules."""

import importlib
import os
import subprocess
import sys

from conftest import MODULES


def test_stubs_and_marker_are_installed_next_to_the_modules(module_facts):
    module = importlib.import_module(module_facts.qualified_name)
    directory = os.path.dirname(module.__file__)
    assert os.path.isfile(os.path.join(directory, module_facts.short_name + ".pyi"))
    assert os.path.isfile(os.path.join(directory, "py.typed"))


def test_stubtest_agrees_with_the_built_modules(tmp_path):
    # Run from a scratch directory so mypy's cache stays out of the tree.
    completed = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", *(facts.qualified_name for facts in MODULES)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=240,
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr
