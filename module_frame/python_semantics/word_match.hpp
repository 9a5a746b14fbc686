// `value = value.lower()` followed by `if value in ("word", ...)` for a few
// groups of literal words, compared as the interpreter compares them:
// identity first, then ==.  The words are texts of the calling module's
// string table, which gives their number and sizes.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module_frame/owned_ref.hpp"
#include "module_frame/string_table.hpp"
#include "module_frame/python_semantics/lowering.hpp"
#include "module_frame/python_semantics/truth.hpp"

namespace frame {

// One test: its words (keys of the module's string table, in comparison
// order) and the line that reports a failure of the comparison.
template <std::size_t kMaxWords>
struct WordGroup {
    int words[kMaxWords];
    int count;
    int compare_line;
};

// The groups of a chain of tests, in test order, and the line of the
// lowering before them.  A word is ASCII and at most kMaxLength long.
template <std::size_t kGroups, std::size_t kMaxWords>
struct WordGroups {
    static constexpr std::size_t kMaxLength = 16;
    WordGroup<kMaxWords> groups[kGroups];
    int lower_line;

    consteval bool words_fit(const StringEntry* table) const {
        for (const auto& group : groups) {
            for (int index = 0; index < group.count; ++index) {
                const StringEntry& word = table[group.words[index]];
                if (word.size - 1u > kMaxLength) {
                    return false;
                }
                for (const char* c = word.text; *c; ++c) {
                    if (static_cast<unsigned char>(*c) >= 0x80) {
                        return false;
                    }
                }
            }
        }
        return true;
    }
};

// Which group the lowered value is a word of.
struct WordMatch {
    enum class Kind : unsigned char { kNone, kGroup, kFailed };
    Kind kind;
    int group;        // kGroup
    int failed_line;  // kFailed, with the exception pending

    static constexpr WordMatch none() noexcept { return {Kind::kNone, 0, 0}; }
    static constexpr WordMatch of(int group) noexcept { return {Kind::kGroup, group, 0}; }
    static constexpr WordMatch failure(int line) noexcept { return {Kind::kFailed, 0, line}; }
};

// Up to sixteen characters as two words, byte i of the text in byte i.
struct PackedText {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

consteval PackedText packed(const char* text, std::size_t length) {
    PackedText result;
    for (std::size_t index = 0; index < length; ++index) {
        std::uint64_t byte = static_cast<unsigned char>(text[index]);
        if (index < 8) {
            result.low |= byte << (8 * index);
        } else {
            result.high |= byte << (8 * (index - 8));
        }
    }
    return result;
}

// The bytes of an ASCII word with the capitals lowered: 0x20 is added to
// every byte from 'A' to 'Z', eight at a time.
constexpr std::uint64_t ascii_lowered(std::uint64_t bytes) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    const std::uint64_t above_z = bytes + (0x80 - 'Z' - 1) * kOnes;  // high bit: beyond 'Z'
    const std::uint64_t from_a = bytes + (0x80 - 'A') * kOnes;       // high bit: 'A' or beyond
    return bytes | (((from_a & ~above_z) & (0x80 * kOnes)) >> 2);
}

// The `length` (at most eight) bytes from `data` in a word, low byte first,
// zero above: two loads that overlap, each within the bytes (so no read
// strays past the string's data, and no call to memcpy).
inline std::uint64_t packed_bytes(const unsigned char* data, std::size_t length) noexcept {
    if (length >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, data, 4);
        std::memcpy(&last, data + length - 4, 4);
        return first | (std::uint64_t{last} << (8 * (length - 4)));
    }
    if (length == 0) {
        return 0;
    }
    return data[0] | (std::uint64_t{data[length / 2]} << (8 * (length / 2))) |
           (std::uint64_t{data[length - 1]} << (8 * (length - 1)));
}

// The ASCII string `value` of `length` characters (at most sixteen) lowered
// and packed, as its lowered copy would read (see latin1_lowering_is_bytewise).
inline PackedText lowered_packed(PyObject* value, std::size_t length) noexcept {
    const unsigned char* data = PyUnicode_1BYTE_DATA(value);
    PackedText result;
    if (length <= 8) {
        result.low = ascii_lowered(packed_bytes(data, length));
    } else {
        std::memcpy(&result.low, data, 8);
        result.low = ascii_lowered(result.low);
        result.high = ascii_lowered(packed_bytes(data + 8, length - 8));
    }
    return result;
}

// `value in words` for an object that is not an exact str: identity, then
// the host's == and the truth of its result.  1, 0, or -1 with an error.
template <std::size_t kMaxWords>
int equals_any(PyObject* value, const WordGroup<kMaxWords>& group,
               PyObject* const* strings) noexcept {
    for (int index = 0; index < group.count; ++index) {
        PyObject* word = strings[group.words[index]];
        if (value == word) {
            return 1;
        }
        OwnedRef outcome = OwnedRef::steal(PyObject_RichCompare(value, word, Py_EQ));
        if (!outcome) {
            return -1;
        }
        int equal = truth_test(outcome.get());
        if (equal != 0) {
            return equal;
        }
    }
    return 0;
}

// Whether an exact str's characters are one of the group's words.
template <std::size_t kMaxWords>
bool is_word_of(PyObject* value, const WordGroup<kMaxWords>& group, const StringEntry* table) noexcept {
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
    for (int index = 0; index < group.count; ++index) {
        const StringEntry& word = table[group.words[index]];
        if (word.size - 1u == length && std::memcmp(PyUnicode_DATA(value), word.text, length) == 0) {
            return true;
        }
    }
    return false;
}

// `value = value.lower()`, then the tests of the groups in order: the first
// group whose word the lowered value equals, none, or the failure of the
// lowering (lower_line) or of a group's comparison (its compare_line).
// An exact ASCII str is lowered in place, bytewise, and compared with the
// packed words; anything else is lowered through lower_slot as call_lower
// does and compared as the interpreter would.
template <std::size_t kGroups, std::size_t kMaxWords>
class LoweredWordTest {
public:
    static constexpr std::size_t kMaxLength = WordGroups<kGroups, kMaxWords>::kMaxLength;

    consteval LoweredWordTest(const WordGroups<kGroups, kMaxWords>& groups, const StringEntry* table)
        : groups_(groups), table_(table) {
        for (std::size_t group = 0; group < kGroups; ++group) {
            for (int index = 0; index < groups.groups[group].count; ++index) {
                const StringEntry& word = table[groups.groups[group].words[index]];
                const std::size_t length = word.size - 1u;
                Candidates& same_length = by_length_[length];
                same_length.words[same_length.count] = packed(word.text, length);
                same_length.keys[same_length.count] = groups.groups[group].words[index];
                same_length.groups[same_length.count] = static_cast<int>(group);
                ++same_length.count;
            }
        }
    }

    WordMatch match(PyObject* value, PyObject* const* strings, PyObject* const* lower_slot) const noexcept {
        if (latin1_lowering_is_bytewise && PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
            // Compared as the lowered copy would be, with the words of its
            // length, in test order: a longer one is none of them.
            const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
            if (length > kMaxLength || by_length_[length].count == 0) {
                return WordMatch::none();
            }
            const Candidates& same_length = by_length_[length];
            // A word itself (the caller's literal is the interned word) is
            // its own lowered copy.
            for (int index = 0; index < same_length.count; ++index) {
                if (value == strings[same_length.keys[index]]) {
                    return WordMatch::of(same_length.groups[index]);
                }
            }
            const PackedText lowered = lowered_packed(value, length);
            for (int index = 0; index < same_length.count; ++index) {
                if (same_length.words[index].low == lowered.low &&
                    same_length.words[index].high == lowered.high) {
                    return WordMatch::of(same_length.groups[index]);
                }
            }
            return WordMatch::none();
        }
        return match_lowered(value, strings, lower_slot);
    }

private:
    [[gnu::noinline]] WordMatch match_lowered(PyObject* value, PyObject* const* strings,
                                              PyObject* const* lower_slot) const noexcept {
        OwnedRef lowered = OwnedRef::steal(call_lower(value, lower_slot));
        if (!lowered) {
            return WordMatch::failure(groups_.lower_line);
        }
        for (std::size_t group = 0; group < kGroups; ++group) {
            const WordGroup<kMaxWords>& words = groups_.groups[group];
            int equal = PyUnicode_CheckExact(lowered.get())
                            ? PyUnicode_IS_ASCII(lowered.get()) && is_word_of(lowered.get(), words, table_)
                            : equals_any(lowered.get(), words, strings);
            if (equal < 0) {
                return WordMatch::failure(words.compare_line);
            }
            if (equal) {
                return WordMatch::of(static_cast<int>(group));
            }
        }
        return WordMatch::none();
    }

    // The words of one length, in test order, and the group of each.
    struct Candidates {
        PackedText words[kGroups * kMaxWords] = {};
        int keys[kGroups * kMaxWords] = {};  // each word's string
        int groups[kGroups * kMaxWords] = {};
        int count = 0;
    };

    WordGroups<kGroups, kMaxWords> groups_;
    const StringEntry* table_;
    Candidates by_length_[kMaxLength + 1] = {};
};

}  // namespace frame
