import re as re
from urllib.parse import urlparse as urlparse

IAM_URLS: dict[str, str]
QUORVEX_URL_PATTERNS: dict[str, str]

def get_iam_url_from_qx_url(qx_url: str | None) -> str | None: ...
def get_iam_url(qx_url: str | None = None, environment: str | None = None) -> str | None: ...

__test__: dict[str, str]
