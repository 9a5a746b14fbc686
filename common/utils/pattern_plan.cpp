#include "common/utils/pattern_plan.hpp"

#include <cstring>

#include "common/utils/re_search.hpp"

namespace realm {

using frame::CacheState;

namespace {

// Fills the rows from `table` (watched, every key an exact str) into `rows`,
// a block with room for `count` rows followed by the keys' lengths in text.
// False when a row is not a plain literal with an exact-str value.
bool fill_rows(PyObject* table, PlanRow* rows, Py_ssize_t count) noexcept {
    auto* text = reinterpret_cast<Py_UCS1*>(rows + count);
    int row = 0;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(table, &position, &key, &value)) {
        Py_ssize_t length;
        if (!PyUnicode_CheckExact(value) || !literal_text(key, text, length)) {
            return false;
        }
        rows[row++] = {text, length, value};
        text += length;
    }
    return true;
}

enum class Planning { kPlanned, kUnplannable, kNoMemory };

// The rows and the automaton of `table` (count rows), into `rows` (a PyMem
// block the caller frees unless planned).
Planning make_rows(PatternPlan& plan, PyObject* table, Py_ssize_t count, PlanRow*& rows) noexcept {
    Py_ssize_t text_room = 0;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(table, &position, &key, &value)) {
        text_room += PyUnicode_GET_LENGTH(key);
    }
    rows = static_cast<PlanRow*>(PyMem_Malloc(static_cast<std::size_t>(count) * sizeof(PlanRow) +
                                              static_cast<std::size_t>(text_room) + 1));
    if (!rows) {
        return Planning::kNoMemory;
    }
    if (!fill_rows(table, rows, count)) {
        return Planning::kUnplannable;
    }
    frame::LiteralText* texts = PyMem_New(frame::LiteralText, count);
    if (!texts) {
        return Planning::kNoMemory;
    }
    for (Py_ssize_t row = 0; row < count; ++row) {
        texts[row] = {rows[row].text, static_cast<std::uint32_t>(rows[row].length)};
    }
    bool built = plan.scan.build({texts, static_cast<std::size_t>(count)}, nullptr);
    PyMem_Free(texts);
    return built ? Planning::kPlanned : Planning::kNoMemory;
}

}  // namespace

void prepare_plan(PatternPlan& plan, PyObject* table) noexcept {
    Py_ssize_t count = PyDict_GET_SIZE(table);
    if (plan_still_valid(plan, table)) {
        if (!plan.waiting) {
            return;
        }
    } else {
        plan.state = CacheState::kUnknown;
        frame::DictVersion version;
        CacheState keys = frame::watch(table, version);  // kUncacheable for a split table: walked
        if (keys == CacheState::kUnknown) {
            return;
        }
        if (keys == CacheState::kValid && count > kPlanAtOnceRows) {
            // Walked this time; planned at the next call if it holds still.
            PyMem_Free(plan.rows);
            plan.rows = nullptr;
            plan.scan.release();
            plan.table = table;
            plan.version = version;
            plan.planned = false;
            plan.waiting = true;
            plan.row_count = 0;
            plan.state = CacheState::kValid;
            return;
        }
        plan.version = version;
        plan.waiting = keys == CacheState::kValid;
        if (!plan.waiting) {
            PyMem_Free(plan.rows);
            plan.rows = nullptr;
            plan.scan.release();
            plan.table = table;
            plan.planned = false;
            plan.row_count = 0;
            plan.state = CacheState::kValid;
            return;
        }
    }
    // Every key an exact str, and the table unchanged since its version was
    // taken: plan it now.
    plan.state = CacheState::kUnknown;
    PyMem_Free(plan.rows);
    plan.rows = nullptr;
    PlanRow* rows = nullptr;
    Planning planning = make_rows(plan, table, count, rows);
    if (planning != Planning::kPlanned) {
        PyMem_Free(rows);
        rows = nullptr;
        plan.scan.release();
        if (planning == Planning::kNoMemory) {
            return;  // the walk serves, and the next call tries again
        }
    }
    plan.rows = rows;
    plan.table = table;
    plan.planned = planning == Planning::kPlanned;
    plan.waiting = false;
    plan.row_count = plan.planned ? static_cast<int>(count) : 0;
    plan.state = CacheState::kValid;
}

int first_row_found(const PatternPlan& plan, PyObject* url) noexcept {
    int row = plan.scan.scan(url).first;
    return row == frame::LiteralScan::kNone ? plan.row_count : row;
}

}  // namespace realm
