import importlib, json, sys
import linecache, traceback
get_iam_url_from_qx_url = importlib.import_module(sys.argv[1]).get_iam_url_from_qx_url

path = sys.argv[2]
changes = json.loads(sys.argv[3])
statement = sys.argv[4]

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
