#include "module_frame/python_semantics/literal_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace frame {
namespace {

// No literal ends at a state: larger than every index.
constexpr std::uint32_t kNoLiteral = std::numeric_limits<std::uint32_t>::max();
// Sparse edges keep the column in their top byte.
constexpr std::uint32_t kTargetBits = 24;
constexpr std::uint32_t kTargetMask = (std::uint32_t{1} << kTargetBits) - 1;
constexpr std::uint32_t kMaxStates = kTargetMask;
// The edge start of a state beyond the rows whose one child is the next state.
constexpr std::uint32_t kOneChild = std::uint32_t{1} << 31;
// The edge start of a state beyond the rows where a literal or the marker
// ends (see deep_endings_).
constexpr std::uint32_t kEnds = std::uint32_t{1} << 30;
constexpr std::uint32_t kEdgeStartFlags = kOneChild | kEnds;
// A deep ending's literal, when the marker ends there.
constexpr std::uint32_t kMarkerEnds = kNoLiteral - 1;
// The largest block of rows for every state, and the rows of the
// shallowest states of an automaton too large for that.
constexpr std::size_t kRowsBudget = 1024 * 1024;
constexpr std::size_t kShallowRowsBudget = 256 * 1024;

// A PyMem buffer freed when it goes out of scope.
template <typename T>
class Scratch {
public:
    Scratch() noexcept = default;
    explicit Scratch(std::size_t count) noexcept { allocate(count); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { PyMem_Free(items_); }
    T* get() const noexcept { return items_; }
    T& operator[](std::size_t index) const noexcept { return items_[index]; }
    explicit operator bool() const noexcept { return items_ != nullptr; }
    // Replaces the buffer with one of `count` items; false when memory ran out.
    bool allocate(std::size_t count) noexcept {
        PyMem_Free(items_);
        items_ = static_cast<T*>(PyMem_Malloc(std::max<std::size_t>(count, 1) * sizeof(T)));
        return items_ != nullptr;
    }

private:
    T* items_ = nullptr;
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
    const Ending& ending(std::uint32_t state) const noexcept { return endings_[state]; }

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

// Sixteen bytes of units of a kind.
template <typename Unit>
struct UnitLanes;
template <>
struct UnitLanes<Py_UCS1> {
    using Vector = Py_UCS1 __attribute__((vector_size(16)));
};
template <>
struct UnitLanes<Py_UCS2> {
    using Vector = Py_UCS2 __attribute__((vector_size(16)));
};
template <>
struct UnitLanes<Py_UCS4> {
    using Vector = Py_UCS4 __attribute__((vector_size(16)));
};

// A bit per byte of a vector of comparison results, from each byte's top bit.
template <typename Hits>
unsigned byte_mask(Hits hits) noexcept {
#if defined(__SSE2__)
    __m128i bytes;
    std::memcpy(&bytes, &hits, sizeof bytes);
    return static_cast<unsigned>(_mm_movemask_epi8(bytes));
#else
    unsigned char bytes[16];
    std::memcpy(bytes, &hits, sizeof bytes);
    unsigned mask = 0;
    for (int byte = 0; byte < 16; ++byte) {
        mask |= static_cast<unsigned>(bytes[byte] >> 7) << byte;
    }
    return mask;
#endif
}

}  // namespace

void LiteralScan::release() noexcept {
    PyMem_Free(block_);
    block_ = nullptr;
    block_bytes_ = 0;
    rows_ = nullptr;
    row_stride_ = 0;
    row_width_ = row_count_ = 0;
    root_ = area_ = 0;
    slot_state_ = first_ = edge_start_ = edges_ = failure_ = nullptr;
    deep_endings_ = nullptr;
    deep_ending_count_ = 0;
    labels_ = nullptr;
    chains_ = nullptr;
    marked_ = nullptr;
    state_count_ = 0;
    start_byte_count_ = start_unit_count_ = -1;
}

// A build's working state, one step per function: the columns, the trie
// numbered breadth first with its failure links, the layout, the block and
// its rows, the start units.
struct LiteralScan::Builder {
    LiteralScan& scan;
    std::span<const LiteralText> literals;
    const MarkerSpelling* marker;

    // 1. Column 0 reads every unit no literal holds; ASCII and a few wide
    // units leave every column number within a byte (see kTargetBits).
    std::uint16_t byte_columns[256] = {};
    Py_UCS4 wide_units[kMaxWideUnits] = {};
    std::uint16_t wide_columns[kMaxWideUnits] = {};
    int wide_count = 0;
    std::uint32_t column_count = 1;
    std::size_t total_length = 0;
    // 2-3. Breadth first: `order` new to old numbers, `renumbered` old to
    // new; children by old number, in column order (column in the top byte).
    std::uint32_t states = 0;
    Scratch<std::uint32_t> child_start;
    Scratch<std::uint32_t> children;
    Scratch<std::uint32_t> order;
    Scratch<std::uint32_t> renumbered;
    Scratch<std::uint32_t> failure;  // by new number
    Scratch<Ending> endings;         // by new number
    // 4. The layout; the states beyond the rows numbered again depth first
    // (`numbered`: from breadth-first numbers, `breadth_first` back), and
    // the slot in the trap area of each state a row links through it.
    bool by_unit = true;
    std::uint32_t width = 0;
    std::size_t stride = 0;
    std::uint32_t row_count = 0;
    Scratch<std::uint32_t> numbered;
    Scratch<std::uint32_t> breadth_first;
    Scratch<std::uint32_t> slot_of;
    std::uint32_t slots = 0;

    bool find_columns() noexcept;
    bool make_trie() noexcept;
    void insert(TrieBuilder& trie) const noexcept;
    bool number_breadth_first(const TrieBuilder& trie) noexcept;
    void link_failures(const TrieBuilder& trie) noexcept;
    bool lay_out() noexcept;
    void number_deep_states(Scratch<std::uint32_t>& pending) noexcept;
    BlockLayout block_layout() const noexcept;
    bool fill_block() noexcept;
    void fill_row_states(std::uint32_t* slot_state, std::uint32_t* first,
                         unsigned char* marked) const noexcept;
    void fill_deep_states(std::uint32_t* edge_start, std::uint32_t* edges, std::uint32_t* links,
                          unsigned char* labels, std::uint16_t* chains) const noexcept;
    void write_rows() const noexcept;
    void find_start_units() const noexcept;

    bool trapped(std::uint32_t state) const noexcept {
        return state >= row_count || endings[state].first != kNoLiteral || endings[state].marked;
    }
    template <typename Visit>
    void each_child(std::uint32_t state, Visit visit) const noexcept {
        std::uint32_t old_state = order[state];
        for (std::uint32_t edge = child_start[old_state]; edge < child_start[old_state + 1]; ++edge) {
            visit(children[edge] >> kTargetBits, renumbered[children[edge] & kTargetMask]);
        }
    }
    std::uint32_t child_count(std::uint32_t state) const noexcept {
        return child_start[order[state] + 1] - child_start[order[state]];
    }
};

bool LiteralScan::build(std::span<const LiteralText> literals,
                        const MarkerSpelling* marker) noexcept {
    release();
    Builder builder{*this, literals, marker};
    if (!builder.find_columns() || !builder.make_trie() || !builder.lay_out() ||
        !builder.fill_block()) {
        return false;
    }
    builder.write_rows();
    builder.find_start_units();
    return true;
}

// 1. The columns: one per unit that some literal or the marker holds, and
// one for every other unit.  Literal texts are ASCII.
bool LiteralScan::Builder::find_columns() noexcept {
    bool used[256] = {};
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
    for (int unit = 0; unit < 256; ++unit) {
        byte_columns[unit] = used[unit] ? static_cast<std::uint16_t>(column_count++) : 0;
    }
    for (int wide = 0; wide < wide_count; ++wide) {
        wide_columns[wide] = static_cast<std::uint16_t>(column_count++);
    }
    std::memcpy(scan.byte_columns_, byte_columns, sizeof scan.byte_columns_);
    std::memcpy(scan.wide_units_, wide_units, sizeof scan.wide_units_);
    std::memcpy(scan.wide_columns_, wide_columns, sizeof scan.wide_columns_);
    scan.wide_count_ = wide_count;
    scan.column_count_ = column_count;
    return true;
}

// 2-3. The trie (states numbered as made), then breadth first, with the
// failure links and what ends at each state or at one of its suffixes.
bool LiteralScan::Builder::make_trie() noexcept {
    TrieBuilder trie(total_length + 1, column_count);
    if (!trie.ready()) {
        return false;
    }
    trie.start();
    insert(trie);
    states = trie.state_count();
    if (!number_breadth_first(trie)) {
        return false;
    }
    link_failures(trie);
    return true;
}

void LiteralScan::Builder::insert(TrieBuilder& trie) const noexcept {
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
}

bool LiteralScan::Builder::number_breadth_first(const TrieBuilder& trie) noexcept {
    Scratch<std::uint32_t> filled(states);
    if (!child_start.allocate(states + 1) ||
        !children.allocate(std::max<std::uint32_t>(trie.edge_count(), 1)) ||
        !order.allocate(states) || !renumbered.allocate(states) || !failure.allocate(states) ||
        !endings.allocate(states) || !filled) {
        return false;
    }
    for (std::uint32_t state = 0; state <= states; ++state) {
        child_start[state] = 0;
    }
    trie.each_edge([&](std::uint32_t from, std::uint32_t, std::uint32_t) { ++child_start[from + 1]; });
    for (std::uint32_t state = 0; state < states; ++state) {
        child_start[state + 1] += child_start[state];
        filled[state] = child_start[state];
    }
    trie.each_edge([&](std::uint32_t from, std::uint32_t column, std::uint32_t to) {
        children[filled[from]++] = (column << kTargetBits) | to;
    });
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
    return true;
}

// A state's failure link is its longest proper suffix that is a state;
// breadth first, every shorter state has its link already.
void LiteralScan::Builder::link_failures(const TrieBuilder& trie) noexcept {
    failure[0] = 0;
    for (std::uint32_t next = 0; next < states; ++next) {
        each_child(next, [&](std::uint32_t column, std::uint32_t child) {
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
        });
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
}

// 4. The layout: rows by unit for every state when they fit the budget,
// else rows by column for every state, else rows by column for the
// shallowest states (the row states).  A row's link to a state where
// something ends, or to one beyond the rows, leads into the trap area, at
// the slot of that state: every link read there leads to the area's start,
// so a run of steps that met such a state ends in the area.
bool LiteralScan::Builder::lay_out() noexcept {
    const std::uint32_t unit_width = 256 + static_cast<std::uint32_t>(wide_count) + 1;
    auto stride_of = [](std::uint32_t links) { return (std::size_t{links} + 1) * sizeof(Link); };
    by_unit = std::size_t{states} * stride_of(unit_width) <= kRowsBudget;
    width = by_unit ? unit_width : column_count;
    stride = stride_of(width);
    row_count = static_cast<std::uint32_t>(std::min<std::size_t>(
        states, std::max<std::size_t>(
                    1, std::size_t{states} * stride <= kRowsBudget ? states : kShallowRowsBudget / stride)));
    Scratch<std::uint32_t> pending(states);
    if (!numbered.allocate(states) || !breadth_first.allocate(states) || !slot_of.allocate(states) ||
        !pending) {
        return false;
    }
    number_deep_states(pending);
    for (std::uint32_t state = 0; state < states; ++state) {
        slot_of[state] = kNoLiteral;
    }
    auto take_slot = [&](std::uint32_t, std::uint32_t state) {
        if (trapped(state) && slot_of[state] == kNoLiteral) {
            slot_of[state] = slots++;
        }
    };
    take_slot(0, 0);
    for (std::uint32_t state = 0; state < row_count; ++state) {
        each_child(state, take_slot);
    }
    return true;
}

// Depth first (children in column order) from each row state's children
// beyond the rows, so that the one child of a state is the next number.
void LiteralScan::Builder::number_deep_states(Scratch<std::uint32_t>& pending) noexcept {
    std::uint32_t next_number = 0;
    for (; next_number < row_count; ++next_number) {
        numbered[next_number] = breadth_first[next_number] = next_number;
    }
    for (std::uint32_t state = 0; state < row_count; ++state) {
        each_child(state, [&](std::uint32_t, std::uint32_t child) {
            if (child < row_count) {
                return;
            }
            std::uint32_t waiting = 0;
            pending[waiting++] = child;
            while (waiting > 0) {
                std::uint32_t visited = pending[--waiting];
                numbered[visited] = next_number;
                breadth_first[next_number++] = visited;
                std::uint32_t old_state = order[visited];
                for (std::uint32_t edge = child_start[old_state + 1]; edge-- > child_start[old_state];) {
                    pending[waiting++] = renumbered[children[edge] & kTargetMask];
                }
            }
        });
    }
}

// Where each array of the block starts, and its size.
struct LiteralScan::BlockLayout {
    std::size_t bytes = 0;
    std::size_t rows, area, slot_state, first, marked, deep_endings, edge_start, edges, failure,
        labels, chains;
    std::uint32_t deep_ending_count = 0;

    std::size_t place(std::size_t size) noexcept {
        std::size_t at = bytes;
        bytes += aligned(size);
        return at;
    }
};

// The block: rows, the trap area, each slot's state, each state's first
// literal and marker, and the arrays of the states beyond the rows.
LiteralScan::BlockLayout LiteralScan::Builder::block_layout() const noexcept {
    const std::uint32_t deep_count = states - row_count;
    std::uint32_t deep_edges = 0;
    BlockLayout layout;
    for (std::uint32_t state = row_count; state < states; ++state) {
        deep_edges += child_count(state) == 1 ? 0 : child_count(state);
        layout.deep_ending_count += endings[state].first != kNoLiteral || endings[state].marked;
    }
    layout.rows = layout.place(std::size_t{row_count} * stride);
    layout.area = layout.place((std::size_t{slots} + width) * sizeof(Link));
    layout.slot_state = layout.place(std::size_t{slots} * 4);
    layout.first = layout.place(std::size_t{row_count} * 4);
    layout.marked = layout.place(row_count);
    layout.deep_endings = layout.place(std::size_t{layout.deep_ending_count} * sizeof(DeepEnding));
    layout.edge_start = layout.place((std::size_t{deep_count} + 1) * 4);
    layout.edges = layout.place(std::size_t{deep_edges} * 4);
    layout.failure = layout.place(std::size_t{deep_count} * 4);
    layout.labels = layout.place(std::size_t{deep_count} + 1);
    layout.chains = layout.place(std::size_t{deep_count} * 2);
    return layout;
}

bool LiteralScan::Builder::fill_block() noexcept {
    const BlockLayout layout = block_layout();
    auto* block = static_cast<unsigned char*>(PyMem_Malloc(layout.bytes));
    if (!block) {
        return false;
    }
    auto at = [block](std::size_t offset) { return reinterpret_cast<std::uint32_t*>(block + offset); };
    scan.block_ = block;
    scan.block_bytes_ = layout.bytes;
    scan.by_unit_ = by_unit;
    scan.rows_ = block + layout.rows;
    scan.row_stride_ = stride;
    scan.row_width_ = width;
    scan.row_count_ = row_count;
    scan.state_count_ = states;
    scan.area_ = reinterpret_cast<Link>(block + layout.area);
    scan.slot_state_ = at(layout.slot_state);
    scan.first_ = at(layout.first);
    scan.marked_ = block + layout.marked;
    scan.edge_start_ = at(layout.edge_start);
    scan.edges_ = at(layout.edges);
    scan.failure_ = at(layout.failure);
    scan.labels_ = block + layout.labels;
    scan.deep_endings_ = reinterpret_cast<DeepEnding*>(block + layout.deep_endings);
    scan.deep_ending_count_ = layout.deep_ending_count;
    scan.chains_ = reinterpret_cast<std::uint16_t*>(block + layout.chains);
    scan.root_ = scan.link_of(0);
    fill_row_states(at(layout.slot_state), at(layout.first), block + layout.marked);
    fill_deep_states(at(layout.edge_start), at(layout.edges), at(layout.failure), block + layout.labels,
                     reinterpret_cast<std::uint16_t*>(block + layout.chains));
    return true;
}

// Each slot's state, and each row state's first literal and marker.
void LiteralScan::Builder::fill_row_states(std::uint32_t* slot_state, std::uint32_t* first,
                                           unsigned char* marked) const noexcept {
    for (std::uint32_t state = 0; state < states; ++state) {
        if (state < row_count) {
            first[state] = endings[state].first;
            marked[state] = endings[state].marked;
        }
        if (slot_of[state] != kNoLiteral) {
            slot_state[slot_of[state]] = numbered[state];
        }
    }
}

// The states beyond the rows: the column of the edge into each, its failure
// link, the edges of those with several children (a state with one child
// has the next number and kOneChild), and how many states after each follow
// it one child at a time with nothing ending at them.
void LiteralScan::Builder::fill_deep_states(std::uint32_t* edge_start, std::uint32_t* edges,
                                            std::uint32_t* links, unsigned char* labels,
                                            std::uint16_t* chains) const noexcept {
    const std::uint32_t deep_count = states - row_count;
    auto label = [&](std::uint32_t column, std::uint32_t child) {
        if (child >= row_count) {
            labels[numbered[child] - row_count] = static_cast<unsigned char>(column);
        }
    };
    auto* deep_endings = const_cast<DeepEnding*>(scan.deep_endings_);
    std::uint32_t ended = 0;
    std::uint32_t written = 0;
    for (std::uint32_t number = row_count; number < states; ++number) {
        const std::uint32_t state = breadth_first[number];
        const std::uint32_t deep = number - row_count;
        const std::uint32_t count = child_count(state);
        const Ending& ending = endings[state];
        links[deep] = numbered[failure[state]];
        edge_start[deep] = written | (count == 1 ? kOneChild : 0);
        if (ending.first != kNoLiteral || ending.marked) {
            // In number order, so that a search finds it.
            edge_start[deep] |= kEnds;
            deep_endings[ended++] = {number, ending.marked ? kMarkerEnds : ending.first};
        }
        each_child(state, [&](std::uint32_t column, std::uint32_t child) {
            label(column, child);
            if (count != 1) {
                edges[written++] = (column << kTargetBits) | numbered[child];
            }
        });
    }
    edge_start[deep_count] = written;
    for (std::uint32_t row_state = 0; row_state < row_count; ++row_state) {
        each_child(row_state, label);
    }
    for (std::uint32_t number = states; number-- > row_count;) {
        const std::uint32_t deep = number - row_count;
        const bool quiet_child = (edge_start[deep] & kOneChild) && !(edge_start[deep + 1] & kEnds);
        const std::uint32_t after = deep + 1 < deep_count ? chains[deep + 1] : 0;
        chains[deep] = quiet_child ? static_cast<std::uint16_t>(std::min<std::uint32_t>(0xFFFF, after + 1)) : 0;
    }
}

// 5. The rows, breadth first: a state's row starts as a copy of its failure
// link's (which is made already), then takes its children.  A child's
// column (never column 0) is one entry of the row.
void LiteralScan::Builder::write_rows() const noexcept {
    const Link area = scan.area_;
    auto link_to = [&](std::uint32_t state) {
        return trapped(state) ? area + Link{slot_of[state]} * sizeof(Link) : scan.link_of(state);
    };
    auto write = [](Link at, std::size_t entry, Link value) {
        std::memcpy(reinterpret_cast<unsigned char*>(at) + entry * sizeof(Link), &value, sizeof value);
    };
    std::uint32_t column_entry[256 + kMaxWideUnits + 1] = {};
    for (int unit = 0; unit < 256; ++unit) {
        column_entry[byte_columns[unit]] = static_cast<std::uint32_t>(by_unit ? unit : byte_columns[unit]);
    }
    for (int wide = 0; wide < wide_count; ++wide) {
        column_entry[wide_columns[wide]] = by_unit ? 256u + static_cast<std::uint32_t>(wide) : wide_columns[wide];
    }
    for (std::uint32_t state = 0; state < row_count; ++state) {
        Link row = scan.link_of(state);
        if (state == 0) {
            for (std::uint32_t entry = 0; entry < width; ++entry) {
                write(row, entry, link_to(0));
            }
        } else {
            std::memcpy(reinterpret_cast<unsigned char*>(row),
                        reinterpret_cast<const unsigned char*>(scan.link_of(failure[state])),
                        std::size_t{width} * sizeof(Link));
        }
        each_child(state, [&](std::uint32_t column, std::uint32_t child) {
            write(row, column_entry[column], link_to(child));
        });
        write(row, width, state);
    }
    for (std::size_t entry = 0; entry < std::size_t{slots} + width; ++entry) {
        write(area, entry, area);
    }
}

// 6. The start units, the bytes first, each in every lane.
void LiteralScan::Builder::find_start_units() const noexcept {
    Py_UCS4 starts[kMaxStartUnits] = {};
    int byte_starts = 0;
    int unit_starts = 0;
    for (int unit = 0; unit < 256 + wide_count; ++unit) {
        std::size_t entry = by_unit ? static_cast<std::size_t>(unit)
                            : unit < 256 ? byte_columns[unit]
                                         : wide_columns[unit - 256];
        if (load(scan.root_, entry) == scan.root_) {
            continue;
        }
        if (unit_starts < kMaxStartUnits) {
            starts[unit_starts] = unit < 256 ? static_cast<Py_UCS4>(unit) : wide_units[unit - 256];
        }
        ++unit_starts;
        byte_starts += unit < 256;
    }
    scan.start_byte_count_ = byte_starts <= kMaxStartUnits ? byte_starts : -1;
    scan.start_unit_count_ = unit_starts <= kMaxStartUnits ? unit_starts : -1;
    const int start_count = std::min(unit_starts, kMaxStartUnits);
    for (int start = 0; start < start_count; ++start) {
        for (int lane = 0; lane < 16; ++lane) {
            scan.start_lanes_[0][start][lane] = static_cast<unsigned char>(starts[start]);
        }
        for (int lane = 0; lane < 8; ++lane) {
            auto unit = static_cast<std::uint16_t>(starts[start]);
            std::memcpy(reinterpret_cast<unsigned char*>(&scan.start_lanes_[1][start]) + 2 * lane, &unit, 2);
        }
        for (int lane = 0; lane < 4; ++lane) {
            std::uint32_t unit = starts[start];
            std::memcpy(reinterpret_cast<unsigned char*>(&scan.start_lanes_[2][start]) + 4 * lane, &unit, 4);
        }
    }
}

LiteralScan::Link LiteralScan::load(Link link, std::size_t entry) noexcept {
    Link next;
    std::memcpy(&next, reinterpret_cast<const unsigned char*>(link) + entry * sizeof(Link), sizeof next);
    return next;
}

std::uint32_t LiteralScan::number_of(Link link) const noexcept {
    return static_cast<std::uint32_t>(load(link, row_width_));
}

LiteralScan::Link LiteralScan::link_of(std::uint32_t state) const noexcept {
    return reinterpret_cast<Link>(rows_ + std::size_t{state} * row_stride_);
}

std::uint32_t LiteralScan::column_of(Py_UCS4 unit) const noexcept {
    if (unit < 256) {
        return byte_columns_[unit];
    }
    for (int wide = 0; wide < wide_count_; ++wide) {
        if (wide_units_[wide] == unit) {
            return wide_columns_[wide];
        }
    }
    return 0;
}

template <bool kByUnit>
std::size_t LiteralScan::wide_entry_of(Py_UCS4 unit) const noexcept {
    for (int wide = 0; wide < wide_count_; ++wide) {
        if (wide_units_[wide] == unit) {
            return kByUnit ? 256 + static_cast<std::size_t>(wide) : wide_columns_[wide];
        }
    }
    return kByUnit ? 256 + static_cast<std::size_t>(wide_count_) : 0;
}

// The entry of `unit` in a row.
template <bool kByUnit, typename Unit>
[[gnu::always_inline]] inline std::size_t LiteralScan::entry_of(Unit unit) const noexcept {
    if constexpr (sizeof(Unit) > 1) {
        if (unit >= 256) [[unlikely]] {
            return wide_entry_of<kByUnit>(unit);
        }
    }
    return kByUnit ? std::size_t{unit} : std::size_t{byte_columns_[unit]};
}

// The state a row's link leads to.
std::uint32_t LiteralScan::target_of(Link next) const noexcept {
    return next < area_ ? number_of(next) : slot_state_[(next - area_) / sizeof(Link)];
}

// The next state of a state beyond the rows: its child by the column, else
// its failure link's next state.  Failure links lead to shallower states,
// at the latest to a row state, whose row tells.
std::uint32_t LiteralScan::deep_step(std::uint32_t state, std::size_t entry,
                                     std::uint32_t column) const noexcept {
    while (state >= row_count_) {
        const std::uint32_t deep = state - row_count_;
        const std::uint32_t start = edge_start_[deep] & ~kEnds;
        if (start & kOneChild) {
            if (labels_[deep + 1] == column) {
                return state + 1;
            }
        } else {
            // The edges are in column order: a state with many children (every
            // digit after a shared prefix, say) is searched, not walked.
            const std::uint32_t* const end = edges_ + (edge_start_[deep + 1] & ~kEdgeStartFlags);
            const std::uint32_t* edge = std::lower_bound(edges_ + start, end, column << kTargetBits);
            if (edge != end && (*edge >> kTargetBits) == column) {
                return *edge & kTargetMask;
            }
        }
        state = failure_[deep];
    }
    return target_of(load(link_of(state), entry));
}

template <typename Unit, int kCount>
Py_ssize_t LiteralScan::next_start_among(const Unit* units, Py_ssize_t from,
                                         Py_ssize_t size) const noexcept {
    using Vector = typename UnitLanes<Unit>::Vector;
    constexpr Py_ssize_t kLanes = 16 / sizeof(Unit);
    constexpr int kWidth = sizeof(Unit) == 1 ? 0 : sizeof(Unit) == 2 ? 1 : 2;
    Vector starts[kCount];
    std::memcpy(starts, start_lanes_[kWidth], sizeof starts);
    // A bit per byte of the kLanes units from `at` (all in the string),
    // set where the unit is a start unit.
    auto start_bytes = [&](Py_ssize_t at) noexcept {
        Vector lanes;
        std::memcpy(&lanes, units + at, sizeof lanes);
        auto hits = lanes == starts[0];
        for (int start = 1; start < kCount; ++start) {
            hits |= lanes == starts[start];
        }
        return byte_mask(hits);
    };
    auto lane_of = [](unsigned mask) noexcept {
        return static_cast<Py_ssize_t>(std::countr_zero(mask)) / static_cast<Py_ssize_t>(sizeof(Unit));
    };
    for (; from + kLanes <= size; from += kLanes) {
        if (unsigned mask = start_bytes(from)) {
            return from + lane_of(mask);
        }
    }
    if (from == size) {
        return size;
    }
    if (size >= kLanes) {
        // The last kLanes units, those before `from` left out.
        Py_ssize_t last = size - kLanes;
        unsigned mask = start_bytes(last) >> ((from - last) * sizeof(Unit)) << ((from - last) * sizeof(Unit));
        return mask ? last + lane_of(mask) : size;
    }
    // A string shorter than a vector: the root's own row tells.
    for (; from < size; ++from) {
        if (load(root_, by_unit_ ? entry_of<true>(units[from]) : entry_of<false>(units[from])) != root_) {
            return from;
        }
    }
    return size;
}

template <typename Unit>
Py_ssize_t LiteralScan::next_start(const Unit* units, Py_ssize_t from, Py_ssize_t size) const noexcept {
    switch (sizeof(Unit) == 1 ? start_byte_count_ : start_unit_count_) {
        case 0:
            return size;
        case 1:
            return next_start_among<Unit, 1>(units, from, size);
        case 2:
            return next_start_among<Unit, 2>(units, from, size);
        case 3:
            return next_start_among<Unit, 3>(units, from, size);
        case 4:
            return next_start_among<Unit, 4>(units, from, size);
        default:
            return from;
    }
}

// One unit at a time from `link`, looking at what ends at each state
// reached through the trap area; true when the marker occurs.  Kept out of
// the runs' loop, which it would crowd.
template <bool kByUnit, typename Unit>
[[gnu::noinline]] bool LiteralScan::careful_steps(const Unit* units, Py_ssize_t count, Link& link,
                                                  std::uint32_t& deep,
                                                  std::uint32_t& best) const noexcept {
    if (deep != kNoLiteral) {
        return deep_steps<kByUnit>(units, count, link, deep, best);
    }
    // The link in a register, not behind the reference.
    Link at = link;
    for (Py_ssize_t index = 0; index < count; ++index) {
        Link next = load(at, entry_of<kByUnit>(units[index]));
        if (next < area_) [[likely]] {
            at = next;
            continue;
        }
        if (settle(slot_state_[(next - area_) / sizeof(Link)], at, deep, best)) {
            return true;
        }
        if (deep != kNoLiteral) {
            link = at;
            return deep_steps<kByUnit>(units + index + 1, count - index - 1, link, deep, best);
        }
    }
    link = at;
    return false;
}

// careful_steps from the state `deep` beyond the rows, until a step leads
// back to a row state.
template <bool kByUnit, typename Unit>
[[gnu::noinline]] bool LiteralScan::deep_steps(const Unit* units, Py_ssize_t count, Link& link,
                                               std::uint32_t& deep,
                                               std::uint32_t& best) const noexcept {
    for (Py_ssize_t index = 0; index < count; ++index) {
        // Along a chain of states with one child each, where nothing ends,
        // comparing columns only.
        const std::uint32_t at = deep - row_count_;
        const Py_ssize_t chain = std::min<Py_ssize_t>(chains_[at], count - index);
        Py_ssize_t matched = 0;
        while (matched < chain && labels_[at + 1 + matched] == column_of(units[index + matched])) {
            ++matched;
        }
        deep += static_cast<std::uint32_t>(matched);
        index += matched;
        if (index == count) {
            return false;
        }
        std::uint32_t state = deep_step(deep, entry_of<kByUnit>(units[index]), column_of(units[index]));
        if (settle(state, link, deep, best)) {
            return true;
        }
        if (deep == kNoLiteral) {
            return careful_steps<kByUnit>(units + index + 1, count - index - 1, link, deep, best);
        }
    }
    return false;
}

// Takes in `state`, reached through the trap area: true when the marker
// ends there; else the literal it may end, and `link` (or `deep`, for a
// state beyond the rows) moved to it.
[[gnu::always_inline]] inline bool LiteralScan::settle(std::uint32_t state, Link& link,
                                                       std::uint32_t& deep,
                                                       std::uint32_t& best) const noexcept {
    if (state < row_count_) {
        if (marked_[state]) {
            return true;
        }
        best = std::min(best, first_[state]);
        link = link_of(state);
        deep = kNoLiteral;
        return false;
    }
    deep = state;
    if (edge_start_[state - row_count_] & kEnds) {
        const DeepEnding* ending = std::lower_bound(
            deep_endings_, deep_endings_ + deep_ending_count_, state,
            [](const DeepEnding& entry, std::uint32_t number) { return entry.state < number; });
        if (ending->first == kMarkerEnds) {
            return true;
        }
        best = std::min(best, ending->first);
    }
    return false;
}

// kRun units from `link`, reading only the rows: a run that met a state
// where something ends, or one beyond the rows, ends in the trap area.
// True, with `link` moved on, when it did not.
template <bool kByUnit, Py_ssize_t kRun, typename Unit>
[[gnu::always_inline]] inline bool LiteralScan::quiet_run(const Unit* run, Link& link) const noexcept {
    Link next = link;
    for (Py_ssize_t offset = 0; offset < kRun; ++offset) {
        next = load(next, entry_of<kByUnit>(run[offset]));
    }
    if (next < area_) {
        link = next;
        return true;
    }
    return false;
}

// The cases of a tail of fewer than sixteen units, the longest first: each
// falls through to the next, so a tail of n units runs the last n steps.
#define FRAME_TAIL_STEPS(STEP)                                                    \
    STEP(15) STEP(14) STEP(13) STEP(12) STEP(11) STEP(10) STEP(9) STEP(8) STEP(7) \
    STEP(6) STEP(5) STEP(4) STEP(3) STEP(2) STEP(1)

// The fewer than sixteen units from `run` as a quiet run (see quiet_run),
// each step a read at a fixed distance from the run's end.
template <bool kByUnit, typename Unit>
[[gnu::always_inline]] inline bool LiteralScan::quiet_tail(const Unit* run, Py_ssize_t count,
                                                           Link& link) const noexcept {
    const Unit* const end = run + count;
    Link next = link;
    switch (count) {
#define FRAME_SCAN_STEP(left) \
    case left:                \
        next = load(next, entry_of<kByUnit>(end[-(left)])); \
        [[fallthrough]];
        FRAME_TAIL_STEPS(FRAME_SCAN_STEP)
#undef FRAME_SCAN_STEP
        default:
            break;
    }
    if (next < area_) {
        link = next;
        return true;
    }
    return false;
}

// careful_steps for the fewer than sixteen last units: while among the
// rows, the steps read at fixed distances from the end, as in quiet_tail,
// each looking for the trap area.
template <bool kByUnit, typename Unit>
[[gnu::noinline]] bool LiteralScan::careful_tail(const Unit* run, Py_ssize_t count, Link& link,
                                                 std::uint32_t& deep,
                                                 std::uint32_t& best) const noexcept {
    if (deep != kNoLiteral) {
        return careful_steps<kByUnit>(run, count, link, deep, best);
    }
    const Unit* const end = run + count;
    Link at = link;
    Link next = at;
    Py_ssize_t left = count;
    switch (count) {
#define FRAME_SCAN_STEP(steps_left)                                  \
    case steps_left:                                                 \
        next = load(at, entry_of<kByUnit>(end[-(steps_left)]));      \
        if (next >= area_) [[unlikely]] {                            \
            left = steps_left;                                       \
            break;                                                   \
        }                                                            \
        at = next;                                                   \
        [[fallthrough]];
        FRAME_TAIL_STEPS(FRAME_SCAN_STEP)
#undef FRAME_SCAN_STEP
#undef FRAME_TAIL_STEPS
        default:
            link = at;
            return false;
    }
    // The step `left` units before the end entered the trap area.
    if (settle(slot_state_[(next - area_) / sizeof(Link)], at, deep, best)) {
        return true;
    }
    link = at;
    return left > 1 && careful_steps<kByUnit>(end - (left - 1), left - 1, link, deep, best);
}

// Sixteen units at a time in quiet runs, then the last few as one run; a
// run that was not quiet is read again a unit at a time.
template <bool kByUnit, typename Unit>
LiteralScan::Found LiteralScan::scan_rows(const Unit* units, Py_ssize_t size) const noexcept {
    constexpr Py_ssize_t kRun = 16;
    // After a start search that found a start unit within a run, the root
    // is left to the runs for a while: a string dense with start units pays
    // for few searches.
    constexpr Py_ssize_t kSearchPause = 4 * kRun;
    if (marked_[0]) {  // an empty marker
        return {true, kNone};
    }
    std::uint32_t best = first_[0];  // the empty literal's index, if one is
    std::uint32_t deep = kNoLiteral;
    Link link = root_;
    Py_ssize_t index = 0;
    Py_ssize_t search_from = 0;
    while (true) {
        if (link == root_ && deep == kNoLiteral && index >= search_from) {
            Py_ssize_t from = index;
            index = next_start(units, index, size);
            if (index - from < kRun) {
                search_from = index + kSearchPause;
            }
        }
        if (index + kRun > size) {
            break;
        }
        if (deep != kNoLiteral || !quiet_run<kByUnit, kRun>(units + index, link)) {
            if (careful_steps<kByUnit>(units + index, kRun, link, deep, best)) {
                return {true, kNone};
            }
        }
        index += kRun;
    }
    if (index < size && (deep != kNoLiteral || !quiet_tail<kByUnit>(units + index, size - index, link)) &&
        careful_tail<kByUnit>(units + index, size - index, link, deep, best)) {
        return {true, kNone};
    }
    return {false, best == kNoLiteral ? kNone : static_cast<int>(best)};
}

template <typename Unit>
LiteralScan::Found LiteralScan::scan_units(const Unit* units, Py_ssize_t size) const noexcept {
    return by_unit_ ? scan_rows<true>(units, size) : scan_rows<false>(units, size);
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
