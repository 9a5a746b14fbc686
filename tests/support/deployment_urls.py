"""The deployment URLs that tests and benchmarks call with.

Imports nothing, so that the benchmark can take it into the process whose
calls it counts without moving that process's heap the way support/facts.py,
which reads the source listings, would.
"""


def url_for(pattern: str, tenant: str = "tenant") -> str:
    """A deployment URL whose host name ends with the suffix a pattern row stands for."""
    return "https://" + tenant + pattern.replace("\\", "")


# A deployment URL that no pattern row of the shipped table matches.
NO_MATCH_URL = "https://tenant.unrelated.example/identity"
# Deployment URLs with the KPZ marker, in lower and in upper case.
KPZ_URL = "https://tenant.kpz.example"
CAPITAL_KPZ_URL = "https://tenant.KPZ.example"
