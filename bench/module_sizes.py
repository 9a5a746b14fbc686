"""The sizes of the compiled modules installed in this interpreter's
environment, as rows of the table in CONTRIBUTING.md (Build flags and
symbols): the installed file, the same file stripped (`strip`, what the
install would do without `install.strip = false`) and what the symbol table
costs, with the interpreter, the place and the compiler of the build.

    scripts/sizes [--python X.Y] [--debian]

tests/test_package_metadata.py reads the table back with `stated_sizes` and
compares it with the build under test.
"""

import importlib.metadata
import os
import pathlib
import platform
import re
import subprocess
import tempfile
import tomllib

PROJECT_DIRECTORY = pathlib.Path(__file__).resolve().parent.parent

# | CPython 3.12.1 on the host | GCC (Debian 12.2.0-14+deb12u1) 12.2.0 | `realm_lookup` | 138,960 | ...
ROW = re.compile(r"^\| CPython (?P<minor>3\.\d+)\.\d+ (?:on the host|in the Debian root) "
                 r"\| (?P<compiler>GCC [^|]+?) \| `(?P<module>\w+)` \| (?P<installed>[\d,]+) \|", re.MULTILINE)


def distribution_name() -> str:
    with open(PROJECT_DIRECTORY / "pyproject.toml", "rb") as file:
        return tomllib.load(file)["project"]["name"]


def installed_modules() -> list[pathlib.Path]:
    """The compiled modules of the installed distribution, by path."""
    return sorted(pathlib.Path(str(entry.locate())) for entry in importlib.metadata.files(distribution_name())
                  if entry.name.endswith(".so"))


def module_name(path: pathlib.Path) -> str:
    return path.name.split(".")[0]


def compiler_of(path: pathlib.Path) -> str:
    """The compilers that the module's .comment section names, as the table writes them."""
    names = dict.fromkeys(re.findall(rb"GCC: (\([^)\x00]*\) [^\x00\s]+)", path.read_bytes()))
    return " + ".join(f"GCC {name.decode()}" for name in names) or "no GCC named"


def stated_sizes(text: str) -> dict[tuple[str, str, str], int]:
    """The installed sizes of a document's table, by (minor version, compiler, module)."""
    return {(row["minor"], row["compiler"], row["module"]): int(row["installed"].replace(",", ""))
            for row in ROW.finditer(text)}


def stripped_size(path: pathlib.Path) -> int:
    with tempfile.TemporaryDirectory() as directory:
        copy = pathlib.Path(directory) / path.name
        subprocess.run(["strip", "-o", str(copy), str(path)], check=True)
        return copy.stat().st_size


def main() -> None:
    place = "in the Debian root" if os.environ.get("VELMORA_IN_DEBIAN_ROOT") else "on the host"
    for module in installed_modules():
        installed = module.stat().st_size
        stripped = stripped_size(module)
        print(f"| CPython {platform.python_version()} {place} | {compiler_of(module)} "
              f"| `{module_name(module)}` | {installed:,} | {stripped:,} | {installed - stripped:,} |")


if __name__ == "__main__":
    main()
