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
    // A state, as the scan's hot loop holds it: the address of its row.
    using Link = std::uintptr_t;

    struct Builder;  // the steps of build
    struct BlockLayout;

    template <typename Unit>
    Found scan_units(const Unit* units, Py_ssize_t size) const noexcept;
    template <bool kByUnit, typename Unit>
    Found scan_rows(const Unit* units, Py_ssize_t size) const noexcept;
    template <bool kByUnit, Py_ssize_t kRun, typename Unit>
    bool quiet_run(const Unit* run, Link& link) const noexcept;
    template <bool kByUnit, typename Unit>
    bool quiet_tail(const Unit* run, Py_ssize_t count, Link& link) const noexcept;
    bool settle(std::uint32_t state, Link& link, std::uint32_t& deep, std::uint32_t& best) const noexcept;
    template <bool kByUnit, typename Unit>
    bool careful_tail(const Unit* run, Py_ssize_t count, Link& link, std::uint32_t& deep,
                      std::uint32_t& best) const noexcept;
    template <bool kByUnit, typename Unit>
    bool deep_steps(const Unit* units, Py_ssize_t count, Link& link, std::uint32_t& deep,
                    std::uint32_t& best) const noexcept;
    template <bool kByUnit, typename Unit>
    bool careful_steps(const Unit* units, Py_ssize_t count, Link& link, std::uint32_t& deep,
                       std::uint32_t& best) const noexcept;
    template <typename Unit>
    Py_ssize_t next_start(const Unit* units, Py_ssize_t from, Py_ssize_t size) const noexcept;
    template <typename Unit, int kCount>
    Py_ssize_t next_start_among(const Unit* units, Py_ssize_t from, Py_ssize_t size) const noexcept;
    template <bool kByUnit, typename Unit>
    std::size_t entry_of(Unit unit) const noexcept;
    template <bool kByUnit>
    std::size_t wide_entry_of(Py_UCS4 unit) const noexcept;
    std::uint32_t column_of(Py_UCS4 unit) const noexcept;
    std::uint32_t deep_step(std::uint32_t state, std::size_t entry, std::uint32_t column) const noexcept;
    std::uint32_t target_of(Link next) const noexcept;
    Link link_of(std::uint32_t state) const noexcept;
    static Link load(Link link, std::size_t entry) noexcept;
    std::uint32_t number_of(Link link) const noexcept;

    // One PyMem block holds every table below.
    void* block_ = nullptr;
    std::size_t block_bytes_ = 0;

    // The column of each unit below 256 and of the few wider units that a
    // literal or the marker holds; every other unit reads column 0.
    std::uint16_t byte_columns_[256] = {};
    static constexpr int kMaxWideUnits = 8;
    Py_UCS4 wide_units_[kMaxWideUnits] = {};
    std::uint16_t wide_columns_[kMaxWideUnits] = {};
    int wide_count_ = 0;
    std::uint32_t column_count_ = 0;

    // The units that lead away from the root, when there are at most
    // kMaxStartUnits of them (the bytes first; a count of -1: more): while
    // the scan is at the root it skips to the next of them, a vector at a
    // time.  Per unit width, each start unit in every lane.
    static constexpr int kMaxStartUnits = 4;
    using Lanes = unsigned char __attribute__((vector_size(16)));
    Lanes start_lanes_[3][kMaxStartUnits] = {};
    int start_byte_count_ = -1;  // of the units below 256
    int start_unit_count_ = -1;  // of all

    // Rows: for each of the first row_count_ states (breadth first, so the
    // shallowest), the link of the next state for each unit below 256, each
    // wide unit and every other unit (by_unit_), or for each column; then the
    // state's number.  A next state where something ends, or one beyond the
    // rows, is linked through its slot in the trap area (at `area_`, above
    // every row), whose links all lead to the area's start.
    bool by_unit_ = true;
    const unsigned char* rows_ = nullptr;
    std::size_t row_stride_ = 0;
    std::uint32_t row_width_ = 0;   // links per row
    std::uint32_t row_count_ = 0;
    Link root_ = 0;
    Link area_ = 0;
    const std::uint32_t* slot_state_ = nullptr;  // the state of each slot

    // Per row state: the first literal ending there or at one of its
    // suffixes (kNone as the largest unsigned value), and whether the marker
    // does.  The states beyond the rows are numbered depth first; for each,
    // its edges (column in the top byte, target below; none kept for one
    // child, which is the next number), its failure link, the column of the
    // edge into it, and how many states follow it one child at a time with
    // nothing ending at them; those where something ends are flagged in
    // their edge start and listed, in number order, with what ends there.
    struct DeepEnding {
        std::uint32_t state;
        std::uint32_t first;  // or the marker's flag
    };
    std::uint32_t state_count_ = 0;
    const std::uint32_t* first_ = nullptr;
    const unsigned char* marked_ = nullptr;
    const std::uint32_t* edge_start_ = nullptr;  // and one past the last
    const std::uint32_t* edges_ = nullptr;
    const std::uint32_t* failure_ = nullptr;
    const unsigned char* labels_ = nullptr;
    const std::uint16_t* chains_ = nullptr;
    const DeepEnding* deep_endings_ = nullptr;
    std::uint32_t deep_ending_count_ = 0;
};

}  // namespace frame
