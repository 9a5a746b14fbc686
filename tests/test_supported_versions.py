"""The supported CPython versions are those requires-python admits.

CMake, the scripts and the tests read them from pyproject.toml; the copies
that cannot (the classifiers, the documents) and find-python's own reading,
made before any interpreter runs, must name the same versions.
"""

import os
import re
import subprocess

import pytest

from support.facts import PROJECT_DIRECTORY
from support.hosts import SUPPORTED_VERSIONS, read_pyproject


def project_text(name: str) -> str:
    with open(os.path.join(PROJECT_DIRECTORY, name), encoding="utf-8") as file:
        return file.read()


def test_find_python_reads_requires_python_as_pip_does():
    listed = subprocess.run(
        ["sh", os.path.join(PROJECT_DIRECTORY, "scripts", "find-python"), "--supported"],
        capture_output=True, text=True, check=True).stdout.split()
    assert listed == SUPPORTED_VERSIONS


def test_the_classifiers_name_the_supported_versions():
    prefix = "Programming Language :: Python :: "
    named = [classifier.removeprefix(prefix) for classifier in read_pyproject()["project"]["classifiers"]
             if re.fullmatch(re.escape(prefix) + r"3\.\d+", classifier)]
    assert named == SUPPORTED_VERSIONS


# A list of minor versions in prose: "3.12 and 3.13", "3.12, 3.13 and/or 3.14".
VERSION = r"\b3\.\d+(?![.\d])"
SEPARATOR = r", | and/or | and | or "
VERSION_LIST = re.compile(f"{VERSION}(?:(?:{SEPARATOR}){VERSION})+")


@pytest.mark.parametrize("document", ["README.md", "CONTRIBUTING.md"])
def test_the_documents_list_the_supported_versions(document):
    text = " ".join(project_text(document).split())
    lists = [re.split(SEPARATOR, found) for found in VERSION_LIST.findall(text)]
    assert lists, f"{document} lists no versions"
    assert [listed for listed in lists if listed != SUPPORTED_VERSIONS] == []
