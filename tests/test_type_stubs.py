"""The installed type stubs describe the built modules."""

import ast
import importlib
import os
import subprocess
import sys

from support.facts import MODULES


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


def test_stubs_carry_the_docstrings(realm_lookup):
    # As written: the module's own texts, for editors to show.
    stub = os.path.join(os.path.dirname(realm_lookup.__file__), "realm_lookup.pyi")
    with open(stub) as source:
        tree = ast.parse(source.read())
    found = {"": ast.get_docstring(tree, clean=False)}
    found.update((node.name, ast.get_docstring(node, clean=False))
                 for node in tree.body if isinstance(node, ast.FunctionDef))
    assert found == {
        "": realm_lookup.__doc__,
        "get_iam_url_from_qx_url": realm_lookup.get_iam_url_from_qx_url.__doc__,
        "get_iam_url": realm_lookup.get_iam_url.__doc__,
    }
