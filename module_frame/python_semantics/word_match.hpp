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
    std::size_t length = 0;

    friend constexpr bool operator==(const PackedText&, const PackedText&) = default;
};

consteval PackedText packed(const char* text, std::size_t length) {
    PackedText result{0, 0, length};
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

// The ASCII string `value` lowered and packed, as its lowered copy would
// read (see latin1_lowering_is_bytewise); its length is at most sixteen.
inline PackedText lowered_packed(PyObject* value) noexcept {
    PackedText result;
    result.length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
    const Py_UCS1* characters = PyUnicode_1BYTE_DATA(value);
    for (std::size_t index = 0; index < result.length; ++index) {
        std::uint64_t byte = ascii_lower(characters[index]);
        if (index < 8) {
            result.low |= byte << (8 * index);
        } else {
            result.high |= byte << (8 * (index - 8));
        }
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
    consteval LoweredWordTest(const WordGroups<kGroups, kMaxWords>& groups, const StringEntry* table)
        : groups_(groups), table_(table) {
        for (std::size_t group = 0; group < kGroups; ++group) {
            for (int index = 0; index < groups.groups[group].count; ++index) {
                const StringEntry& word = table[groups.groups[group].words[index]];
                packed_[group][index] = packed(word.text, word.size - 1u);
                longest_ = word.size - 1u > longest_ ? word.size - 1u : longest_;
            }
        }
    }

    WordMatch match(PyObject* value, PyObject* const* strings, PyObject* const* lower_slot) const noexcept {
        if (latin1_lowering_is_bytewise && PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
            // A lowered copy longer than every word is none of them.
            if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)) > longest_) {
                return WordMatch::none();
            }
            const PackedText lowered = lowered_packed(value);
            for (std::size_t group = 0; group < kGroups; ++group) {
                for (int index = 0; index < groups_.groups[group].count; ++index) {
                    if (packed_[group][index] == lowered) {
                        return WordMatch::of(static_cast<int>(group));
                    }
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

    WordGroups<kGroups, kMaxWords> groups_;
    const StringEntry* table_;
    PackedText packed_[kGroups][kMaxWords] = {};
    std::size_t longest_ = 0;
};

}  // namespace frame
