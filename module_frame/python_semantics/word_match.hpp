// `value in ("word", ...)` for a tuple of literal words, compared as the
// interpreter compares them: identity first, then ==.  The words are texts
// of the calling module's string table.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstddef>
#include <cstring>

#include "module_frame/string_table.hpp"
#include "module_frame/python_semantics/truth.hpp"

namespace frame {

// The words of one test: keys of the module's string table, in comparison order.
struct Words {
    static constexpr int kMaxCount = 4;
    int keys[kMaxCount];
    int count;
};

// A module's record of one test, which holds its words as `words`.
template <class Group>
concept HoldsWords = requires(const Group& group) {
    { group.words } -> std::convertible_to<const Words&>;
};

template <HoldsWords Group, std::size_t kGroupCount>
consteval bool words_are_ascii(const Group (&groups)[kGroupCount], const StringEntry* table) {
    for (const Group& group : groups) {
        for (int index = 0; index < group.words.count; ++index) {
            for (const char* c = table[group.words.keys[index]].text; *c; ++c) {
                if (static_cast<unsigned char>(*c) >= 0x80) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The length of the longest word of all the groups.
template <HoldsWords Group, std::size_t kGroupCount>
consteval std::size_t longest_word(const Group (&groups)[kGroupCount], const StringEntry* table) {
    std::size_t longest = 0;
    for (const Group& group : groups) {
        for (int index = 0; index < group.words.count; ++index) {
            std::size_t length = table[group.words.keys[index]].size - 1u;
            longest = length > longest ? length : longest;
        }
    }
    return longest;
}

// Whether the ASCII characters given are one of the words.
inline bool is_word_of(const Py_UCS1* characters, std::size_t length, const Words& words,
                       const StringEntry* table) noexcept {
    for (int index = 0; index < words.count; ++index) {
        const StringEntry& word = table[words.keys[index]];
        if (word.size - 1u == length && std::memcmp(characters, word.text, length) == 0) {
            return true;
        }
    }
    return false;
}

// `value in words` for ASCII words (words_are_ascii), whose objects are the
// module's `strings`: 1 at the first word that `value` equals, 0 if none, -1
// with an error.  An exact str is equal when its characters are the word's
// (identity included); anything else is identical to the word or goes
// through the host's == and the truth of its result.
inline int equals_any(PyObject* value, const Words& words, const StringEntry* table,
                      PyObject* const* strings) noexcept {
    if (PyUnicode_CheckExact(value)) {
        // Only an ASCII string can have the characters of an ASCII word; it
        // is compared with the words' texts in the table.
        return PyUnicode_IS_ASCII(value) &&
               is_word_of(PyUnicode_1BYTE_DATA(value),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)), words, table);
    }
    for (int index = 0; index < words.count; ++index) {
        PyObject* word = strings[words.keys[index]];
        if (value == word) {
            return 1;
        }
        PyObject* outcome = PyObject_RichCompare(value, word, Py_EQ);
        if (!outcome) {
            return -1;
        }
        int equal = truth_test(outcome);
        Py_DECREF(outcome);
        if (equal != 0) {
            return equal;
        }
    }
    return 0;
}

}  // namespace frame
