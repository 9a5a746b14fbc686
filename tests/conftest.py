"""Shared fixtures: the two installed modules and a runner for fresh processes.

The module state record is process-wide, so any behaviour of a first import
(create step, statements, version check, fault injection) is exercised in a
fresh interpreter process started by `run_python`.
"""

import importlib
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


MODULES = [ModuleFacts("realm_lookup", REALM_LOOKUP), ModuleFacts("score_texts", SCORE_TEXTS)]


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


def run_python(code: str, *, python: str = sys.executable, env=None, timeout=120, check=True):
    """Runs `code` in a fresh interpreter; returns the completed process.

    With check=True a non-zero exit fails the test and shows both streams.
    """
    full_env = dict(os.environ)
    full_env.pop("PYTHONWARNINGS", None)
    if env:
        full_env.update(env)
    completed = subprocess.run(
        [python, "-c", textwrap.dedent(code)],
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


@pytest.fixture
def fresh_python():
    return run_python
