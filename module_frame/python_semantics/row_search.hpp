// `for pattern, value in TABLE.items(): if re.search(pattern, string): ...`
// as a module body runs it, TABLE and re being module-level names: the walk
// of the rows with a search of each, and, when every lookup the walk makes
// is answered by a cache and re is the genuine re (so that the walk would
// run no Python code until a row that is no literal is searched for the
// first time), the plan of the table (row_plan.hpp), which answers with one
// scan of the string.
#pragma once

#include <Python.h>

#include <array>

#include "module_frame/outcome.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/python_semantics/global_lookup.hpp"
#include "module_frame/python_semantics/items_walk.hpp"
#include "module_frame/python_semantics/re_search.hpp"
#include "module_frame/python_semantics/row_plan.hpp"
#include "module_frame/python_semantics/truth.hpp"

namespace frame {

// What a module's statement names: the module globals of the table and of
// re, the line of the `for` (the table's lookup, items, walk and unpacking)
// and of the `if re.search(...)`, and the interned name "items".
struct RowSearchStatement {
    int table_global;
    int re_global;
    int loop_line;
    int search_line;
    PyObject* const* items_name;
};

// The statement's state: what is known of re.search and of the table.
struct RowSearch {
    static constexpr int kAnswerDictionaries = 2 + kReDependencyCount;

    ReSearch re;
    RowPlan plan;
    // kValid while the plan answers for the walk: the caches answered every
    // lookup of the walk's first row when it was set, and none of the
    // dictionaries those lookups read (the module namespace, the table,
    // re's dependencies) has had an event since.
    CacheState answering = CacheState::kUnknown;
    PyObject* answer_dictionaries[kAnswerDictionaries] = {};  // identity only
    // The module bound as re then (borrowed from the namespace, which keeps
    // it while `answering` holds): a module's class can change with no event.
    PyObject* answer_re_module = nullptr;

    constexpr auto watched() noexcept {
        std::array<WatchedDictionary, kAnswerDictionaries> answer{};
        for (int index = 0; index < kAnswerDictionaries; ++index) {
            answer[index] = {&answer_dictionaries[index], &answering};
        }
        return watched_together(re.watched(), std::array{plan.watched()}, answer);
    }
};

// Whether the plan still answers as it did when `answering` was set: on a
// host whose dicts keep a version tag, every dictionary still holds the
// version its cache took (a change in flight then lands with no event); and
// what changes with no event at all is as it was: re is still an exact
// module, and re.search and re._compile still have their attributes.
bool answers_still(const RowSearch& search, const DictVersion& namespace_version) noexcept;

// What one scan of the string found before the walk: when the plan
// answers, whether the marker occurs (if the plan scans for it) and the
// first literal row that occurs.
struct RowScan {
    bool answered = false;
    bool marker_scanned = false;
    bool marked = false;
    int first_literal_row = 0;
};

// The row the walk stopped at.
struct RowMatch {
    enum class Kind : unsigned char { kNone, kFound, kFailed };
    Kind kind;
    OwnedRef value;   // kFound: the row's value
    int failed_line;  // kFailed, with the exception pending

    static RowMatch none() noexcept { return {Kind::kNone, OwnedRef(), 0}; }
    static RowMatch found(OwnedRef value) noexcept { return {Kind::kFound, std::move(value), 0}; }
    static RowMatch failure(int line) noexcept { return {Kind::kFailed, OwnedRef(), line}; }
};

// re.search(pattern, string) of one row with the search found for it,
// truth-tested.
Truth search_row(RowSearch& search, PyObject* function, bool genuine, PyObject* pattern,
                 PyObject* string) noexcept;

// Keeps, in plan row `row`, the compiled pattern that the first search of
// its pattern has just left in re's cache.
void keep_compiled(RowSearch& search, PyObject* re_module, int row, PyObject* pattern) noexcept;

// The walk of the rows of `table` (held by the caller), from `walk` (already
// started or resumed) on, row `row` being the next.  `search_plan_rows` is
// set when the plan holds the rows of `table` and `row` counts them: the
// compiled pattern that a row's first search leaves is then kept by the plan.
template <int kGlobals>
RowMatch walk_rows(RowSearch& search, ModuleGlobals<kGlobals>& globals,
                   const RowSearchStatement& statement, PyObject* table, ItemsWalk& walk,
                   PyObject* string, int row, bool search_plan_rows) noexcept {
    const unsigned plan_builds = search.plan.builds;
    for (;; ++row) {
        PyObject* pattern;
        PyObject* value;
        int more = walk.next(&pattern, &value);
        if (more < 0) {
            return RowMatch::failure(statement.loop_line);
        }
        if (more == 0) {
            return RowMatch::none();
        }
        OwnedRef pattern_owner = OwnedRef::steal(pattern);
        OwnedRef value_owner = OwnedRef::steal(value);
        OwnedRef re_module = OwnedRef::steal(globals.load(statement.re_global));
        if (!re_module) {
            return RowMatch::failure(statement.search_line);
        }
        bool genuine = false;
        OwnedRef function =
            OwnedRef::steal(search_function_of(search.re, re_module.get(), genuine));
        if (!function) {
            return RowMatch::failure(statement.search_line);
        }
        // What the plan keeps of an re that has changed since goes now.
        release_stale_patterns(search.plan, search.re.refills);
        Truth matched = search_row(search, function.get(), genuine, pattern, string);
        if (matched != Truth::kRaised && genuine && search_plan_rows &&
            search.plan.builds == plan_builds && plan_holds_rows_of(search.plan, table)) {
            keep_compiled(search, re_module.get(), row, pattern);
        }
        if (matched == Truth::kRaised) {
            return RowMatch::failure(statement.search_line);
        }
        if (matched == Truth::kTrue) {
            return RowMatch::found(std::move(value_owner));
        }
    }
}

// The walk from plan row `row` on, the rows before it answered by the plan.
template <int kGlobals>
[[gnu::noinline]] RowMatch walk_planned_from(RowSearch& search, ModuleGlobals<kGlobals>& globals,
                                             const RowSearchStatement& statement,
                                             PyObject* string, int row) noexcept {
    RowPlan& plan = search.plan;
    OwnedRef table = OwnedRef::borrow(plan.table);
    ItemsWalk walk;
    walk.resume(table.get(), plan.row_count, row == 0 ? 0 : plan.rows[row - 1].position);
    return walk_rows(search, globals, statement, table.get(), walk, string, row, true);
}

// The whole walk, with every lookup made afresh where no cache answers it.
template <int kGlobals>
[[gnu::noinline]] RowMatch walk_table(RowSearch& search, ModuleGlobals<kGlobals>& globals,
                                      const RowSearchStatement& statement,
                                      PyObject* string) noexcept {
    OwnedRef table = OwnedRef::steal(globals.load(statement.table_global));
    if (!table) {
        return RowMatch::failure(statement.loop_line);
    }
    bool plannable = PyDict_CheckExact(table.get()) && PyUnicode_CheckExact(string);
    if (plannable) {
        prepare_plan(search.plan, table.get());  // for the calls after this one
    }
    ItemsWalk walk;
    if (walk.start(table.get(), *statement.items_name) < 0) {
        return RowMatch::failure(statement.loop_line);
    }
    return walk_rows(search, globals, statement, table.get(), walk, string, 0,
                     plannable && plan_holds_rows_of(search.plan, table.get()));
}

// Whether the plan answers for the walk: every lookup the walk's first row
// makes is answered by a cache (the table, the plan of it, re and its
// genuine search), so none of them would run Python code.  Only the caches
// are read: a refill, which may release objects and so run code, is left to
// the walk.  When it answers, `answering` says so until an event.
template <int kGlobals>
[[gnu::noinline]] bool plan_answers(RowSearch& search, const ModuleGlobals<kGlobals>& globals,
                                    const RowSearchStatement& statement) noexcept {
    search.answering = CacheState::kUnknown;
    PyObject* table = globals.cached(statement.table_global);
    PyObject* re_module = globals.cached(statement.re_global);
    if (!table || !plan_holds_rows_of(search.plan, table) || !re_module ||
        !serves_genuine_search(search.re, re_module)) {
        return false;
    }
    search.answer_re_module = re_module;
    search.answer_dictionaries[0] = globals.state.module_namespace;
    search.answer_dictionaries[1] = table;
    for (int index = 0; index < kReDependencyCount; ++index) {
        search.answer_dictionaries[2 + index] = search.re.re_dependencies[index];
    }
    search.answering = CacheState::kValid;
    return true;
}

// The scan that answers for the walk, when the plan can (see plan_answers)
// and the string is an exact str.
template <int kGlobals>
RowScan scan_ahead(RowSearch& search, const ModuleGlobals<kGlobals>& globals,
                   const RowSearchStatement& statement, PyObject* string) noexcept {
    advance_baseline(search.re);
    if (!PyUnicode_CheckExact(string)) {
        return {};
    }
    if (search.answering != CacheState::kValid || !answers_still(search, globals.cache.version)) {
        if (!plan_answers(search, globals, statement)) {
            return {};
        }
    }
    PlannedScan scanned = scan_planned(search.plan, string);
    return {true, search.plan.marker != nullptr, scanned.marked, scanned.first_literal_row};
}

// The statement: the row the walk stops at, from the scan ahead when it
// answered, else by the walk itself.  From the scan: the rows that are no
// literal and come before its first literal row are tried in table order,
// each through its compiled pattern; one searched for the first time takes
// the walk from there, the ordinary call included.
template <int kGlobals>
RowMatch search_rows(RowSearch& search, ModuleGlobals<kGlobals>& globals,
                     const RowSearchStatement& statement, PyObject* string,
                     const RowScan& ahead) noexcept {
    if (ahead.answered) {
        const RowPlan& plan = search.plan;
        for (int index = 0; index < plan.regex_count; ++index) {
            const int row = plan.regex_rows[index];
            if (row >= ahead.first_literal_row) {
                break;
            }
            PyObject* compiled = compiled_of(plan, row, search.re.refills);
            if (!compiled) {
                return walk_planned_from(search, globals, statement, string, row);
            }
            switch (search_compiled(search.re, compiled, string)) {
                case Truth::kRaised:
                    return RowMatch::failure(statement.search_line);
                case Truth::kTrue:
                    return RowMatch::found(OwnedRef::borrow(plan.rows[row].value));
                case Truth::kFalse:
                    break;
            }
        }
        if (ahead.first_literal_row < plan.row_count) {
            return RowMatch::found(OwnedRef::borrow(plan.rows[ahead.first_literal_row].value));
        }
        return RowMatch::none();
    }
    return walk_table(search, globals, statement, string);
}

}  // namespace frame
