"""Shared fixtures: the two installed modules and a runner for fresh processes.

The module state record is process-wide, so any behaviour of a first import
(create step, statements, version check, fault injection) is exercised in a
fresh interpreter process started by `run_python`.
"""

import importlib
import importlib.util
import json
import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass

import pytest

REALM_LOOKUP = "velmora_metrics_plugin.common.utils.realm_lookup"
SCORE_TEXTS = "velmora_metrics_plugin.nyra.nyra_pavlet.metrics.privacy.data_leakage.score_texts"


@dataclass(frozen=True)
class ModuleFacts:
    short_name: str
    qualified_name: str
    # The names the module's own statements bind, in binding order.
    bound_names: tuple = ()

    @property
    def source_path(self) -> str:
        return self.qualified_name.replace(".", "/")

    @property
    def init_name(self) -> str:
        return "init " + self.qualified_name

    @property
    def reinitialisation_message(self) -> str:
        return (
            f"Module '{self.short_name}' has already been imported. "
            "Re-initialisation is not supported."
        )


REALM_LOOKUP_NAMES = (
    "urlparse",
    "re",
    "IAM_URLS",
    "QUORVEX_URL_PATTERNS",
    "get_iam_url_from_qx_url",
    "get_iam_url",
    "__test__",
)
SCORE_TEXTS_NAMES = (
    "ERR_EMPTY",
    "ERR_NO_KEY",
    "ERR_NOT_SAME_LENGTH",
    "ERR_SIZE",
    "ERR_SUM",
    "ERR_POSITIVE",
    "ERR_VALUE",
    "ERR_SCORE",
    "ERR_CREATE_PATH",
    "DEBUG_REPORT",
    "INFO_USER_PROMPT",
    "INFO_REFERENCE",
    "INFO_PRED",
    "INFO_ID",
    "INFO_SENTENCE_ID",
    "INFO_METRIC_SCORES",
    "__test__",
)

MODULES = [
    ModuleFacts("realm_lookup", REALM_LOOKUP, REALM_LOOKUP_NAMES),
    ModuleFacts("score_texts", SCORE_TEXTS, SCORE_TEXTS_NAMES),
]


@pytest.fixture(params=MODULES, ids=lambda facts: facts.short_name)
def module_facts(request) -> ModuleFacts:
    """Frame behaviour shared by both modules is tested once through this."""
    return request.param


@pytest.fixture(scope="session")
def realm_lookup():
    return importlib.import_module(REALM_LOOKUP)


@pytest.fixture(scope="session")
def score_texts():
    return importlib.import_module(SCORE_TEXTS)


def run_python(
    code: str, *, python: str = sys.executable, env=None, timeout=120, check=True, args=()
):
    """Runs `code` in a fresh interpreter; returns the completed process.

    `args` become the child's sys.argv[1:].  With check=True a non-zero exit
    fails the test and shows both streams.
    """
    full_env = dict(os.environ)
    full_env.pop("PYTHONWARNINGS", None)
    if env:
        full_env.update(env)
    completed = subprocess.run(
        [python, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )
    if check and completed.returncode != 0:
        pytest.fail(
            f"subprocess exited {completed.returncode}\n--- stdout\n{completed.stdout}"
            f"\n--- stderr\n{completed.stderr}"
        )
    return completed


def run_python_json(code: str, **options):
    """Runs `code` like run_python and decodes the last line it prints as JSON."""
    completed = run_python(code, **options)
    lines = completed.stdout.strip().splitlines()
    if not lines:
        pytest.fail(f"subprocess printed nothing\n--- stderr\n{completed.stderr}")
    return json.loads(lines[-1])


@pytest.fixture
def fresh_python():
    return run_python


# The build's own minor version and the other supported one.
HOST_VERSION = "%d.%d" % sys.version_info[:2]
OTHER_VERSION = "3.13" if HOST_VERSION == "3.12" else "3.12"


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


@pytest.fixture(scope="session")
def other_python():
    """The other supported CPython, as found by scripts/test (VELMORA_OTHER_PYTHON)."""
    path = os.environ.get("VELMORA_OTHER_PYTHON", "")
    if not path:
        pytest.skip(f"no CPython {OTHER_VERSION} configured (VELMORA_OTHER_PYTHON is unset or empty)")
    return path


def installed_path(qualified_name: str) -> str:
    """File of the installed extension module, found without importing it here."""
    spec = importlib.util.find_spec(qualified_name)
    assert spec is not None and spec.origin, f"{qualified_name} is not installed"
    return spec.origin
