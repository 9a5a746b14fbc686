# First uses of lazily made values, swept in forks of a process that has made
# none of them: the docstring and name strings of a function object, the
# first code object the traceback cache stores (with linecache loaded, so
# that the entry offers its listing), and the type's module and docstring.
import functools, gc, importlib, json, linecache, os, sys
import _testcapi
from support.child_arguments import child_arguments
from support.facts import docstring_key, entry_codes
from support.sweep_harness import forked
qualified_name, use, end = child_arguments(qualified_name=str, use=str, end=int)
module = importlib.import_module(qualified_name)
function = module.get_iam_url
kind = type(function)
docstring = module.__test__[docstring_key("get_iam_url")]
set_nomemory = _testcapi.set_nomemory
remove_mem_hooks = _testcapi.remove_mem_hooks

def same_objects(first, second):
    # Code objects compare equal by value; the cache is about identity.
    return len(first) == len(second) and all(a is b for a, b in zip(first, second))

def binding_error():
    try:
        function(1, 2, 3)
    except TypeError as error:
        return error

# C callables only: an interpreted frame between the hooks and our code would
# need a frame object for its traceback entry, which the host can lose the
# exception over.
uses = {
    "doc": functools.partial(getattr, function, "__doc__"),
    "name": functools.partial(getattr, function, "__name__"),
    "entry": functools.partial(function, 1, 2, 3),
    "type module": functools.partial(getattr, kind, "__module__"),
    "type doc": functools.partial(getattr, kind, "__doc__"),
}
use_it = uses[use]

def hooked(start):
    sys._getframe()  # this frame's object exists before the hooks
    set_nomemory(start, start + 1)
    try:
        value = use_it()
    except MemoryError:
        remove_mem_hooks()
        return "memory", None
    except TypeError as error:
        remove_mem_hooks()
        return "raised", error
    remove_mem_hooks()
    return "done", value

def outcome_of(start):
    outcome, value = hooked(start)
    if use == "doc":
        sound = function.__doc__ == docstring and value in (None, docstring)
    elif use == "name":
        sound = function.__name__ == "get_iam_url" and value in (None, "get_iam_url")
    elif use == "type module":
        sound = kind.__module__ == qualified_name and value in (None, qualified_name)
    elif use == "type doc":
        sound = kind.__doc__ is None and value is None
    else:
        sound = outcome != "done"
        if outcome == "raised":
            codes = entry_codes(value.__traceback__)
            # Not cached when the code object differs from the next entry's;
            # once one is cached, later entries share it.
            later = entry_codes(binding_error().__traceback__)
            outcome = "cached" if same_objects(codes, later) else "uncached"
            sound = len(codes) == 1 and same_objects(later, entry_codes(binding_error().__traceback__))
    return [start, outcome, sound]

gc.collect()
gc.disable()  # a collection in the middle of an attempt is not what is swept
def report(start):
    os.write(1, (json.dumps(outcome_of(start)) + "\n").encode())

for start in range(end):
    assert forked(lambda: report(start)) == 0
