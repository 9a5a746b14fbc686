import _testcapi, json
table = {f"key{index}": index for index in range(5)}  # full: the next insert resizes
_testcapi.set_nomemory(0, 1)
try:
    table.setdefault("new key", "value")
    error = None
except BaseException as caught:
    error = caught
_testcapi.remove_mem_hooks()
print(json.dumps({
    "error": [type(error).__name__, str(error)] if error else None,
    "length": len(table),
    "stored": "new key" in table,
}), flush=True)
