import _imp, ctypes, json
from support.child_arguments import child_arguments
from support.definition_calls import definition_calls

qualified_name, short_name, path, cases, bound_names = child_arguments(
    qualified_name=str, short_name=str, path=str, cases=json.loads, bound_names=json.loads)

entry, from_definition = definition_calls(path, short_name)

def make_spec(attributes):
    namespace = {"name": qualified_name}
    for attribute, value in attributes.items():
        if value == "<raises>":
            def unreadable(self, attribute=attribute):
                raise ValueError("unreadable " + attribute)
            namespace[attribute] = property(unreadable)
        elif value == "<loader>":
            namespace[attribute] = object()
        else:
            namespace[attribute] = value
    return type("HandMadeSpec", (), namespace)()

MISSING = "<missing>"
outcomes = {}
modules = {}
for case_id, attributes in cases.items():
    spec = make_spec(attributes)
    try:
        module = from_definition(entry(), spec, 1013)
    except BaseException as error:
        outcomes[case_id] = {"error": [type(error).__name__, str(error)]}
        continue
    modules[case_id] = module
    found = {}
    for key, attribute in [("__loader__", "loader"), ("__file__", "origin"),
                           ("__package__", "parent"), ("__path__", "submodule_search_locations")]:
        value = vars(module).get(key, MISSING)
        if value is not None and value is getattr(spec, attribute, None):
            value = "<from spec>"
        found[key] = value
    outcomes[case_id] = {"found": found}

# The import goes on with a module that has no __file__: its statements run.
bare = modules["name-only"]
_imp.exec_dynamic(bare)
outcomes["name-only"]["after_exec"] = {
    "has_file": "__file__" in vars(bare),
    "bound": [name for name in vars(bare) if name in bound_names],
}
print(json.dumps(outcomes))
