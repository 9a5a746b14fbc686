#include "common/utils/pattern_plan.hpp"

#include <bit>
#include <cstring>

#include "common/utils/re_search.hpp"

namespace realm {

using frame::CacheState;

namespace {

// The first unit of every non-empty text when they all share one, else -1.
int shared_first_unit(const PatternPlan& plan) noexcept {
    int shared = -1;
    for (int unit = 0; unit < 256; ++unit) {
        if (plan.rows_starting_with[unit]) {
            if (shared >= 0) {
                return -1;
            }
            shared = unit;
        }
    }
    return shared;
}

// Fills the rows and filters from `table` (watched, every key an exact str)
// into `rows`, a block with room for `count` rows followed by the keys'
// lengths in text.  False when a row is not a plain literal with an
// exact-str value.
bool fill_rows(PatternPlan& plan, PyObject* table, PlanRow* rows, Py_ssize_t count) noexcept {
    auto* text = reinterpret_cast<Py_UCS1*>(rows + count);
    int row = 0;
    plan.first_empty_row = static_cast<int>(count);
    for (std::uint64_t& filter : plan.rows_starting_with) {
        filter = 0;
    }
    for (std::uint64_t& filter : plan.rows_continuing_with) {
        filter = 0;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(table, &position, &key, &value)) {
        Py_ssize_t length;
        if (!PyUnicode_CheckExact(value) || !literal_text(key, text, length)) {
            return false;
        }
        std::uint64_t bit = std::uint64_t{1} << row;
        rows[row] = {text, length, value};
        if (length == 0) {
            plan.first_empty_row = row;  // the one empty key is the only empty text
        } else {
            plan.rows_starting_with[text[0]] |= bit;
            if (length == 1) {
                for (std::uint64_t& filter : plan.rows_continuing_with) {
                    filter |= bit;
                }
            } else {
                plan.rows_continuing_with[text[1]] |= bit;
            }
        }
        text += length;
        ++row;
    }
    plan.only_first_unit = shared_first_unit(plan);
    return true;
}

// Rows r with r < row, as filter bits.
std::uint64_t rows_before(int row) noexcept {
    return row >= kPlanMaxRows ? ~std::uint64_t{0} : (std::uint64_t{1} << row) - 1;
}

// The filter entry of a code unit: the literals are ASCII, so every unit
// past 255 reads the entry of NUL, which no literal holds.
template <typename Unit>
unsigned filter_index(Unit unit) noexcept {
    if constexpr (sizeof(Unit) == 1) {
        return unit;
    } else {
        return unit < 256 ? unit : 0;
    }
}

// Whether the row's text occurs at `at`, whose first two units (one, for a
// text of one unit) the filters have matched already.  One-byte URLs are
// compared eight bytes at a time.
template <typename Unit>
bool occurs_at(const PlanRow& row, const Unit* at, Py_ssize_t remaining) noexcept {
    if (row.length > remaining) {
        return false;
    }
    Py_ssize_t index = 2;
    if constexpr (sizeof(Unit) == 1) {
        for (; row.length - index >= 8; index += 8) {
            std::uint64_t url_word;
            std::uint64_t text_word;
            std::memcpy(&url_word, at + index, sizeof url_word);
            std::memcpy(&text_word, row.text + index, sizeof text_word);
            if (url_word != text_word) {
                return false;
            }
        }
    }
    for (; index < row.length; ++index) {
        if (at[index] != row.text[index]) {
            return false;
        }
    }
    return true;
}

// The first position from `at` on where some row's text can start, found
// by the C library's memchr when every text starts with one and the same byte.
template <typename Unit>
const Unit* next_start(const PatternPlan& plan, const Unit* at, const Unit* end) noexcept {
    if constexpr (sizeof(Unit) == 1) {
        if (plan.only_first_unit >= 0) {
            const void* found =
                std::memchr(at, plan.only_first_unit, static_cast<std::size_t>(end - at));
            return found ? static_cast<const Unit*>(found) : end;
        }
    }
    while (at < end && !plan.rows_starting_with[filter_index(*at)]) {
        ++at;
    }
    return at;
}

// One pass over the URL: at each position where a text can start, only the
// rows still able to win (those before the best found so far) whose first
// two units match are compared, and the pass ends once row 0 is found.
template <typename Unit>
int scan(const PatternPlan& plan, const Unit* url, Py_ssize_t size) noexcept {
    int found = plan.first_empty_row;  // an empty text occurs everywhere
    std::uint64_t open = rows_before(found);
    const Unit* end = url + size;
    for (const Unit* at = url; open != 0; ++at) {
        at = next_start(plan, at, end);
        if (at == end) {
            break;
        }
        std::uint64_t candidates =
            plan.rows_starting_with[filter_index(*at)] & open &
            plan.rows_continuing_with[at + 1 < end ? filter_index(at[1]) : 0];
        for (; candidates; candidates &= candidates - 1) {
            int row = std::countr_zero(candidates);
            if (occurs_at(plan.rows[row], at, end - at)) {
                found = row;
                open = rows_before(row);
                break;
            }
        }
    }
    return found;
}

}  // namespace

void prepare_plan(PatternPlan& plan, PyObject* table) noexcept {
    if (plan_still_valid(plan, table)) {
        return;
    }
    plan.state = CacheState::kUnknown;
    frame::DictVersion version;
    CacheState keys = frame::watch(table, version);  // kUncacheable for a split table: walked
    if (keys == CacheState::kUnknown) {
        return;
    }
    Py_ssize_t count = PyDict_GET_SIZE(table);
    PlanRow* rows = nullptr;
    bool planned = keys == CacheState::kValid && count <= kPlanMaxRows;
    if (planned && count > 0) {
        Py_ssize_t text_room = 0;
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(table, &position, &key, &value)) {
            text_room += PyUnicode_GET_LENGTH(key);
        }
        rows = static_cast<PlanRow*>(
            PyMem_Malloc(static_cast<std::size_t>(count) * sizeof(PlanRow) +
                         static_cast<std::size_t>(text_room)));
        if (!rows) {
            return;  // the walk serves, and the next call tries again
        }
        planned = fill_rows(plan, table, rows, count);
        if (!planned) {
            PyMem_Free(rows);
            rows = nullptr;
        }
    } else if (planned) {
        plan.first_empty_row = 0;
    }
    PlanRow* old_rows = plan.rows;
    plan.rows = rows;
    plan.table = table;
    plan.version = version;
    plan.planned = planned;
    plan.row_count = planned ? static_cast<int>(count) : 0;
    plan.state = CacheState::kValid;
    PyMem_Free(old_rows);
}

// URLs of every kind are scanned as they are stored: the texts are ASCII,
// compared unit by unit with Latin-1, UCS-2 (lone surrogates included) and
// UCS-4 strings alike, so a wide URL finds exactly what PyUnicode_Find would.
int first_row_found(const PatternPlan& plan, PyObject* url) noexcept {
    Py_ssize_t size = PyUnicode_GET_LENGTH(url);
    switch (PyUnicode_KIND(url)) {
        case PyUnicode_1BYTE_KIND:
            return scan(plan, PyUnicode_1BYTE_DATA(url), size);
        case PyUnicode_2BYTE_KIND:
            return scan(plan, PyUnicode_2BYTE_DATA(url), size);
        default:
            return scan(plan, PyUnicode_4BYTE_DATA(url), size);
    }
}

}  // namespace realm
