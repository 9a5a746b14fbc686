# One scenario of cache_hazards, named by the first argument and given the
# second; prints what it saw as JSON.
import json, sys
from support import cache_hazards

print(json.dumps(getattr(cache_hazards, sys.argv[1])(sys.argv[2])))
