// The plan of a table whose rows are searched for in a string:
// `for pattern, value in table.items(): if re.search(pattern, string): ...`
// with the genuine re.search finds the first row in table order whose
// pattern matches.  The plan finds the first row whose pattern is a plain
// literal occurring in the string with one scan of it (LiteralScan), and
// tries only the other rows before that one, in table order, each through
// the compiled pattern that its first ordinary re.search call left.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module_frame/python_semantics/literal_scan.hpp"
#include "module_frame/python_semantics/re_search.hpp"
#include "module_frame/python_semantics/watched_lookup.hpp"

namespace frame {

// Tables with more rows are planned only once they hold still from one
// call to the next: the automaton's build reads every row.
inline constexpr int kPlanAtOnceRows = 64;

struct PlanRow {
    PyObject* pattern;       // borrowed from the table, read only while the plan holds
    PyObject* value;         // borrowed likewise
    Py_ssize_t position;     // the table's iteration position after this row
    bool literal;
    // A row that is not a literal: the compiled pattern its first ordinary
    // search left (strong reference, or null until then).
    PyObject* compiled;
};

// The row a plan gives for a string, before any row that is not a literal
// is tried: the first literal row that occurs (row_count for none), and
// whether the marker occurs.
struct PlannedScan {
    bool marked;
    int first_literal_row;
};

// What is known of a table.  The watcher resets `state` on any event of
// `table`; plan_still_valid is the test of every use.
struct RowPlan {
    CacheState state = CacheState::kUnknown;
    PyObject* table = nullptr;   // identity only: its deallocation is an event
    DictVersion version;         // the table's when the plan was made
    // False when the table, as it is, has a row the plan cannot hold, or
    // when a large table has not yet held still: it is then walked, and the
    // verdict holds while the table is unchanged.
    bool planned = false;
    bool waiting = false;        // a large table seen once: planned if it holds still
    int row_count = 0;
    PlanRow* rows = nullptr;     // PyMem block: the rows, the row indices, the literals' texts
    const int* literal_rows = nullptr;  // literal index (the scan's) to row
    const int* regex_rows = nullptr;    // the rows that are no literal, in table order
    int regex_count = 0;
    unsigned builds = 0;         // counts the plans made, so a walk can tell its plan went
    // The compiled patterns the rows hold, all left by re in the state the
    // re cache had at its refill `patterns_refill`.
    int compiled_count = 0;
    unsigned patterns_refill = 0;
    LiteralScan scan;            // of the literal rows' texts, and the marker
    const MarkerSpelling* marker = nullptr;  // the module's, scanned for with the rows

    constexpr WatchedDictionary watched() noexcept { return {&table, &state}; }
};

// The one test of whether the plan describes `table` as it is now: the
// very dictionary, unchanged since the plan was made (see DictVersion).
inline bool plan_still_valid(const RowPlan& plan, PyObject* table) noexcept {
    return plan.state == CacheState::kValid && plan.table == table && plan.version.matches(table);
}

// The plan describes `table` as it is now and holds its rows.
inline bool plan_holds_rows_of(const RowPlan& plan, PyObject* table) noexcept {
    return plan_still_valid(plan, table) && plan.planned;
}

// Lets go of every compiled pattern the rows hold.
void release_patterns(RowPlan& plan) noexcept;

// Makes the plan for `table`, an exact dict, unless it already holds; what
// an earlier plan held (compiled patterns) is released once the new one is
// in place.  A table that cannot be watched or a failed allocation leaves
// no plan (the walk), and the next call tries again.
void prepare_plan(RowPlan& plan, PyObject* table) noexcept;

// Lets go of the compiled patterns when they belong to an earlier state of
// the re cache than `refills`: re has been rebound or changed since.  Their
// release can run code; the rows no longer hold them by then.
inline void release_stale_patterns(RowPlan& plan, unsigned refills) noexcept {
    if (plan.compiled_count != 0 && plan.patterns_refill != refills) {
        release_patterns(plan);
    }
}

// The compiled pattern of row `row`, while it belongs to the re cache's
// refill `refills`, or null.
inline PyObject* compiled_of(const RowPlan& plan, int row, unsigned refills) noexcept {
    return plan.patterns_refill == refills ? plan.rows[row].compiled : nullptr;
}

// The scan of `string`, an exact str, for the literal rows and the marker.
// Runs no Python code and cannot fail.
PlannedScan scan_planned(const RowPlan& plan, PyObject* string) noexcept;

}  // namespace frame
