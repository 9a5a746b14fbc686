"""The suite's fixtures and hooks, registered from tests/conftest.py.

Whatever a fixture binds in a module's namespace comes back through
module_namespaces_kept, which every test uses.
"""

import re

import pytest

from support import built
from support.cache_hazards import touch_re_namespace
from support.facts import FUNCTION_NAMES, MODULES, ModuleFacts
from support.odd_values import marked_endpoints


@pytest.fixture(params=MODULES, ids=lambda facts: facts.short_name)
def module_facts(request) -> ModuleFacts:
    """Frame behaviour shared by both modules is tested once through this."""
    return request.param


@pytest.fixture(autouse=True)
def module_namespaces_kept():
    """Every test leaves both modules' namespaces and the tables they bind as
    it found them.  A fixture imports the modules before the first test body
    runs, so support.built takes its names from them as their import left them."""
    namespaces = [vars(module) for module in built.importable_modules()]
    tables = [value for namespace in namespaces
              for name, value in namespace.items() if type(value) is dict and not name.startswith("__")]
    with built.kept_as_they_are(*namespaces, *tables):
        yield


def pytest_terminal_summary(terminalreporter, config):
    # The header's seed scrolls away; a failure is replayed from this line.
    if config.pluginmanager.hasplugin("randomly"):
        seed = config.getoption("randomly_seed")
        terminalreporter.write_line(
            f"random order: seed {seed}; replay with -p randomly --randomly-seed={seed}")


@pytest.fixture(scope="session")
def realm_lookup():
    return built.realm_lookup


@pytest.fixture(scope="session")
def score_texts():
    return built.score_texts


@pytest.fixture(params=FUNCTION_NAMES)
def function(request, realm_lookup):
    """Each realm_lookup function in turn."""
    return getattr(realm_lookup, request.param)


@pytest.fixture
def endpoints(realm_lookup):
    """Distinct endpoint objects bound as IAM_URLS: every result names its key.

    Bound without monkeypatch, so that a test's monkeypatch.undo() leaves them.
    """
    table = vars(realm_lookup)["IAM_URLS"] = marked_endpoints()
    return table


@pytest.fixture
def endpoints_without_rows(endpoints, realm_lookup):
    """Marked endpoints and no pattern rows: a URL gives None (KPZ) or "prod"."""
    vars(realm_lookup)["QUORVEX_URL_PATTERNS"] = {}
    return endpoints


@pytest.fixture
def patterns(monkeypatch, realm_lookup):
    """Installs a pattern table of the test's choice."""
    def install(table):
        monkeypatch.setitem(vars(realm_lookup), "QUORVEX_URL_PATTERNS", table)
        return table
    return install


@pytest.fixture
def resolver_calls(monkeypatch, realm_lookup):
    """Replaces the URL resolver that get_iam_url calls, recording what it is given."""
    seen = []

    def resolver(*args, **kwargs):
        seen.append((args, kwargs))
        return ("resolved", *args)

    monkeypatch.setitem(vars(realm_lookup), "get_iam_url_from_qx_url", resolver)
    return seen


@pytest.fixture
def re_search_restored():
    """Puts back re.search and its defaults, and empties re's caches."""
    search = re.search
    defaults = search.__defaults__
    yield
    re.search = search
    search.__defaults__ = defaults
    re.purge()


@pytest.fixture
def re_restored():
    """Makes the first call look at re afresh; puts back re's namespace and the
    code, defaults and keyword defaults of re.search and re._compile, and
    empties re's caches."""
    re_namespace = dict(vars(re))
    function_attributes = {function: (function.__code__, function.__defaults__,
                                      function.__kwdefaults__)
                           for function in (re.search, re._compile)}
    touch_re_namespace()
    yield
    for name in set(vars(re)) - set(re_namespace):
        delattr(re, name)
    for name, value in re_namespace.items():
        if vars(re).get(name, object()) is not value:
            setattr(re, name, value)
    for function, attributes in function_attributes.items():
        function.__code__, function.__defaults__, function.__kwdefaults__ = attributes
    re.purge()
