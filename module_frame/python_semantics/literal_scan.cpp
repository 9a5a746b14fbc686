#include "module_frame/python_semantics/literal_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace frame {
namespace {

// No literal ends at a state: larger than every index.
constexpr std::uint32_t kNoLiteral = std::numeric_limits<std::uint32_t>::max();
// Sparse edges keep the column in their top byte.
constexpr std::uint32_t kTargetBits = 24;
constexpr std::uint32_t kTargetMask = (std::uint32_t{1} << kTargetBits) - 1;
constexpr std::uint32_t kMaxStates = kTargetMask;
// The largest block of full rows, and of the dense rows of the
// shallowest states (kSparse).
constexpr std::size_t kRowsBudget = 1024 * 1024;
constexpr std::size_t kDenseEntries = 32 * 1024;

// A PyMem buffer freed when it goes out of scope.
template <typename T>
class Scratch {
public:
    explicit Scratch(std::size_t count) noexcept
        : items_(static_cast<T*>(PyMem_Malloc(std::max<std::size_t>(count, 1) * sizeof(T)))) {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { PyMem_Free(items_); }
    T* get() const noexcept { return items_; }
    T& operator[](std::size_t index) const noexcept { return items_[index]; }
    explicit operator bool() const noexcept { return items_ != nullptr; }

private:
    T* items_;
};

std::size_t aligned(std::size_t bytes) noexcept {
    return (bytes + 7) & ~std::size_t{7};
}

// What ends at a trie state: the first literal, and the marker.
struct Ending {
    std::uint32_t first = kNoLiteral;
    bool marked = false;
};

// The trie of the literals and the marker while it is built: an edge table
// keyed by (state, column), open addressing; states are numbered as made.
class TrieBuilder {
public:
    TrieBuilder(std::size_t max_states, std::uint32_t column_count) noexcept
        : column_count_(column_count), capacity_(table_size(max_states)), keys_(capacity_),
          targets_(capacity_), endings_(max_states) {}

    bool ready() const noexcept { return keys_ && targets_ && endings_; }

    void start() noexcept {
        for (std::size_t slot = 0; slot < capacity_; ++slot) {
            keys_[slot] = kEmpty;
        }
        endings_[0] = {};
        state_count_ = 1;
        edge_count_ = 0;
    }

    // The state reached from `state` by `column`, made when new.
    std::uint32_t step(std::uint32_t state, std::uint32_t column) noexcept {
        std::size_t slot = find(std::uint64_t{state} * column_count_ + column);
        if (keys_[slot] == kEmpty) {
            keys_[slot] = std::uint64_t{state} * column_count_ + column;
            targets_[slot] = state_count_;
            endings_[state_count_] = {};
            ++state_count_;
            ++edge_count_;
        }
        return targets_[slot];
    }

    Ending& ending(std::uint32_t state) noexcept { return endings_[state]; }

    // The child of `state` by `column`, or 0 (the root is nobody's child).
    std::uint32_t child(std::uint32_t state, std::uint32_t column) const noexcept {
        std::size_t slot = find(std::uint64_t{state} * column_count_ + column);
        return keys_[slot] == kEmpty ? 0 : targets_[slot];
    }

    template <typename Visit>
    void each_edge(Visit visit) const noexcept {
        for (std::size_t slot = 0; slot < capacity_; ++slot) {
            if (keys_[slot] != kEmpty) {
                visit(static_cast<std::uint32_t>(keys_[slot] / column_count_),
                      static_cast<std::uint32_t>(keys_[slot] % column_count_), targets_[slot]);
            }
        }
    }

    std::uint32_t state_count() const noexcept { return state_count_; }
    std::uint32_t edge_count() const noexcept { return edge_count_; }

private:
    static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();

    static std::size_t table_size(std::size_t max_states) noexcept {
        std::size_t size = 16;
        while (size < 2 * max_states) {
            size *= 2;
        }
        return size;
    }

    std::size_t find(std::uint64_t key) const noexcept {
        std::size_t mask = capacity_ - 1;
        std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> 24) & mask;
        while (keys_[slot] != kEmpty && keys_[slot] != key) {
            slot = (slot + 1) & mask;
        }
        return slot;
    }

    std::uint32_t column_count_;
    std::size_t capacity_;
    Scratch<std::uint64_t> keys_;
    Scratch<std::uint32_t> targets_;
    Scratch<Ending> endings_;
    std::uint32_t state_count_ = 0;
    std::uint32_t edge_count_ = 0;
};

// Adds every spelling of the marker from `position` on, from `state`.
void add_marker(TrieBuilder& trie, const MarkerSpelling& marker, int position, std::uint32_t state,
                const std::uint16_t* byte_columns, const Py_UCS4* wide_units,
                const std::uint16_t* wide_columns, int wide_count) {
    if (position == marker.length) {
        trie.ending(state).marked = true;
        return;
    }
    for (int choice = 0; choice < marker.count[position]; ++choice) {
        Py_UCS4 unit = marker.units[position][choice];
        std::uint32_t column = 0;
        if (unit < 256) {
            column = byte_columns[unit];
        } else {
            for (int wide = 0; wide < wide_count; ++wide) {
                if (wide_units[wide] == unit) {
                    column = wide_columns[wide];
                }
            }
        }
        add_marker(trie, marker, position + 1, trie.step(state, column), byte_columns, wide_units,
                   wide_columns, wide_count);
    }
}

// The spellings the marker adds to the trie, at most.
std::size_t marker_states(const MarkerSpelling* marker) noexcept {
    std::size_t states = 0;
    std::size_t paths = 1;
    for (int position = 0; marker && position < marker->length; ++position) {
        paths *= static_cast<std::size_t>(marker->count[position]);
        states += paths;
    }
    return states;
}

}  // namespace

template <typename LeavesRoot>
void LiteralScan::find_start_bytes(LeavesRoot leaves_root) noexcept {
    start_count_ = 0;
    for (int unit = 0; unit < 256; ++unit) {
        if (leaves_root(unit)) {
            if (start_count_ == kMaxStartBytes) {
                start_count_ = -1;
                return;
            }
            start_bytes_[start_count_] = static_cast<Py_UCS1>(unit);
            for (int lane = 0; lane < 16; ++lane) {
                start_lanes_[start_count_][lane] = static_cast<Py_UCS1>(unit);
            }
            ++start_count_;
        }
    }
}

Py_ssize_t LiteralScan::next_start(const Py_UCS1* units, Py_ssize_t from,
                                   Py_ssize_t size) const noexcept {
    using Mask = signed char __attribute__((vector_size(16)));
    constexpr Py_ssize_t kLanes = 16;
    const int count = start_count_;
    if (count < 0) {
        return from;
    }
    // One bit per byte of the sixteen from `at` (all in the string) that
    // holds a start byte.
    auto starts_at = [&](Py_ssize_t at) noexcept {
        Lanes lanes;
        std::memcpy(&lanes, units + at, sizeof lanes);
        Mask hits = lanes == start_lanes_[0];
        if (count > 1) {
            hits |= lanes == start_lanes_[1];
            if (count > 2) {
                hits |= lanes == start_lanes_[2];
                if (count > 3) {
                    hits |= lanes == start_lanes_[3];
                }
            }
        }
        std::array<std::uint64_t, 2> halves;
        std::memcpy(halves.data(), &hits, sizeof halves);
        return halves;
    };
    // The first byte marked at or after `skip` of the sixteen, or kLanes.
    auto first_of = [](const std::array<std::uint64_t, 2>& halves, Py_ssize_t skip) noexcept {
        std::uint64_t low = skip >= 8 ? 0 : halves[0] >> (8 * skip) << (8 * skip);
        std::uint64_t high = skip <= 8 ? halves[1] : halves[1] >> (8 * (skip - 8)) << (8 * (skip - 8));
        if (low) {
            return static_cast<Py_ssize_t>(std::countr_zero(low) / 8);
        }
        return high ? static_cast<Py_ssize_t>(8 + std::countr_zero(high) / 8) : kLanes;
    };
    if (count == 0) {
        return size;
    }
    for (; from + kLanes <= size; from += kLanes) {
        Py_ssize_t offset = first_of(starts_at(from), 0);
        if (offset < kLanes) {
            return from + offset;
        }
    }
    if (from == size) {
        return size;
    }
    if (size >= kLanes) {
        // The last sixteen bytes, those before `from` left out.
        Py_ssize_t last = size - kLanes;
        Py_ssize_t offset = first_of(starts_at(last), from - last);
        return offset < kLanes ? last + offset : size;
    }
    for (; from < size; ++from) {
        for (int start = 0; start < count; ++start) {
            if (units[from] == start_bytes_[start]) {
                return from;
            }
        }
    }
    return size;
}

void LiteralScan::release() noexcept {
    PyMem_Free(block_);
    block_ = nullptr;
    block_bytes_ = 0;
    rows_ = nullptr;
    row_first_ = nullptr;
    row_marked_ = nullptr;
    dense_ = edge_start_ = edges_ = failure_ = nullptr;
    state_first_ = nullptr;
    state_marked_ = nullptr;
    state_count_ = dense_count_ = 0;
}

bool LiteralScan::build(std::span<const LiteralText> literals,
                        const MarkerSpelling* marker) noexcept {
    release();
    // 1. The columns: one per unit that some literal or the marker holds,
    // and one for every other unit.  Literal texts are ASCII.
    bool used[256] = {};
    Py_UCS4 wide_units[kMaxWideUnits] = {};
    int wide_count = 0;
    std::size_t total_length = 0;
    for (const LiteralText& literal : literals) {
        for (std::uint32_t position = 0; position < literal.length; ++position) {
            if (literal.text[position] >= 128) {
                return false;
            }
            used[literal.text[position]] = true;
        }
        total_length += literal.length;
    }
    for (int position = 0; marker && position < marker->length; ++position) {
        for (int choice = 0; choice < marker->count[position]; ++choice) {
            Py_UCS4 unit = marker->units[position][choice];
            if (unit < 256) {
                used[unit] = true;
            } else if (std::find(wide_units, wide_units + wide_count, unit) ==
                       wide_units + wide_count) {
                if (wide_count == kMaxWideUnits) {
                    return false;
                }
                wide_units[wide_count++] = unit;
            }
        }
    }
    total_length += marker_states(marker);
    if (literals.size() >= kNoLiteral || total_length >= kMaxStates) {
        return false;
    }
    // Column 0 reads every unit no literal holds.
    std::uint16_t byte_columns[256];
    std::uint32_t column_count = 1;
    for (int unit = 0; unit < 256; ++unit) {
        byte_columns[unit] = used[unit] ? static_cast<std::uint16_t>(column_count++) : 0;
    }
    std::uint16_t wide_columns[kMaxWideUnits] = {};
    for (int wide = 0; wide < wide_count; ++wide) {
        wide_columns[wide] = static_cast<std::uint16_t>(column_count++);
    }

    // 2. The trie, states numbered as made.
    TrieBuilder trie(total_length + 1, column_count);
    if (!trie.ready()) {
        return false;
    }
    trie.start();
    for (std::size_t index = 0; index < literals.size(); ++index) {
        std::uint32_t state = 0;
        for (std::uint32_t position = 0; position < literals[index].length; ++position) {
            state = trie.step(state, byte_columns[literals[index].text[position]]);
        }
        trie.ending(state).first =
            std::min(trie.ending(state).first, static_cast<std::uint32_t>(index));
    }
    if (marker && marker->length > 0) {
        add_marker(trie, *marker, 0, 0, byte_columns, wide_units, wide_columns, wide_count);
    }
    const std::uint32_t states = trie.state_count();

    // 3. Breadth-first numbering (`order`: new to old, `renumbered`: old to
    // new), children in column order, the failure links, and what ends at
    // each state or at one of its suffixes.
    Scratch<std::uint32_t> child_start(states + 1);
    Scratch<std::uint32_t> children(std::max<std::uint32_t>(trie.edge_count(), 1));
    Scratch<std::uint32_t> order(states);
    Scratch<std::uint32_t> renumbered(states);
    Scratch<std::uint32_t> failure(states);  // by new number
    Scratch<Ending> endings(states);         // by new number
    if (!child_start || !children || !order || !renumbered || !failure || !endings) {
        return false;
    }
    for (std::uint32_t state = 0; state <= states; ++state) {
        child_start[state] = 0;
    }
    trie.each_edge([&](std::uint32_t from, std::uint32_t, std::uint32_t) { ++child_start[from + 1]; });
    for (std::uint32_t state = 0; state < states; ++state) {
        child_start[state + 1] += child_start[state];
    }
    {
        Scratch<std::uint32_t> filled(states);
        if (!filled) {
            return false;
        }
        for (std::uint32_t state = 0; state < states; ++state) {
            filled[state] = child_start[state];
        }
        // Column in the top byte, so sorting orders children by column.
        trie.each_edge([&](std::uint32_t from, std::uint32_t column, std::uint32_t to) {
            children[filled[from]++] = (column << kTargetBits) | to;
        });
    }
    for (std::uint32_t state = 0; state < states; ++state) {
        std::sort(children.get() + child_start[state], children.get() + child_start[state + 1]);
    }
    std::uint32_t queued = 1;
    order[0] = 0;
    renumbered[0] = 0;
    for (std::uint32_t next = 0; next < queued; ++next) {
        std::uint32_t old_state = order[next];
        for (std::uint32_t edge = child_start[old_state]; edge < child_start[old_state + 1]; ++edge) {
            std::uint32_t child = children[edge] & kTargetMask;
            renumbered[child] = queued;
            order[queued++] = child;
        }
    }
    // A state's failure link is its longest proper suffix that is a state;
    // breadth first, every shorter state has its link already.
    failure[0] = 0;
    for (std::uint32_t next = 0; next < states; ++next) {
        std::uint32_t old_state = order[next];
        for (std::uint32_t edge = child_start[old_state]; edge < child_start[old_state + 1]; ++edge) {
            std::uint32_t column = children[edge] >> kTargetBits;
            std::uint32_t child = renumbered[children[edge] & kTargetMask];
            std::uint32_t link = 0;
            for (std::uint32_t fallback = failure[next]; next != 0;) {
                std::uint32_t found = trie.child(order[fallback], column);
                if (found) {
                    link = renumbered[found];
                    break;
                }
                if (fallback == 0) {
                    break;
                }
                fallback = failure[fallback];
            }
            failure[child] = link;
        }
    }
    for (std::uint32_t state = 0; state < states; ++state) {
        Ending own = trie.ending(order[state]);
        if (state != 0) {
            const Ending& inherited = endings[failure[state]];
            own.first = std::min(own.first, inherited.first);
            own.marked = own.marked || inherited.marked;
        }
        endings[state] = own;
    }

    std::memcpy(byte_columns_, byte_columns, sizeof byte_columns_);
    std::memcpy(wide_units_, wide_units, sizeof wide_units_);
    std::memcpy(wide_columns_, wide_columns, sizeof wide_columns_);
    wide_count_ = wide_count;
    other_column_ = 0;
    column_count_ = column_count;

    // 4a. Full rows when they fit: the states where something ends first,
    // the quiet ones from a power of two on.  Rows indexed by the unit
    // itself (every byte, then the wide units, then every other unit) when
    // those fit, else by column.
    std::uint32_t ending_count = 0;
    for (std::uint32_t state = 0; state < states; ++state) {
        ending_count += endings[state].first != kNoLiteral || endings[state].marked;
    }
    auto rows_size = [&](std::size_t row_bytes, std::size_t& quiet_start) {
        quiet_start = 64;
        while (quiet_start < std::max<std::size_t>(ending_count, states - ending_count) * row_bytes) {
            quiet_start *= 2;
        }
        return quiet_start + (states - ending_count) * row_bytes;
    };
    const std::uint32_t unit_row_width = 256 + static_cast<std::uint32_t>(wide_count) + 1;
    std::size_t quiet_start = 0;
    bool by_unit = rows_size(std::size_t{unit_row_width} * 4, quiet_start) <= kRowsBudget;
    const std::uint32_t row_width = by_unit ? unit_row_width : column_count;
    const std::size_t row_bytes = std::size_t{row_width} * 4;
    const std::size_t rows_total = rows_size(row_bytes, quiet_start);
    if (rows_total <= kRowsBudget) {
        const std::size_t first_bytes = aligned(std::size_t{ending_count} * 4);
        const std::size_t total = rows_total + first_bytes + aligned(ending_count);
        auto* block = static_cast<unsigned char*>(PyMem_Malloc(total));
        // The byte offset of each state's row, and one row by column.
        Scratch<std::uint32_t> offset(states);
        Scratch<std::uint32_t> by_column(column_count);
        if (!block || !offset || !by_column) {
            PyMem_Free(block);
            return false;
        }
        std::uint32_t ending_row = 0;
        std::uint32_t quiet_row = 0;
        auto* first = reinterpret_cast<std::int32_t*>(block + rows_total);
        auto* marked = block + rows_total + first_bytes;
        for (std::uint32_t state = 0; state < states; ++state) {
            if (endings[state].first != kNoLiteral || endings[state].marked) {
                offset[state] = static_cast<std::uint32_t>(ending_row * row_bytes);
                first[ending_row] = static_cast<std::int32_t>(endings[state].first);
                marked[ending_row] = endings[state].marked;
                ++ending_row;
            } else {
                offset[state] = static_cast<std::uint32_t>(quiet_start + quiet_row * row_bytes);
                ++quiet_row;
            }
        }
        // Breadth first, a state's failure link has its row already.
        auto* const by_column_row = by_column.get();
        for (std::uint32_t state = 0; state < states; ++state) {
            auto* row = reinterpret_cast<std::uint32_t*>(block + offset[state]);
            if (state == 0) {
                for (std::uint32_t column = 0; column < column_count; ++column) {
                    by_column_row[column] = offset[0];
                }
            } else {
                // The failure link's row, read back by column.
                const auto* fallback = reinterpret_cast<const std::uint32_t*>(block + offset[failure[state]]);
                if (by_unit) {
                    for (int unit = 0; unit < 256; ++unit) {
                        by_column_row[byte_columns[unit]] = fallback[unit];
                    }
                    for (int wide = 0; wide < wide_count; ++wide) {
                        by_column_row[wide_columns[wide]] = fallback[256 + wide];
                    }
                } else {
                    std::memcpy(by_column_row, fallback, row_bytes);
                }
            }
            std::uint32_t old_state = order[state];
            for (std::uint32_t edge = child_start[old_state]; edge < child_start[old_state + 1];
                 ++edge) {
                by_column_row[children[edge] >> kTargetBits] =
                    offset[renumbered[children[edge] & kTargetMask]];
            }
            if (by_unit) {
                for (int unit = 0; unit < 256; ++unit) {
                    row[unit] = by_column_row[byte_columns[unit]];
                }
                for (int wide = 0; wide < wide_count; ++wide) {
                    row[256 + wide] = by_column_row[wide_columns[wide]];
                }
                row[256 + wide_count] = by_column_row[0];
            } else {
                std::memcpy(row, by_column_row, row_bytes);
            }
        }
        find_start_bytes([&](int unit) {
            return reinterpret_cast<const std::uint32_t*>(block + offset[0])[by_unit ? unit : byte_columns[unit]] != offset[0];
        });
        block_ = block;
        block_bytes_ = total;
        engine_ = by_unit ? Engine::kUnitRows : Engine::kColumnRows;
        rows_ = block;
        row_bytes_ = static_cast<std::uint32_t>(row_bytes);
        quiet_start_ = static_cast<std::uint32_t>(quiet_start);
        root_ = offset[0];
        row_first_ = first;
        row_marked_ = marked;
        if (by_unit) {
            for (int wide = 0; wide < wide_count; ++wide) {
                wide_columns_[wide] = static_cast<std::uint16_t>(256 + wide);
            }
            other_column_ = 256 + static_cast<std::uint32_t>(wide_count);
        }
        return true;
    }

    // 4b. Otherwise dense rows for the shallowest states, edges and links
    // for the rest, and each state's endings.
    std::uint32_t dense_count = static_cast<std::uint32_t>(
        std::max<std::size_t>(1, std::min<std::size_t>(states, kDenseEntries / column_count)));
    if (column_count > 255) {
        return false;  // columns must fit the top byte of an edge
    }
    std::uint32_t sparse_count = states - dense_count;
    std::uint32_t sparse_edges = 0;
    for (std::uint32_t state = dense_count; state < states; ++state) {
        sparse_edges += child_start[order[state] + 1] - child_start[order[state]];
    }
    const std::size_t dense_bytes = aligned(std::size_t{dense_count} * column_count * 4);
    const std::size_t start_bytes = aligned((std::size_t{sparse_count} + 1) * 4);
    const std::size_t edge_bytes = aligned(std::size_t{sparse_edges} * 4);
    const std::size_t failure_bytes = aligned(std::size_t{sparse_count} * 4);
    const std::size_t first_bytes = aligned(std::size_t{states} * 4);
    const std::size_t total =
        dense_bytes + start_bytes + edge_bytes + failure_bytes + first_bytes + aligned(states);
    auto* block = static_cast<unsigned char*>(PyMem_Malloc(total));
    if (!block) {
        return false;
    }
    auto* dense = reinterpret_cast<std::uint32_t*>(block);
    auto* edge_start = reinterpret_cast<std::uint32_t*>(block + dense_bytes);
    auto* edges = reinterpret_cast<std::uint32_t*>(block + dense_bytes + start_bytes);
    auto* links = reinterpret_cast<std::uint32_t*>(block + dense_bytes + start_bytes + edge_bytes);
    auto* first = reinterpret_cast<std::int32_t*>(block + dense_bytes + start_bytes + edge_bytes +
                                                  failure_bytes);
    auto* marked = block + dense_bytes + start_bytes + edge_bytes + failure_bytes + first_bytes;
    for (std::uint32_t state = 0; state < states; ++state) {
        first[state] = static_cast<std::int32_t>(endings[state].first);
        marked[state] = endings[state].marked;
    }
    for (std::uint32_t state = 0; state < dense_count; ++state) {
        std::uint32_t* row = dense + std::size_t{state} * column_count;
        const std::uint32_t* fallback =
            state == 0 ? nullptr : dense + std::size_t{failure[state]} * column_count;
        for (std::uint32_t column = 0; column < column_count; ++column) {
            row[column] = fallback ? fallback[column] : 0;
        }
        std::uint32_t old_state = order[state];
        for (std::uint32_t edge = child_start[old_state]; edge < child_start[old_state + 1]; ++edge) {
            row[children[edge] >> kTargetBits] = renumbered[children[edge] & kTargetMask];
        }
    }
    std::uint32_t written = 0;
    for (std::uint32_t state = dense_count; state < states; ++state) {
        edge_start[state - dense_count] = written;
        links[state - dense_count] = failure[state];
        std::uint32_t old_state = order[state];
        for (std::uint32_t edge = child_start[old_state]; edge < child_start[old_state + 1]; ++edge) {
            edges[written++] =
                (children[edge] & ~kTargetMask) | renumbered[children[edge] & kTargetMask];
        }
    }
    edge_start[sparse_count] = written;
    find_start_bytes([&](int unit) { return dense[byte_columns[unit]] != 0; });
    block_ = block;
    block_bytes_ = total;
    engine_ = Engine::kSparse;
    state_count_ = states;
    dense_count_ = dense_count;
    dense_ = dense;
    edge_start_ = edge_start;
    edges_ = edges;
    failure_ = links;
    state_first_ = first;
    state_marked_ = marked;
    return true;
}

template <bool kByUnit, typename Unit>
std::uint32_t LiteralScan::column_of(Unit unit) const noexcept {
    if constexpr (sizeof(Unit) == 1) {
        return kByUnit ? unit : byte_columns_[unit];
    } else {
        if (unit < 256) {
            return kByUnit ? unit : byte_columns_[unit];
        }
        for (int wide = 0; wide < wide_count_; ++wide) {
            if (wide_units_[wide] == unit) {
                return wide_columns_[wide];
            }
        }
        return other_column_;
    }
}

// One unit at a time from `state`, looking at what ends at each state;
// true when the marker occurs.  Kept out of the runs' loop, which it would
// crowd.
template <bool kByUnit, typename Unit>
[[gnu::noinline]] bool LiteralScan::careful_steps(const Unit* units, Py_ssize_t count,
                                                  std::uint32_t& state,
                                                  std::uint32_t& best) const noexcept {
    for (Py_ssize_t index = 0; index < count; ++index) {
        state = reinterpret_cast<const std::uint32_t*>(
            rows_ + state)[std::size_t{column_of<kByUnit>(units[index])}];
        if (state < quiet_start_) {
            std::uint32_t row = state / row_bytes_;
            if (row_marked_[row]) {
                return true;
            }
            best = std::min(best, static_cast<std::uint32_t>(row_first_[row]));
        }
    }
    return false;
}

// Eight units at a time: the steps only read the rows, and the AND of the
// offsets they read keeps the quiet bit only if no state of the run has an
// ending; a run that met one is read again a unit at a time.
template <bool kByUnit, typename Unit>
LiteralScan::Found LiteralScan::scan_rows(const Unit* units, Py_ssize_t size) const noexcept {
    constexpr Py_ssize_t kRun = 8;
    const unsigned char* const rows = rows_;
    const std::uint32_t quiet = quiet_start_;
    std::uint32_t best = kNoLiteral;
    std::uint32_t state = root_;
    if (root_ < quiet) {  // the empty literal, or an empty marker
        if (row_marked_[root_ / row_bytes_]) {
            return {true, kNone};
        }
        best = static_cast<std::uint32_t>(row_first_[root_ / row_bytes_]);
    }
    Py_ssize_t index = 0;
    for (;;) {
        if constexpr (sizeof(Unit) == 1) {
            if (state == root_) {
                index = next_start(units, index, size);
            }
        }
        if (index + kRun > size) {
            break;
        }
        const Unit* run = units + index;
        const unsigned char* row = rows + state;
        std::uint32_t seen = ~std::uint32_t{0};
        std::uint32_t next = state;
        for (Py_ssize_t offset = 0; offset < kRun; ++offset) {
            next = reinterpret_cast<const std::uint32_t*>(row)[std::size_t{column_of<kByUnit>(run[offset])}];
            seen &= next;
            row = rows + next;
            // Kept as the row's address, so that the next read is one
            // instruction (row + unit * 4).
            asm("" : "+r"(row));
        }
        if (seen & quiet) {
            state = next;
        } else if (careful_steps<kByUnit>(run, kRun, state, best)) {
            return {true, kNone};
        }
        index += kRun;
    }
    if (careful_steps<kByUnit>(units + index, size - index, state, best)) {
        return {true, kNone};
    }
    return {false, best == kNoLiteral ? kNone : static_cast<int>(best)};
}

std::uint32_t LiteralScan::sparse_step(std::uint32_t state, std::uint32_t column) const noexcept {
    // A state without the column falls back along its failure links, which
    // lead to lower numbers and so, at the latest at the root, to a dense row.
    while (state >= dense_count_) {
        const std::uint32_t sparse = state - dense_count_;
        for (std::uint32_t edge = edge_start_[sparse]; edge < edge_start_[sparse + 1]; ++edge) {
            if ((edges_[edge] >> kTargetBits) == column) {
                return edges_[edge] & kTargetMask;
            }
        }
        state = failure_[sparse];
    }
    return dense_[std::size_t{state} * column_count_ + column];
}

template <typename Unit>
LiteralScan::Found LiteralScan::scan_sparse(const Unit* units, Py_ssize_t size) const noexcept {
    std::uint32_t best = static_cast<std::uint32_t>(state_first_[0]);  // the empty literal
    if (state_marked_[0]) {
        return {true, kNone};
    }
    std::uint32_t state = 0;
    for (Py_ssize_t index = 0; index < size; ++index) {
        state = sparse_step(state, column_of<false>(units[index]));
        if (state_marked_[state]) {
            return {true, kNone};
        }
        best = std::min(best, static_cast<std::uint32_t>(state_first_[state]));
    }
    return {false, best == kNoLiteral ? kNone : static_cast<int>(best)};
}

template <typename Unit>
LiteralScan::Found LiteralScan::scan_units(const Unit* units, Py_ssize_t size) const noexcept {
    switch (engine_) {
        case Engine::kUnitRows:
            return scan_rows<true>(units, size);
        case Engine::kColumnRows:
            return scan_rows<false>(units, size);
        default:
            return scan_sparse(units, size);
    }
}

LiteralScan::Found LiteralScan::scan(PyObject* str) const noexcept {
    if (!block_) {
        return {false, kNone};
    }
    Py_ssize_t size = PyUnicode_GET_LENGTH(str);
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND:
            return scan_units(PyUnicode_1BYTE_DATA(str), size);
        case PyUnicode_2BYTE_KIND:
            return scan_units(PyUnicode_2BYTE_DATA(str), size);
        default:
            return scan_units(PyUnicode_4BYTE_DATA(str), size);
    }
}

}  // namespace frame
