"""A plain-Python model of the two realm_lookup resolution functions.

The model reads `IAM_URLS`, `QUORVEX_URL_PATTERNS` and `re` from the namespace
it is given at every call, then from the built-in names, so it can run against
the live module namespace and follow whatever a test installs there.
"""

import builtins

ENVIRONMENT_GROUPS = (
    (("dev", "development"), "dev"),
    (("test", "qa", "staging", "stage"), "test"),
    (("prod", "production"), "prod"),
)


def model_functions(namespace):
    """(get_iam_url_from_qx_url, get_iam_url) reading their names from `namespace`."""

    def resolve(name):
        if name in namespace:
            return namespace[name]
        try:
            return getattr(builtins, name)
        except AttributeError:
            raise NameError(f"name '{name}' is not defined") from None

    def get_iam_url_from_qx_url(qx_url):
        if not qx_url:
            return resolve("IAM_URLS")["prod"]
        if "kpz" in qx_url.lower():
            return None
        for pattern, env_type in resolve("QUORVEX_URL_PATTERNS").items():
            if resolve("re").search(pattern, qx_url):
                return resolve("IAM_URLS")[env_type]
        return resolve("IAM_URLS")["prod"]

    def get_iam_url(qx_url=None, environment=None):
        if environment:
            environment = environment.lower()
            for words, key in ENVIRONMENT_GROUPS:
                if any(environment == word for word in words):
                    return resolve("IAM_URLS")[key]
        return get_iam_url_from_qx_url(qx_url)

    # Binding errors name the function by its qualified name; keep it the bare name.
    for function in (get_iam_url_from_qx_url, get_iam_url):
        function.__qualname__ = function.__name__
    return get_iam_url_from_qx_url, get_iam_url
