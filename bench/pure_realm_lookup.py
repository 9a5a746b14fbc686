"""The endpoint lookup as plain Python, the yardstick of the benchmark: the
module's source listing itself, run as this module's body.

The listing is the native module written as the equivalent Python, so the
yardstick has the same tables, steps and module-global lookups by
construction.  It is read from the source tree, not from the installed
package, so that importing this module neither imports the native one nor
depends on it.  Not installed with the package.
"""

import pathlib

LISTING = (pathlib.Path(__file__).resolve().parent.parent / "listings" / "velmora_metrics_plugin"
           / "common" / "utils" / "realm_lookup")

exec(compile(LISTING.read_text(encoding="utf-8"), str(LISTING), "exec"), globals())
