"""What the tests share: facts about the modules, helpers, values, the pytest
fixtures (fixtures.py, registered from tests/conftest.py), and the C helpers
that some tests compile.

The child programs (tests/children) import these modules too, and the
benchmarks (bench/) import facts and deployment_urls: this package itself
imports nothing.
"""
