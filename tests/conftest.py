"""The suite's fixtures and hooks live in tests/support/fixtures.py; its
helpers in the other modules of tests/support."""

pytest_plugins = ["support.fixtures"]
