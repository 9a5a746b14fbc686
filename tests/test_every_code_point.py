"""The KPZ test against str.lower of the running interpreter, for every code
point: in each position of the marker, inside it and beside it, alone and in
a URL, with no pattern rows and with the shipped ones (whose scan looks for
the marker too).  A URL whose lowered text holds the marker gives None, any
other an endpoint (with no rows, the production one).

The module is called for every code point in every place.  The model,
"kpz" in url.lower(), is evaluated only where its answer can change:
str.lower lowers character by character (the one rule that looks at
neighbours, a final capital sigma, chooses between two sigmas), so an
occurrence of "kpz" in the lowered URL is made of the lowerings of
characters that hold k, p or z.  For a code point whose own lowering holds
none of them, an occurrence lies wholly in the lowered text around it: the
answer is the one for any other such code point.  Which code points those
are is read from str.lower itself.
"""

import sys

from support import built

# "{}" is the code point: in place of each letter of the marker, with small
# and capital neighbours, inside it, before and after it; some of them also
# after a prefix longer than sixteen units, so that a 1-byte URL is read past
# its first group of units.
URL = "https://tenant.e{}.example/identity"
FORMS = ["{}pz", "k{}z", "kp{}", "K{}Z", "k{}pz", "kp{}z", "{}kpz", "kpz{}"]
TEMPLATES = FORMS + [URL.format(form) for form in ("{}pz", "k{}z", "kp{}", "{}kpz")]
CHUNK = 0x10000
EVERY_CODE_POINT = range(sys.maxunicode + 1)
# Code points whose lowering holds a letter of the marker (K, P, Z, their
# small letters and the Kelvin sign on current hosts).
MARKER_LETTERS = [code for code in EVERY_CODE_POINT
                  if any(letter in chr(code).lower() for letter in "kpz")]
NEUTRAL = "\x00"
assert ord(NEUTRAL) not in MARKER_LETTERS


class Endpoint:
    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return f"Endpoint({self.key!r})"


def disagreements(results, start, marked_elsewhere, marked_here, production):
    """Code points of a chunk from `start` whose result is not the model's:
    None where the marker is, else an endpoint (`production` when given)."""
    if marked_elsewhere:
        found = {start + index for index, result in enumerate(results) if result is not None}
        expected = {code for code in marked_here if not marked_here[code]}
    else:
        found = {start + index for index, result in enumerate(results) if result is None}
        expected = {code for code in marked_here if marked_here[code]}
    wrong = found ^ expected
    if production is not None and results.count(production) + results.count(None) != len(results):
        wrong |= {start + index for index, result in enumerate(results)
                  if result is not None and result is not production}
    return wrong


def test_every_code_point_in_and_beside_the_marker():
    endpoints = {key: Endpoint(key) for key in ("dev", "test", "prod")}
    namespace = built.NAMESPACE
    namespace["IAM_URLS"] = endpoints
    tables = {"no rows": {}, "shipped rows": dict(built.SHIPPED_PATTERNS)}
    wrong = []
    for template in TEMPLATES:
        prefix, _, suffix = template.partition("{}")
        marked_elsewhere = "kpz" in (prefix + NEUTRAL + suffix).lower()
        for start in range(0, len(EVERY_CODE_POINT), CHUNK):
            chunk = EVERY_CODE_POINT[start:start + CHUNK]
            urls = [prefix + chr(code) + suffix for code in chunk]
            marked_here = {code: "kpz" in urls[code - start].lower()
                           for code in MARKER_LETTERS if code in chunk}
            for name, rows in tables.items():
                namespace["QUORVEX_URL_PATTERNS"] = rows
                results = list(map(built.FROM_URL, urls))
                production = endpoints["prod"] if not rows else None
                wrong += [(template, name, f"U+{code:04X}", results[code - start])
                          for code in sorted(disagreements(results, start, marked_elsewhere,
                                                           marked_here, production))]
    assert wrong[:20] == [], f"{len(wrong)} URLs disagree with str.lower (template, rows, code point, result)"
