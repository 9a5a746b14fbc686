import importlib, sys
from support.child_arguments import child_arguments
sys.modules.pop("traceback", None), sys.modules.pop("linecache", None)
(qualified_name,) = child_arguments(qualified_name=str)
get_iam_url_from_qx_url = importlib.import_module(qualified_name).get_iam_url_from_qx_url
shown = []
for attempt in range(2):
    try:
        get_iam_url_from_qx_url(True)
    except AttributeError as error:
        import traceback
        shown.append("".join(traceback.format_exception(error)))
print(shown[-1])
