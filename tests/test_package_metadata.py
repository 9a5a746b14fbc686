"""What the installed distribution says of itself, and the figures that
CONTRIBUTING.md states of its build.

The installed metadata names the license and carries its file, and names no
extras and no requirements: the project's own tools are dependency groups,
which never reach it.  README.md is also the long description on the
package index, where a link relative to the source tree leads nowhere.  The
module sizes that CONTRIBUTING.md states (made by scripts/sizes) must stay
those of the build they name.
"""

import importlib.metadata
import importlib.util
import pathlib
import platform
import re
import sys
import tomllib

import pytest

PROJECT_DIRECTORY = pathlib.Path(__file__).resolve().parent.parent
SIZE_TOLERANCE = 0.05


def load_module_sizes():
    """bench/module_sizes.py: how the size table is made and read back."""
    spec = importlib.util.spec_from_file_location("module_sizes", PROJECT_DIRECTORY / "bench" / "module_sizes.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


module_sizes = load_module_sizes()


def test_metadata_names_the_license_and_no_extras_or_requirements():
    with open(PROJECT_DIRECTORY / "pyproject.toml", "rb") as file:
        project = tomllib.load(file)["project"]
    metadata = importlib.metadata.metadata(project["name"])
    assert metadata["License-Expression"] == project["license"] == "Apache-2.0"
    assert metadata.get_all("License-File") == project["license-files"] == ["LICENSE"]
    assert metadata.get_all("Provides-Extra") is None
    assert metadata.get_all("Requires-Dist") is None
    licenses = [entry for entry in importlib.metadata.files(project["name"])
                if entry.parent.name == "licenses" and entry.parent.parent.suffix == ".dist-info"]
    assert [entry.name for entry in licenses] == ["LICENSE"]
    installed = licenses[0].read_text(encoding="utf-8")
    assert installed == (PROJECT_DIRECTORY / "LICENSE").read_text(encoding="utf-8")
    assert installed.split()[:4] == ["Apache", "License", "Version", "2.0,"]


def test_readme_has_no_link_that_breaks_on_the_package_index():
    text = (PROJECT_DIRECTORY / "README.md").read_text(encoding="utf-8")
    prose = re.sub(r"`[^`\n]*`", "", re.sub(r"^```.*?^```", "", text, flags=re.MULTILINE | re.DOTALL))
    targets = (re.findall(r"\]\(([^)\s]*)", prose) + re.findall(r"^\s*\[[^\]]+\]:\s*(\S+)", prose, re.MULTILINE)
               + re.findall(r"""(?:href|src)=["']([^"']*)""", prose))
    assert [target for target in targets if not re.match(r"https://", target)] == []


def test_installed_sizes_are_those_contributing_states():
    stated = module_sizes.stated_sizes((PROJECT_DIRECTORY / "CONTRIBUTING.md").read_text(encoding="utf-8"))
    assert stated, "CONTRIBUTING.md states no module sizes"
    modules = module_sizes.installed_modules()
    assert sorted(module_sizes.module_name(path) for path in modules) == sorted({key[2] for key in stated})
    minor = "%d.%d" % sys.version_info[:2]
    compiler = module_sizes.compiler_of(modules[0])
    build = f"CPython {platform.python_version()} with {compiler}"
    if any(marker in modules[0].read_bytes() for marker in (b"__asan_init", b"__gcov_")):
        pytest.skip(f"the sizes are those of normal builds; this one ({build}) is instrumented")
    if not any(key[:2] == (minor, compiler) for key in stated):
        named = sorted({f"CPython {key[0]} with {key[1]}" for key in stated})
        pytest.skip(f"CONTRIBUTING.md states the sizes of {'; '.join(named)}; none of {build}")
    apart = []
    for path in modules:
        size = path.stat().st_size
        expected = stated.get((minor, compiler, module_sizes.module_name(path)))
        if expected is None:
            apart.append(f"{module_sizes.module_name(path)}: {size:,} bytes, not stated")
        elif abs(size - expected) > SIZE_TOLERANCE * expected:
            apart.append(f"{module_sizes.module_name(path)}: {size:,} bytes, stated {expected:,}")
    assert apart == [], (f"the build of {build} is more than {SIZE_TOLERANCE:.0%} off CONTRIBUTING.md's sizes "
                         f"({'; '.join(apart)}); scripts/sizes --python {minor} makes its rows again")
