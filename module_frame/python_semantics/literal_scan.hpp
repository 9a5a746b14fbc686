// Finding which of a list of literal texts occur in a str, in one pass: the
// first literal in list order that occurs anywhere in the string, as a walk
// that searched for each literal in turn would stop at, and whether a marker
// (any of a few unit sequences) occurs at all.  An automaton in the manner
// of Aho and Corasick reads each code unit once, whatever the number of
// literals; its states are the prefixes of the literals, and each state
// knows the first literal (in list order) that ends there or at one of its
// suffixes.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace frame {

// A literal: ASCII code units, compared with a string's units one for one
// (so a wider string finds exactly what PyUnicode_Find would).
struct LiteralText {
    const Py_UCS1* text;
    std::uint32_t length;
};

// The marker: every spelling of it, as sequences of code points of equal
// length; each position may be spelt by a few units (a letter, its capital,
// a wider character that lowers to it).
struct MarkerSpelling {
    static constexpr int kMaxLength = 4;
    static constexpr int kMaxUnits = 4;
    int length = 0;
    // units[position][0..count[position]): the units that spell that position.
    Py_UCS4 units[kMaxLength][kMaxUnits] = {};
    int count[kMaxLength] = {};
};

class LiteralScan {
public:
    static constexpr int kNone = -1;

    struct Found {
        bool marked;  // the marker occurs
        int first;    // the first literal in list order that occurs, or kNone
    };

    // Lives in a module's state record, which is never freed: no
    // destructor, so that nothing is freed after the interpreter has ended.
    LiteralScan() noexcept = default;
    LiteralScan(const LiteralScan&) = delete;
    LiteralScan& operator=(const LiteralScan&) = delete;

    // Builds the automaton of `literals` in their order and of `marker`
    // (or none), replacing any earlier one.  False, leaving it empty, when
    // memory runs out or it would be too large; no error is left set.
    bool build(std::span<const LiteralText> literals, const MarkerSpelling* marker) noexcept;

    // Empties it.
    void release() noexcept;

    // What occurs in `str`, an exact str of any kind: whether the marker
    // does (the scan then stops), and the first literal.  Runs no Python
    // code and cannot fail.
    Found scan(PyObject* str) const noexcept;

    // What the automaton takes in memory, in bytes.
    std::size_t memory_bytes() const noexcept { return block_bytes_; }

    bool empty() const noexcept { return !block_; }

private:
    // kUnitRows and kColumnRows keep a full row per state, indexed by the
    // unit itself or by its column; kSparse full rows only for the
    // shallowest states.
    enum class Engine : unsigned char { kUnitRows, kColumnRows, kSparse };

    template <typename Unit>
    Found scan_units(const Unit* units, Py_ssize_t size) const noexcept;
    template <bool kByUnit, typename Unit>
    Found scan_rows(const Unit* units, Py_ssize_t size) const noexcept;
    template <bool kByUnit, typename Unit>
    bool careful_steps(const Unit* units, Py_ssize_t count, std::uint32_t& state,
                       std::uint32_t& best) const noexcept;
    Py_ssize_t next_start(const Py_UCS1* units, Py_ssize_t from, Py_ssize_t size) const noexcept;
    template <typename LeavesRoot>
    void find_start_bytes(LeavesRoot leaves_root) noexcept;
    template <typename Unit>
    Found scan_sparse(const Unit* units, Py_ssize_t size) const noexcept;
    template <bool kByUnit, typename Unit>
    std::uint32_t column_of(Unit unit) const noexcept;
    std::uint32_t sparse_step(std::uint32_t state, std::uint32_t column) const noexcept;

    // One PyMem block holds every table below.
    void* block_ = nullptr;
    std::size_t block_bytes_ = 0;
    Engine engine_ = Engine::kSparse;
    // The column of each unit below 256 and of the few wider units that a
    // literal or the marker holds; every other unit reads `other_column_`.
    std::uint16_t byte_columns_[256] = {};
    static constexpr int kMaxWideUnits = 8;
    Py_UCS4 wide_units_[kMaxWideUnits] = {};
    std::uint16_t wide_columns_[kMaxWideUnits] = {};
    int wide_count_ = 0;
    std::uint32_t other_column_ = 0;
    std::uint32_t column_count_ = 0;
    // The bytes that lead away from the root, when there are at most
    // kMaxStartBytes of them (start_count_ -1: more): a 1-byte string is
    // skipped to the next of them while the scan is at the root.
    static constexpr int kMaxStartBytes = 4;
    using Lanes = Py_UCS1 __attribute__((vector_size(16)));
    Py_UCS1 start_bytes_[kMaxStartBytes] = {};
    Lanes start_lanes_[kMaxStartBytes] = {};  // each start byte in all sixteen lanes
    int start_count_ = -1;

    // Full rows: a row of next states for every state, each entry the byte
    // offset of the next state's row.  The rows of states where a literal or
    // the marker ends come first, the others from `quiet_start_` on, a power
    // of two that no quiet row reaches twice: a run of steps that visited
    // only quiet states has that bit set in every offset it read.
    const unsigned char* rows_ = nullptr;
    std::uint32_t row_bytes_ = 0;
    std::uint32_t quiet_start_ = 0;
    std::uint32_t root_ = 0;                      // its offset
    const std::int32_t* row_first_ = nullptr;     // per row below quiet_start_
    const unsigned char* row_marked_ = nullptr;   // per row below quiet_start_

    // kSparse, for automata too large for full rows: states below
    // dense_count_ have a full row (`dense_`, next state numbers), the others
    // their own edges (`edge_start_`, `edges_`: column in the top byte,
    // target below) and a failure link, followed until a state has the
    // column or is dense.  States are numbered breadth first, so a failure
    // link always leads to a state numbered lower.
    std::uint32_t state_count_ = 0;
    std::uint32_t dense_count_ = 0;
    const std::uint32_t* dense_ = nullptr;
    const std::uint32_t* edge_start_ = nullptr;  // per sparse state, and one past the last
    const std::uint32_t* edges_ = nullptr;
    const std::uint32_t* failure_ = nullptr;     // per sparse state
    const std::int32_t* state_first_ = nullptr;  // per state
    const unsigned char* state_marked_ = nullptr;
};

}  // namespace frame
