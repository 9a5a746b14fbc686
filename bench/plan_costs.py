"""What a resolution plan keeps in memory, for the shipped table and for
literal tables of 65, 1,000 and 10,000 rows of 40 random characters.

    .venv/bin/python bench/plan_costs.py

The memory is what tracemalloc counts in the call that makes the plan and
attributes to that call itself (allocations made by the module's C code;
re's own, made while the call walks the rows, are attributed to re's
frames and left out), still held after the call.  The build's instructions
are callgrind's inclusive count of `frame::LiteralScan::build` in that call.
"""

import random
import re
import tracemalloc

import velmora_metrics_plugin.common.utils.realm_lookup as realm_lookup

URL = "https://tenant.unrelated.example/identity"
ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789.-"


def random_table(rows, length, seed=5):
    generator = random.Random(seed)
    return {re.escape("".join(generator.choice(ALPHABET) for _ in range(length))): "prod"
            for _ in range(rows)}


def planning_call_memory(table):
    """Bytes the call that plans `table` allocates from C and still holds."""
    realm_lookup.QUORVEX_URL_PATTERNS = table
    if len(table) > 64:
        realm_lookup.get_iam_url_from_qx_url(URL)  # a large table is planned at its second sight
    tracemalloc.start(1)
    try:
        before = tracemalloc.take_snapshot()
        realm_lookup.get_iam_url_from_qx_url(URL)
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    here = [tracemalloc.Filter(True, __file__)]
    return sum(stat.size_diff for stat in after.filter_traces(here).compare_to(before.filter_traces(here), "filename"))


def main():
    shipped = dict(realm_lookup.QUORVEX_URL_PATTERNS)
    cases = [("shipped table", {**shipped})]
    cases += [(f"{rows:,} rows of 40 characters", random_table(rows, 40)) for rows in (65, 1000, 10000)]
    print("| table | literal characters | plan memory (bytes) | per row |")
    print("|---|---:|---:|---:|")
    try:
        for label, table in cases:
            memory = planning_call_memory(table)
            characters = sum(len(key) for key in table)
            print(f"| {label} | {characters:,} | {memory:,} | {memory / len(table):,.0f} |")
    finally:
        realm_lookup.QUORVEX_URL_PATTERNS = shipped


if __name__ == "__main__":
    main()
