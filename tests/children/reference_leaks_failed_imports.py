import builtins, gc, importlib, json, sys, urllib.parse
from support.child_arguments import child_arguments
from support.facts import failed_imports

(NAME,) = child_arguments(qualified_name=str)
urlparse = urllib.parse.urlparse
shared = {"urlparse": urlparse, "urllib.parse": urllib.parse, "builtins": builtins,
          "builtins namespace": vars(builtins), "re": sys.modules["re"]}

def failing_imports(count):
    # The import of re is refused after urlparse has been bound into the new
    # module's namespace: the failed module has to let go of it.
    saved = sys.modules["re"]
    sys.modules["re"] = None
    try:
        failed_imports(NAME, count)
    finally:
        sys.modules["re"] = saved

def settled():
    # A released function-object type frees its metatype only on a later pass.
    for _ in range(3):
        gc.collect()

failing_imports(20)
settled()
rounds = []
for _ in range(3):
    before = {label: sys.getrefcount(item) for label, item in shared.items()}
    failing_imports(100)
    settled()
    rounds.append({label: sys.getrefcount(item) - before[label]
                   for label, item in shared.items()})
module = importlib.import_module(NAME)
assert module.urlparse is urlparse and module.re is sys.modules["re"]
print(json.dumps(rounds))
