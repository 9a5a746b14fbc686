import collections, gc, json, re, sys, threading, types
from support import built
from support.child_arguments import child_arguments
from support.deployment_urls import NO_MATCH_URL, url_for

SHIPPED_ENDPOINT_VALUES = tuple(built.SHIPPED_ENDPOINTS.values())
KEYS = tuple(built.realm_lookup.IAM_URLS)
ORIGINAL = {name: built.NAMESPACE[name] for name in ("re", "IAM_URLS", "QUORVEX_URL_PATTERNS")}
SIZE_CHANGED = "dictionary changed size during iteration"
KEYS_CHANGED = "dictionary keys changed during iteration"
CALLERS, ROUNDS = child_arguments(callers=int, rounds=int)


def fresh(text):
    # A new string object each time, owned by the table it goes into alone, so a
    # reference that is borrowed where it should be owned ends up dangling.
    return "".join(list(text))


def fresh_endpoint(number):
    return "https://iam-%d.threads.example/identity/token" % number


def is_endpoint(value):
    return any(value is shipped for shipped in SHIPPED_ENDPOINT_VALUES) or (
        type(value) is str and value.startswith("https://iam-")
        and value.endswith(".threads.example/identity/token"))


class Patterns(dict):
    # Walked through items(), not by position.
    def items(self):
        return dict.items(self)


def pattern_table(number):
    kind = Patterns if number % 3 == 0 else dict
    return kind((fresh(pattern), fresh(key)) for pattern, key in built.PATTERN_ROWS)


KPZ_ROW_URL = "https://tenant.kpz" + url_for(built.PATTERN_ROWS[0][0])[len("https://tenant"):]
# (kind, function, args): the kind says which outcomes are allowed.
CALLS = [("url", built.FROM_URL, (url_for(pattern),)) for pattern, _ in built.PATTERN_ROWS] + [
    ("url", built.FROM_URL, (NO_MATCH_URL,)),
    ("url", built.GET, (url_for(built.PATTERN_ROWS[-1][0]),)),
    ("url", built.GET, (url_for(built.PATTERN_ROWS[2][0]), "elsewhere")),
    ("kpz", built.FROM_URL, (KPZ_ROW_URL,)),
    ("kpz", built.GET, (KPZ_ROW_URL, "uat")),
    ("table", built.FROM_URL, (None,)),
    ("table", built.GET, ()),
    ("table", built.GET, (KPZ_ROW_URL, "Staging")),
    ("table", built.GET, (None, "PRODUCTION")),
]


def allowed(kind, result, error):
    if error is None:
        return result is None if kind == "kpz" else is_endpoint(result)
    if kind == "kpz":
        return False
    if type(error) is KeyError:
        return error.args in (("dev",), ("test",), ("prod",))
    return kind == "url" and type(error) is RuntimeError and str(error) in (
        SIZE_CHANGED, KEYS_CHANGED)


def caller(index, report):
    unexpected, seen = [], collections.Counter()
    for round in range(ROUNDS):
        kind, function, args = CALLS[(index + round) % len(CALLS)]
        try:
            result, error = function(*args), None
        except Exception as caught:
            result, error = None, caught
        if not allowed(kind, result, error):
            unexpected.append("%s%r -> %r / %r" % (function.__name__, args, result, error))
        seen["fresh endpoint" if is_endpoint(result) and result not in SHIPPED_ENDPOINT_VALUES
             else type(error).__name__ if error is not None else "result"] += 1
        del result, error
    report[index] = (unexpected[:5], len(unexpected), seen)


def change_search(stop):
    number = 0
    while not stop.is_set():
        number += 1
        if number % 2:
            built.NAMESPACE["re"] = re
        else:
            search = re.search if number % 4 else (lambda pattern, url: pattern in url)
            built.NAMESPACE["re"] = types.SimpleNamespace(search=lambda p, u: search(p, u))


def change_endpoints(stop):
    number = 0
    while not stop.is_set():
        number += 1
        table = built.NAMESPACE["IAM_URLS"]
        key = KEYS[number % len(KEYS)]
        if number % 50 == 0:
            built.NAMESPACE["IAM_URLS"] = {k: fresh_endpoint(number) for k in KEYS}
        elif number % 7 == 0:
            table.pop(key, None)
            table[key] = fresh_endpoint(number)
        else:
            table[key] = fresh_endpoint(number)


def change_patterns(stop):
    number, added = 0, []
    while not stop.is_set():
        number += 1
        table = built.NAMESPACE["QUORVEX_URL_PATTERNS"]
        if number % 40 == 0:
            built.NAMESPACE["QUORVEX_URL_PATTERNS"] = pattern_table(number)
            added.clear()
        elif number % 3 == 0 and added:
            table.pop(added.pop(0), None)
        elif number % 3 == 1:
            pattern = "\\.row%d\\.threads\\.example" % number
            table[pattern] = fresh(KEYS[number % len(KEYS)])
            added.append(pattern)
        else:
            # Same size, new values: the walk goes on with what it finds.
            pattern, key = built.PATTERN_ROWS[number % len(built.PATTERN_ROWS)]
            if pattern in table:
                table[pattern] = fresh(KEYS[(number + 1) % len(KEYS)])


def run():
    built.NAMESPACE["IAM_URLS"] = dict(ORIGINAL["IAM_URLS"])
    built.NAMESPACE["QUORVEX_URL_PATTERNS"] = pattern_table(1)
    stop, report = threading.Event(), {}
    changers = [threading.Thread(target=target, args=(stop,))
                for target in (change_search, change_endpoints, change_patterns)]
    callers = [threading.Thread(target=caller, args=(index, report))
               for index in range(CALLERS)]
    for thread in changers + callers:
        thread.start()
    for thread in callers:
        thread.join()
    stop.set()
    for thread in changers:
        thread.join()
    built.NAMESPACE.update(ORIGINAL)
    return report


def settled_blocks():
    re.purge()
    for _ in range(3):
        gc.collect()
    return sys.getallocatedblocks()


interval = sys.getswitchinterval()
sys.setswitchinterval(1e-6)
try:
    run()  # warms up the host's caches and free lists
    before = settled_blocks()
    report = run()
    growth = settled_blocks() - before
finally:
    sys.setswitchinterval(interval)

assert all(built.NAMESPACE[name] is value for name, value in ORIGINAL.items())
assert built.realm_lookup.IAM_URLS == dict(zip(KEYS, SHIPPED_ENDPOINT_VALUES))
assert list(built.realm_lookup.QUORVEX_URL_PATTERNS.items()) == built.PATTERN_ROWS
print(json.dumps({
    "calls": CALLERS * ROUNDS,
    "growth": growth,
    "unexpected": [line for lines, _, _ in report.values() for line in lines],
    "unexpected_count": sum(count for _, count, _ in report.values()),
    "seen": sum((seen for _, _, seen in report.values()), collections.Counter()),
}))
