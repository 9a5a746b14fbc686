"""The examples of the project's documents hold against the installed modules.

Each document is read whole, as `python -m doctest FILE` reads it: a fence
that closes a block without a blank line before it is part of the expected
output and fails the example.
"""

import doctest
import io
import pathlib

import pytest

PROJECT_ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("name", ["README.md", "CONTRIBUTING.md"])
def test_examples_of_document(name, realm_lookup, score_texts):
    # The modules as fixtures: a build that does not import stops the test
    # here, before an example's monitoring callback meets a name the failed
    # import left unbound and fails every call of the process after it.
    path = PROJECT_ROOT / name
    test = doctest.DocTestParser().get_doctest(
        path.read_text(encoding="utf-8"), {"__name__": path.stem}, name, str(path), 0
    )
    assert test.examples, f"{name} has no examples"
    report = io.StringIO()
    results = doctest.DocTestRunner().run(test, out=report.write)
    assert results.failed == 0, report.getvalue()
