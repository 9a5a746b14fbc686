import importlib, sys
sys.modules.pop("traceback", None), sys.modules.pop("linecache", None)
get_iam_url_from_qx_url = importlib.import_module(sys.argv[1]).get_iam_url_from_qx_url
shown = []
for attempt in range(2):
    try:
        get_iam_url_from_qx_url(True)
    except AttributeError as error:
        import traceback
        shown.append("".join(traceback.format_exception(error)))
print(shown[-1])
