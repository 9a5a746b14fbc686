"""The function objects of realm_lookup: attributes, write rules, calls as descriptors,
pickling, garbage collection."""

import contextlib
import gc
import inspect
import json
import pickle
import re
import sys
import types
import warnings
import weakref

import pytest

from support import built
from support.deployment_urls import url_for
from support.facts import (DEFINITION_LINES, ENVIRONMENT_LOWER_LINE, FUNCTION_NAMES, REALM_LOOKUP,
                           REALM_LOOKUP_PATH, docstring_key, entries, native_entries)
from support.odd_values import Table, Text
from support.processes import child_program, run_python

DEFAULTS_WARNING = (
    "changes to ostrel.{} will not currently affect the values used in function calls"
)


@contextlib.contextmanager
def restored_defaults(function):
    """Puts both defaults fields back afterwards; restoring them warns, which is ignored here."""
    saved = function.__defaults__, function.__kwdefaults__
    try:
        yield
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            function.__defaults__, function.__kwdefaults__ = saved


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_attribute_values_after_import(name):
    function = getattr(built.realm_lookup, name)
    defaults = (None, None) if name == "get_iam_url" else None
    assert function.__name__ == function.func_name == name
    assert function.__qualname__ == name
    assert function.__module__ == REALM_LOOKUP
    assert function.__doc__ == function.func_doc == built.realm_lookup.__test__[docstring_key(name)]
    assert function.__defaults__ == function.func_defaults == defaults
    assert function.__kwdefaults__ is None
    assert function.__globals__ is function.func_globals is vars(built.realm_lookup)
    assert function.__closure__ is function.func_closure is None
    assert function.__code__ is function.func_code
    # asyncio's own check reads _is_coroutine; inspect's reads the code flags.
    assert function._is_coroutine is False
    assert not inspect.iscoroutinefunction(function)


def test_lazily_made_values_are_kept(function):
    assert function.__dict__ is function.func_dict
    assert function.__annotations__ is function.__annotations__
    assert function.__doc__ is function.__doc__
    # The name is the interned identifier, made once.
    assert function.__name__ is sys.intern(function.__code__.co_name)


def test_first_reads_make_empty_dicts():
    run_python(child_program("function_object_first_reads"),
               arguments={"qualified_name": REALM_LOOKUP})


@pytest.mark.parametrize(
    "attribute, value, message",
    [
        ("__name__", 3, "__name__ must be set to a string object"),
        ("func_name", b"name", "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        ("__dict__", [], "setting function's dictionary to a non-dict"),
        ("func_dict", None, "setting function's dictionary to a non-dict"),
        ("__defaults__", [None, None], "__defaults__ must be set to a tuple object"),
        ("func_defaults", 0, "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", [], "__kwdefaults__ must be set to a dict object"),
        ("__annotations__", [], "__annotations__ must be set to a dict object"),
    ],
)
def test_refused_assignment_keeps_the_field(function, attribute, value, message):
    before = getattr(function, attribute)
    # No RuntimeWarning either: warnings are errors in this suite.
    with pytest.raises(TypeError) as excinfo:
        setattr(function, attribute, value)
    assert str(excinfo.value) == message
    assert getattr(function, attribute) is before


@pytest.mark.parametrize(
    "attribute, message",
    [
        ("__name__", "__name__ must be set to a string object"),
        ("func_name", "__name__ must be set to a string object"),
        ("__qualname__", "__qualname__ must be set to a string object"),
        ("__dict__", "function's dictionary may not be deleted"),
        ("func_dict", "function's dictionary may not be deleted"),
    ],
)
def test_refused_deletion(function, attribute, message):
    before = getattr(function, attribute)
    with pytest.raises(TypeError) as excinfo:
        delattr(function, attribute)
    assert str(excinfo.value) == message
    assert getattr(function, attribute) is before


@pytest.mark.parametrize(
    "attribute",
    ["__globals__", "func_globals", "__closure__", "func_closure", "__code__", "func_code",
     "_is_coroutine"],
)
def test_read_only_attributes(function, attribute):
    before = getattr(function, attribute)
    with pytest.raises(AttributeError):
        setattr(function, attribute, before)
    with pytest.raises(AttributeError):
        delattr(function, attribute)
    assert getattr(function, attribute) is before


@pytest.mark.parametrize(
    "attribute, value, reads_as",
    [
        ("__doc__", 5, "__doc__"),
        ("func_doc", "other text", "__doc__"),
        ("__name__", "other", "func_name"),
        ("func_name", Text("other"), "__name__"),
        ("__qualname__", Text("other"), "__qualname__"),
        ("__dict__", {"a": 1}, "func_dict"),
        ("func_dict", Table(a=1), "__dict__"),
        ("__annotations__", {"qx_url": str}, "__annotations__"),
        ("__annotations__", Table(), "__annotations__"),
        ("__module__", 5, "__module__"),
    ],
)
def test_accepted_assignment_is_stored(function, monkeypatch, attribute, value, reads_as):
    monkeypatch.setattr(function, attribute, value)
    assert getattr(function, reads_as) is value


def test_deletions_that_empty_a_field(function, monkeypatch):
    monkeypatch.delattr(function, "__doc__")
    assert function.__doc__ is None
    monkeypatch.delattr(function, "__module__")
    assert function.__module__ is None
    monkeypatch.setattr(function, "__annotations__", {"a": int})
    del function.__annotations__
    assert function.__annotations__ == {}
    function.__annotations__ = None
    fresh = function.__annotations__
    assert fresh == {} and fresh is function.__annotations__


def test_new_attribute_is_stored_in_the_dict(function, monkeypatch):
    monkeypatch.setattr(function, "tag", "marked", raising=False)
    assert function.tag == "marked"
    assert function.__dict__["tag"] == "marked"
    replacement = {"tag": "replaced"}
    monkeypatch.setattr(function, "__dict__", replacement)
    assert function.tag == "replaced"


@pytest.mark.parametrize(
    "attribute, warned_name, value",
    [
        ("__defaults__", "__defaults__", ("x", "y")),
        ("func_defaults", "__defaults__", None),
        ("__defaults__", "__defaults__", type("Pair", (tuple,), {})(("x", "y"))),
        ("__kwdefaults__", "__kwdefaults__", {"environment": "dev"}),
        ("__kwdefaults__", "__kwdefaults__", None),
    ],
)
def test_defaults_assignment_warns_and_stores(attribute, warned_name, value):
    with restored_defaults(built.GET):
        with pytest.warns(RuntimeWarning) as record:
            setattr(built.GET, attribute, value)
        assert [str(w.message) for w in record] == [DEFAULTS_WARNING.format(warned_name)]
        # Stack level 1: the warning points at the assigning code.
        assert record[0].filename == __file__
        assert getattr(built.GET, attribute) is value
        # Omitted parameters still receive None.
        assert built.GET() == built.realm_lookup.IAM_URLS["prod"]


@pytest.mark.parametrize("attribute", ["__defaults__", "__kwdefaults__"])
def test_defaults_deletion_warns(attribute):
    with restored_defaults(built.GET):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            built.GET.__kwdefaults__ = {}
        with pytest.warns(RuntimeWarning) as record:
            delattr(built.GET, attribute)
        assert [str(w.message) for w in record] == [DEFAULTS_WARNING.format(attribute)]
        assert getattr(built.GET, attribute) is None


@pytest.mark.parametrize(
    "attribute, value",
    [("__defaults__", ("x", "y")), ("__defaults__", None), ("__kwdefaults__", {"a": 1})],
)
def test_defaults_warning_as_error_keeps_the_field(attribute, value):
    before = getattr(built.GET, attribute)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=re.escape(DEFAULTS_WARNING.format(attribute))):
            setattr(built.GET, attribute, value)
        with pytest.raises(RuntimeWarning):
            delattr(built.GET, attribute)
    assert getattr(built.GET, attribute) is before


def test_renaming_changes_neither_messages_nor_traceback_entries(monkeypatch):
    monkeypatch.setattr(built.GET, "__name__", "other")
    monkeypatch.setattr(built.GET, "__qualname__", "other")
    assert built.GET.__name__ == "other"
    with pytest.raises(TypeError) as excinfo:
        built.GET(1, 2, 3)
    assert str(excinfo.value) == "get_iam_url() takes at most 2 positional arguments (3 given)"
    assert native_entries(excinfo.tb) == entries(("get_iam_url", DEFINITION_LINES["get_iam_url"]))
    with pytest.raises(AttributeError) as excinfo:
        built.GET(environment=1)
    assert native_entries(excinfo.tb) == entries(("get_iam_url", ENVIRONMENT_LOWER_LINE))


def test_repr_follows_the_qualified_name(function, monkeypatch):
    shown = re.fullmatch(r"<ostrel (\S+) at (0x[0-9a-f]+)>", repr(function))
    assert shown and shown[1] == function.__name__ and int(shown[2], 16) == id(function)
    monkeypatch.setattr(function, "__qualname__", "Renamed.inner")
    assert repr(function).startswith("<ostrel Renamed.inner at 0x")


def test_reduce_gives_the_qualified_name(function, monkeypatch):
    assert function.__reduce__() == function.__name__
    assert function.__reduce__(4) == function.__name__
    monkeypatch.setattr(function, "__qualname__", "other")
    assert function.__reduce__() == "other"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(function, protocol):
    assert pickle.loads(pickle.dumps(function, protocol)) is function


def test_unpickling_in_a_fresh_process():
    payload = pickle.dumps([built.realm_lookup.get_iam_url, built.realm_lookup.get_iam_url_from_qx_url])
    run_python(child_program("function_object_unpickling"),
               arguments={"qualified_name": REALM_LOOKUP, "payload": payload.hex()})


def test_weak_reference(function):
    reference = weakref.ref(function)
    assert reference() is function
    assert weakref.getweakrefcount(function) >= 1


def test_type_cannot_be_instantiated_or_changed(function):
    kind = type(function)
    with pytest.raises(TypeError):
        kind()
    with pytest.raises(TypeError):
        kind.extra = 1
    assert not hasattr(kind, "extra")


class Holder:
    pass


def test_garbage_collector_sees_every_field(function, monkeypatch):
    # Any field can close a cycle back to the function, so every one is visited.
    values = {
        "__name__": Text("renamed"),
        "__qualname__": Text("requalified"),
        "__doc__": Holder(),
        "__module__": Holder(),
        "__dict__": {},
        "__annotations__": {},
    }
    for attribute, value in values.items():
        monkeypatch.setattr(function, attribute, value)
    with restored_defaults(function), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        function.__defaults__ = values["__defaults__"] = (Holder(),)
        function.__kwdefaults__ = values["__kwdefaults__"] = {"k": Holder()}
        values.update(__globals__=vars(built.realm_lookup), __code__=function.__code__,
                      type=type(function))
        assert gc.is_tracked(function)
        referents = gc.get_referents(function)
        assert [name for name, value in values.items()
                if not any(referent is value for referent in referents)] == []


# Each closes a cycle through one field of `function`; "none" leaves it to
# be freed by reference counting, with its weak reference still alive.
CYCLES = {
    "none": "pass",
    "annotations": "function.__annotations__['me'] = function",
    "name": "function.__name__ = Text('renamed'); function.__name__.owner = function",
    "qualname": "function.__qualname__ = Text('renamed'); function.__qualname__.owner = function",
    "dict": "function.me = function",
    "doc": "function.__doc__ = Holder(); function.__doc__.owner = function",
    "module": "function.__module__ = Holder(); function.__module__.owner = function",
    "defaults": "function.__defaults__ = (function,)",
    "kwdefaults": "function.__kwdefaults__ = {'me': function}",
}

CYCLE_COLLECTION = child_program("function_object_cycle_collection")


@pytest.mark.parametrize(
    "first, second", [("none", "none"), ("annotations", "name"), ("qualname", "dict"),
                      ("doc", "module"), ("defaults", "kwdefaults")])
def test_functions_are_freed_also_through_a_cycle_in_any_field(first, second):
    # The weak references' callbacks run only if the functions are freed; each
    # freed function gives back its reference to its type.
    completed = run_python(CYCLE_COLLECTION, arguments={
        "qualified_name": REALM_LOOKUP,
        "get_iam_url_from_qx_url": CYCLES[first], "get_iam_url": CYCLES[second]})
    assert json.loads(completed.stdout) == [["get_iam_url", "get_iam_url_from_qx_url"], 2]


def test_the_type_reads_its_module_and_doc_as_strings(function):
    kind = type(function)
    assert kind.__module__ == REALM_LOOKUP
    assert kind.__doc__ is None
    assert inspect.getmodule(kind) is built.realm_lookup
    # The metatype's own stay strings, and the instances' are untouched.
    assert type(kind).__module__ == REALM_LOOKUP and type(kind).__doc__ is None
    assert function.__module__ == REALM_LOOKUP and function.__doc__.startswith("\n    ")
    for attribute in ("__module__", "__doc__"):
        with pytest.raises(TypeError, match=f"cannot set '{attribute}' attribute of immutable type"):
            setattr(kind, attribute, "elsewhere")
    assert kind.__module__ == REALM_LOOKUP


def test_a_subclass_of_the_type_keeps_its_own_module_and_doc(function):
    class Subclass(type(function)):
        """A subclass."""

    assert (Subclass.__module__, Subclass.__doc__) == (__name__, "A subclass.")
    Subclass.__module__, Subclass.__doc__ = "elsewhere", None
    assert (Subclass.__module__, Subclass.__doc__) == ("elsewhere", None)


def deployment_url_type():
    """A URL type that carries the functions as methods."""

    class DeploymentUrl(str):
        resolve = built.FROM_URL
        resolve_with = built.GET

        def lower(self):
            return "marked kpz" if self.startswith("kpz:") else str.lower(self)

    return DeploymentUrl


def test_called_through_an_instance_receives_it_as_first_argument():
    DeploymentUrl = deployment_url_type()
    pattern, env = next(
        (p, e) for p, e in built.realm_lookup.QUORVEX_URL_PATTERNS.items() if e != "prod"
    )
    url = DeploymentUrl(url_for(pattern))
    assert url.resolve() is built.realm_lookup.IAM_URLS[env]
    assert url.resolve_with() is built.realm_lookup.IAM_URLS[env]
    assert url.resolve_with("prod") is built.realm_lookup.IAM_URLS["prod"]
    # Its own lower() decides the KPZ test, so the instance itself was bound.
    assert DeploymentUrl("kpz:" + url).resolve() is None
    assert DeploymentUrl.resolve is built.realm_lookup.get_iam_url_from_qx_url


def test_descriptor_read(function):
    holder = object()
    bound = function.__get__(holder, object)
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is holder and bound.__func__ is function
    assert function.__get__(None, object) is function


@pytest.mark.parametrize(
    "name, signature, arguments, local_names",
    [
        ("get_iam_url_from_qx_url", "(qx_url)", 1, ("qx_url", "pattern", "env_type")),
        ("get_iam_url", "(qx_url=None, environment=None)", 2, ("qx_url", "environment")),
    ],
)
def test_code_object_and_signature(name, signature, arguments, local_names):
    function = getattr(built.realm_lookup, name)
    code = function.__code__
    assert str(inspect.signature(function)) == signature
    assert code.co_argcount == arguments
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0
    assert code.co_varnames == local_names and code.co_nlocals == len(local_names)
    assert code.co_flags & 3 == 3  # optimised, new locals
    assert code.co_firstlineno == DEFINITION_LINES[name]
    assert code.co_filename == REALM_LOOKUP_PATH
    assert code.co_name == code.co_qualname == name
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()


# --- what a call holds ---------------------------------------------------------------

ARGUMENTS_DROPPED = child_program("call_arguments_dropped")


@pytest.mark.parametrize("entry", ["vector call", "tp_call"])
@pytest.mark.parametrize("code_that_drops", ["lower", "search", "environment"])
def test_an_argument_its_caller_drops_mid_call_stays_alive(code_that_drops, entry):
    # A partial passes its stored argument borrowed; code run by the body (a
    # str subclass's lower(), a re.search stand-in, the lowered environment's
    # __eq__) drops it and reuses its memory.  A body reading it afterwards
    # reads freed memory: a crash, a wrong result, or a sanitizer report.
    completed = run_python(ARGUMENTS_DROPPED,
                           arguments={"scenario": code_that_drops, "entry": entry})
    seen = json.loads(completed.stdout.splitlines()[-1])
    assert seen["native"] == seen["model"]


def test_the_general_call_with_keywords_releases_exactly_what_it_took():
    first_pattern = next(iter(built.realm_lookup.QUORVEX_URL_PATTERNS))
    url = "".join(["https://tenant", first_pattern.replace("\\", "")])
    environment = "".join(["Sta", "ging"])
    held = [url, environment] * 100  # so that a call releasing too much shows, not crashes
    before = sys.getrefcount(url), sys.getrefcount(environment)
    expected = built.GET(url, environment)
    for _ in range(20):
        assert built.GET.__call__(url, environment=environment) is expected
        assert built.GET.__call__(qx_url=url, environment=None) is built.GET(url)
    assert (sys.getrefcount(url), sys.getrefcount(environment)) == before
    del held
