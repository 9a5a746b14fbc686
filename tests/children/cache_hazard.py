# One scenario of cache_hazards, named by --scenario and given --case;
# prints what it saw as JSON.
import json
from support import cache_hazards
from support.child_arguments import child_arguments

scenario, case = child_arguments(scenario=str, case=str)
print(json.dumps(getattr(cache_hazards, scenario)(case)))
