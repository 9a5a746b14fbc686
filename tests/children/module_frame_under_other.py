import importlib.machinery, importlib.util, json, sys, warnings
from support.child_arguments import child_arguments
from support.failure_description import describe_failure
qualified_name, path, source_path = child_arguments(qualified_name=str, path=str, source_path=str)

loader = importlib.machinery.ExtensionFileLoader(qualified_name, path)
spec = importlib.util.spec_from_file_location(qualified_name, path, loader=loader)
# Under -W error the interpreter's own filter decides; otherwise record.
with warnings.catch_warnings(record=True) as caught:
    if not sys.warnoptions:
        warnings.simplefilter("always")
    try:
        module = importlib.util.module_from_spec(spec)
        sys.modules[qualified_name] = module
        loader.exec_module(module)
        outcome = {"loaded": sorted(vars(module))}
    except BaseException as error:
        outcome = describe_failure(error, source_path)
outcome["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
print(json.dumps(outcome))
