// The interned-string table: a module lists its strings once, and the exec
// step creates each of them into the module record's slot of its position.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace frame {

inline constexpr std::uint32_t kTextEntry = 0x20;
inline constexpr std::uint32_t kInternedEntry = 0x40;

struct StringEntry {
    const char* text;            // NUL-terminated UTF-8; null ends the table
    std::uint16_t size;          // length of the text plus one
    std::uint32_t flags;
};

template <std::size_t N>
consteval StringEntry identifier_entry(const char (&text)[N]) {
    static_assert(N <= 0xFFFF, "string constant too long for the table");
    return {text, static_cast<std::uint16_t>(N), kTextEntry | kInternedEntry};
}

template <std::size_t N>
consteval StringEntry text_entry(const char (&text)[N]) {
    static_assert(N <= 0xFFFF, "string constant too long for the table");
    return {text, static_cast<std::uint16_t>(N), kTextEntry};
}

// A module lists its strings once, as X(key, "text") rows of two macros
// (identifiers, texts); these expand that list into the enum and the table.
#define FRAME_STRING_KEY(key, text) key,
#define FRAME_IDENTIFIER_ENTRY(key, text) ::frame::identifier_entry(text),
#define FRAME_TEXT_ENTRY(key, text) ::frame::text_entry(text),

// A table of strings and the slots they are created into.
struct StringTable {
    const StringEntry* entries;
    PyObject** slots;
};

// Two table strings, as the key and value of a dict item.
struct StringPair {
    int key;
    int value;
};

// Creates every table entry into `slots` and hashes it once, so later lookups
// can hand the stored hash to the dictionary.  A re-run after a failed import
// replaces, and releases, what an earlier run left.  0, or -1 with an error set.
int create_strings(PyObject** slots, const StringEntry* table) noexcept;

// The hash that a table string has held since create_strings, handed to the
// dictionary so that no lookup hashes again.
inline Py_hash_t stored_hash(PyObject* name) noexcept {
    return reinterpret_cast<PyASCIIObject*>(name)->hash;
}

}  // namespace frame
