import gc, importlib, json, os, sys, types
from support import call_paths
from support.child_arguments import child_arguments
from support.facts import REALM_LOOKUP
from support.resolution_model import plain_module
from support.sweep_harness import forked

(config,) = child_arguments(config=json.loads)
# Each path runs against both, in the same harness: the listing as plain
# Python shows how the host's own block count moves from round to round.
subjects = {"module": importlib.import_module(REALM_LOOKUP), "plain": plain_module()}

def emit(record):
    os.write(1, (json.dumps(record) + "\n").encode())

def touched(module, call, outcome):
    # What the call reads or returns: its arguments (the closure and constants
    # of the written-out call), the module's names and tables, the exception type.
    found = [*vars(module).values(), vars(module), outcome]
    for table in (vars(module).get("IAM_URLS"), vars(module).get("QUORVEX_URL_PATTERNS")):
        if isinstance(table, dict):
            found += [*table.keys(), *table.values()]
    for cell in call.__closure__ or ():
        found.append(cell.cell_contents)
        if isinstance(cell.cell_contents, dict):
            found += [*cell.cell_contents.keys(), *cell.cell_contents.values()]
    found += call.__code__.co_consts
    unique = {}
    for item in found:
        if item is not None and not isinstance(item, types.CodeType):
            unique.setdefault(id(item), item)
    return list(unique.values())

def run(call, count):
    for _ in range(count):
        try:
            call()
        except BaseException:
            pass  # dropped with its traceback and the frames that holds

def measure(name, subject):
    module = subjects[subject]
    call = call_paths.PATHS_BY_NAME[name].prepare(module)
    kind, outcome = call_paths.outcome_of(call)
    watched = touched(module, call, outcome if kind == "result" else type(outcome))
    del outcome
    labels = [f"{type(item).__name__} {item!r}"[:80] for item in watched]
    run(call, config["warm_up"])
    gc.collect()
    rounds = []
    for _ in range(config["rounds"]):
        before = [sys.getrefcount(item) for item in watched]
        blocks = sys.getallocatedblocks()
        run(call, config["calls"])
        gc.collect()
        blocks = sys.getallocatedblocks() - blocks
        after = [sys.getrefcount(item) for item in watched]
        changed = {labels[i]: after[i] - before[i]
                   for i in range(len(watched)) if after[i] != before[i]}
        rounds.append({"blocks": blocks, "refs": changed})
    emit({"path": name, "subject": subject, "watched": len(watched), "rounds": rounds[1:]})

for name in config["paths"]:
    for subject in subjects:
        status = forked(lambda: measure(name, subject))
        if status != 0:
            emit({"path": name, "subject": subject, "crash": status})
