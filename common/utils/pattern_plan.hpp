// A pattern table whose rows are all plain literals, searched in one pass.
// `for pattern, value in table.items(): if re.search(pattern, url): ...`
// with the genuine re.search finds the first row in table order whose
// unescaped text occurs in the URL; the plan finds that same row with one
// scan of the URL (frame::LiteralScan) instead of one substring search per
// row, whatever the number of rows.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module_frame/python_semantics/literal_scan.hpp"
#include "module_frame/python_semantics/watched_lookup.hpp"

namespace realm {

// Tables with more rows are planned only once they hold still from one
// call to the next: the automaton's build reads every row.
inline constexpr int kPlanAtOnceRows = 64;

struct PlanRow {
    const Py_UCS1* text;  // the unescaped literal, ASCII, in the plan's block
    Py_ssize_t length;
    PyObject* value;      // borrowed from the table, read only while the plan holds
};

// What is known of the pattern table.  The watcher resets `state` on any
// event of `table`; plan_still_valid is the test of every use.
struct PatternPlan {
    frame::CacheState state = frame::CacheState::kUnknown;
    PyObject* table = nullptr;   // identity only: its deallocation is an event
    frame::DictVersion version;  // the table's when the plan was made
    // False when the table, as it is, has a row the plan cannot hold, or
    // when a large table has not yet held still: it is then walked, and the
    // verdict holds while the table is unchanged.
    bool planned = false;
    bool waiting = false;        // a large table seen once: planned if it holds still
    int row_count = 0;
    PlanRow* rows = nullptr;     // PyMem block: the rows, then their texts
    frame::LiteralScan scan;     // of the rows' texts, in row order

    constexpr frame::WatchedDictionary watched() noexcept { return {&table, &state}; }
};

// The one test of whether the plan describes `table` as it is now: the
// very dictionary, with the version tag it had when the plan was made.  A
// plan made while a change was in flight (from inside another watcher's
// callback) holds the tag from before the change, which the host replaces
// when the change lands.
inline bool plan_still_valid(const PatternPlan& plan, PyObject* table) noexcept {
    return plan.state == frame::CacheState::kValid && plan.table == table &&
           plan.version.matches(table);
}

// The plan describes `table` as it is now and holds its rows, so that
// first_row_found answers for the walk.
inline bool plan_holds_rows_of(const PatternPlan& plan, PyObject* table) noexcept {
    return plan_still_valid(plan, table) && plan.planned;
}

// Makes the plan for `table`, an exact dict, unless it already holds.  Runs
// no Python code.  A table that cannot be watched or a failed allocation
// leaves no plan (the walk), and the next call tries again.
void prepare_plan(PatternPlan& plan, PyObject* table) noexcept;

// The index of the first row whose text occurs in `url` (an exact str), or
// row_count when none does.  Runs no Python code and cannot fail.
int first_row_found(const PatternPlan& plan, PyObject* url) noexcept;

}  // namespace realm
