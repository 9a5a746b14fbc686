import importlib, json, sys
import linecache, traceback
from support.child_arguments import child_arguments
qualified_name, path, changes, statement = child_arguments(
    qualified_name=str, path=str, changes=json.loads, statement=str)
get_iam_url_from_qx_url = importlib.import_module(qualified_name).get_iam_url_from_qx_url


def failure_text():
    try:
        get_iam_url_from_qx_url(True)
    except AttributeError as error:
        return "".join(traceback.format_exception(error))

shown = {}
for name, change in changes.items():
    for _ in range(200):
        failure_text()
    exec(change)
    shown[name] = statement in failure_text()
print(json.dumps(shown))
