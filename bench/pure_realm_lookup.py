"""The endpoint lookup written as plain Python, the yardstick of the benchmark.

Same tables, same steps and same module-global lookups as the native module;
nothing here is tuned.  Not installed with the package.
"""

from urllib.parse import urlparse  # noqa: F401  (bound like the native module binds it)
import re

# Spelled out rather than copied from the native module at import time: the
# import of this module is itself timed, and must not pay for (or depend on)
# importing the native one.  The benchmark checks that both tables are equal
# to the native module's before it times anything.
IAM_URLS = {
    "dev": "https://iam.test.velmora.example/identity/token",
    "test": "https://iam.test.velmora.example/identity/token",
    "prod": "https://iam.velmora.example/identity/token",
}

QUORVEX_URL_PATTERNS = {
    r"\.aws\.dev\.quorvex\.example": "dev",
    r"\.aws\.dev\.qxconsole\.example": "dev",
    r"\.aws\.qa\.quorvex\.example": "test",
    r"\.aws\.qa\.qxconsole\.example": "test",
    r"\.aws\.stg\.quorvex\.example": "prod",
    r"\.console\.aws\.stg\.qxconsole\.example": "prod",
    r"\.aws\.quorvex\.example": "prod",
    r"\.console\.aws\.qxconsole\.example": "prod",
    r"\.vcloud\.dev\.quorvex\.example": "dev",
    r"\.vcloud\.stg\.quorvex\.example": "test",
    r"\.vcloud\.quorvex\.example": "prod",
}


def get_iam_url_from_qx_url(qx_url):
    if not qx_url:
        return IAM_URLS["prod"]
    if "kpz" in qx_url.lower():
        return None
    for pattern, env_type in QUORVEX_URL_PATTERNS.items():
        if re.search(pattern, qx_url):
            return IAM_URLS[env_type]
    return IAM_URLS["prod"]


def get_iam_url(qx_url=None, environment=None):
    if environment:
        environment = environment.lower()
        if environment in ("dev", "development"):
            return IAM_URLS["dev"]
        if environment in ("test", "qa", "staging", "stage"):
            return IAM_URLS["test"]
        if environment in ("prod", "production"):
            return IAM_URLS["prod"]
    return get_iam_url_from_qx_url(qx_url)
