"""The suite's fixtures and hooks, registered from tests/conftest.py."""

import importlib

import pytest

from support.built import kept_as_they_are
from support.facts import MODULES, REALM_LOOKUP, SCORE_TEXTS, ModuleFacts
from support.resolution_support import marked_endpoints


@pytest.fixture(params=MODULES, ids=lambda facts: facts.short_name)
def module_facts(request) -> ModuleFacts:
    """Frame behaviour shared by both modules is tested once through this."""
    return request.param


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
