import sys, traceback, urllib.parse
from support.built import realm_lookup
from support.deployment_urls import NO_MATCH_URL

def shown(call):
    try:
        call()
    except Exception as error:
        return "".join(traceback.format_exception(error))
    raise AssertionError("the call did not fail")

realm_lookup.QUORVEX_URL_PATTERNS["("] = "dev"
print(shown(lambda: realm_lookup.get_iam_url(NO_MATCH_URL)))
print(shown(lambda: realm_lookup.get_iam_url_from_qx_url(True)))
print(shown(lambda: realm_lookup.get_iam_url(1, 2, 3)))
print(shown(lambda: realm_lookup.get_iam_url(environment=1)))
