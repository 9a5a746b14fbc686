"""The installed modules keep their symbol table for perf, gdb and py-spy
--native, while the dynamic symbol table exports the init function alone."""

import importlib
import shutil
import subprocess

import pytest

from support.facts import MODULES

pytestmark = pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")


def defined_symbols(path, *options):
    listing = subprocess.run(
        ["nm", "--defined-only", *options, path], capture_output=True, text=True, check=True
    ).stdout
    return [line.split(" ", 2) for line in listing.splitlines() if line.count(" ") >= 2]


# libstdc++ declares namespace std with default visibility, so an instrumented
# build can export its inline functions and their static data (and ASan its
# marker for them); the coverage build also exports libgcov's entry points.
# Nothing of the project's own may show.  Names as the linker sees them.
def compiler_runtime(name):
    in_std = name.startswith(("_ZSt", "_ZNSt", "_ZZSt", "_ZZNSt"))
    return in_std or name.startswith(("__odr_asan", "__gcov")) or name == "mangle_path"


@pytest.mark.parametrize("facts", MODULES, ids=lambda facts: facts.short_name)
def test_symbol_table_names_functions_and_exports_init_alone(facts):
    path = importlib.import_module(facts.qualified_name).__file__
    exported = {
        name
        for _, _, name in defined_symbols(path, "-D")
        if not compiler_runtime(name)
    }
    assert exported == {f"PyInit_{facts.short_name}"}
    functions = [name for _, kind, name in defined_symbols(path, "-C") if kind in "Tt"]
    assert any(name.startswith("frame::") for name in functions), functions
