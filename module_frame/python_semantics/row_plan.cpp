// The plan of a pattern table: its rows read once, the literal ones built
// into one automaton, and the compiled patterns of the others kept as their
// first searches leave them.
#include "module_frame/python_semantics/row_plan.hpp"

#include <cstring>

namespace frame {
namespace {

// The compiled patterns an old plan held, released once the new plan is
// in place: a release can run code (a weak-reference callback) that calls in.
class ReleasedPatterns {
public:
    ReleasedPatterns(PlanRow* rows, int count) noexcept : rows_(rows), count_(count) {}
    ReleasedPatterns(const ReleasedPatterns&) = delete;
    ReleasedPatterns& operator=(const ReleasedPatterns&) = delete;
    ~ReleasedPatterns() {
        for (int row = 0; row < count_; ++row) {
            Py_XDECREF(rows_[row].compiled);
        }
        PyMem_Free(rows_);
    }

private:
    PlanRow* rows_;
    int count_;
};

enum class Planning { kPlanned, kUnplannable, kNoMemory };

// Reads the rows of `table` (watched, every key an exact str, `count` rows)
// into a new block and builds the automaton of the literal ones.  Only exact
// str values are planned.
Planning make_rows(RowPlan& plan, PyObject* table, Py_ssize_t count, PlanRow*& rows) noexcept {
    Py_ssize_t text_room = 0;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(table, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(value)) {
            return Planning::kUnplannable;
        }
        text_room += PyUnicode_GET_LENGTH(key);
    }
    const std::size_t row_bytes = static_cast<std::size_t>(count) * sizeof(PlanRow);
    const std::size_t index_bytes = 2 * static_cast<std::size_t>(count) * sizeof(int);
    rows = static_cast<PlanRow*>(
        PyMem_Malloc(row_bytes + index_bytes + static_cast<std::size_t>(text_room) + 1));
    if (!rows) {
        return Planning::kNoMemory;
    }
    auto* literal_rows = reinterpret_cast<int*>(reinterpret_cast<unsigned char*>(rows) + row_bytes);
    auto* regex_rows = literal_rows + count;
    auto* text = reinterpret_cast<Py_UCS1*>(regex_rows + count);
    LiteralText* literals = PyMem_New(LiteralText, count);
    if (!literals) {
        return Planning::kNoMemory;
    }
    int literal_count = 0;
    int regex_count = 0;
    position = 0;
    for (int row = 0; PyDict_Next(table, &position, &key, &value); ++row) {
        Py_ssize_t length;
        bool literal = literal_text(key, text, length);
        rows[row] = {key, value, position, literal, nullptr};
        if (literal) {
            literals[literal_count] = {text, static_cast<std::uint32_t>(length)};
            literal_rows[literal_count++] = row;
            text += length;
        } else {
            regex_rows[regex_count++] = row;
        }
    }
    bool built = plan.scan.build({literals, static_cast<std::size_t>(literal_count)}, plan.marker);
    PyMem_Free(literals);
    plan.literal_rows = literal_rows;
    plan.regex_rows = regex_rows;
    plan.regex_count = regex_count;
    return built ? Planning::kPlanned : Planning::kNoMemory;
}

}  // namespace

void prepare_plan(RowPlan& plan, PyObject* table) noexcept {
    Py_ssize_t count = PyDict_GET_SIZE(table);
    DictVersion version = plan.version;
    if (!plan_still_valid(plan, table) || !plan.waiting) {
        if (plan_still_valid(plan, table)) {
            return;
        }
        plan.state = CacheState::kUnknown;
        CacheState keys = watch(table, version);  // kUncacheable for a split table: walked
        if (keys == CacheState::kUnknown) {
            return;
        }
        if (keys != CacheState::kValid || count > kPlanAtOnceRows) {
            // Walked: for good while it stays as it is, or, a large table,
            // this time only, and planned at the next call if it holds still.
            ReleasedPatterns released(plan.rows, plan.row_count);
            plan.rows = nullptr;
            plan.row_count = 0;
            plan.regex_count = 0;
            plan.compiled_count = 0;
            ++plan.builds;
            plan.scan.release();
            plan.table = table;
            plan.version = version;
            plan.planned = false;
            plan.waiting = keys == CacheState::kValid;
            plan.state = CacheState::kValid;
            return;
        }
    }
    // Every key an exact str, and the table unchanged since its version was
    // taken: plan it now.
    plan.state = CacheState::kUnknown;
    ReleasedPatterns released(plan.rows, plan.row_count);
    plan.rows = nullptr;
    plan.row_count = 0;
    plan.regex_count = 0;
    plan.compiled_count = 0;
    PlanRow* rows = nullptr;
    Planning planning = make_rows(plan, table, count, rows);
    if (planning != Planning::kPlanned) {
        PyMem_Free(rows);
        rows = nullptr;
        plan.scan.release();
        plan.regex_count = 0;
        if (planning == Planning::kNoMemory) {
            return;  // the walk serves, and the next call tries again
        }
    }
    plan.rows = rows;
    plan.table = table;
    plan.version = version;
    ++plan.builds;
    plan.planned = planning == Planning::kPlanned;
    plan.waiting = false;
    plan.row_count = plan.planned ? static_cast<int>(count) : 0;
    plan.state = CacheState::kValid;
}

void release_patterns(RowPlan& plan) noexcept {
    const unsigned builds = plan.builds;
    for (int index = 0; index < plan.regex_count && plan.compiled_count > 0; ++index) {
        PlanRow& row = plan.rows[plan.regex_rows[index]];
        if (row.compiled) {
            PyObject* compiled = row.compiled;
            row.compiled = nullptr;
            --plan.compiled_count;
            Py_DECREF(compiled);
            if (plan.builds != builds) {
                return;  // the release ran code that made another plan
            }
        }
    }
}

PlannedScan scan_planned(const RowPlan& plan, PyObject* string) noexcept {
    LiteralScan::Found found = plan.scan.scan(string);
    return {found.marked,
            found.first == LiteralScan::kNone ? plan.row_count : plan.literal_rows[found.first]};
}

}  // namespace frame
