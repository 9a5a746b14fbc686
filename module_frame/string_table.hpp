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

// A string constant of the module's listing, made as the compiler makes it:
// interned when it is made of ASCII letters, digits and underscores only.
template <std::size_t N>
consteval StringEntry constant_entry(const char (&text)[N]) {
    for (std::size_t index = 0; index + 1 < N; ++index) {
        char c = text[index];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_')) {
            return text_entry(text);
        }
    }
    return identifier_entry(text);
}

// The first entry of `table` made like entry `key`, with the same text: the
// one object that equal constants of a listing's code share.
consteval int first_entry_like(const StringEntry* table, int key) {
    const StringEntry& wanted = table[key];
    for (int index = 0;; ++index) {
        const StringEntry& entry = table[index];
        bool same = entry.flags == wanted.flags && entry.size == wanted.size;
        for (std::size_t at = 0; same && at < entry.size; ++at) {
            same = entry.text[at] == wanted.text[at];
        }
        if (same) {
            return index;
        }
    }
}

// A module lists its strings once, as X(key, "text") rows of two macros
// (identifiers, texts); these expand that list into the enum and the table.
#define FRAME_STRING_KEY(key, text) key,
#define FRAME_IDENTIFIER_ENTRY(key, text) ::frame::identifier_entry(text),
#define FRAME_TEXT_ENTRY(key, text) ::frame::text_entry(text),

// A dict written in the listing comes as ITEMS(table, index, key, value)
// rows (the generated LISTING_ITEMS_*): a string key for each key and value,
// their table entries, and each item as the pair of the first entries with
// the same texts in the module's kStringTable (equal texts are one object,
// as the listing's constants are).
#define FRAME_ITEM_KEYS(table, index, key, value) table##_key_##index, table##_value_##index,
#define FRAME_ITEM_ENTRIES(table, index, key, value) \
    ::frame::constant_entry(key), ::frame::constant_entry(value),
#define FRAME_ITEM_PAIR(table, index, key, value)                   \
    {::frame::first_entry_like(kStringTable, table##_key_##index),  \
     ::frame::first_entry_like(kStringTable, table##_value_##index)},

// A list of SLOT(slot, string key) rows: the slot's enumerator, and the
// slot of the key's string in the module's string_objects.
#define FRAME_SLOT_ENUMERATOR(slot, key) slot,
#define FRAME_SLOT_STRING(slot, key) &string_objects[key],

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
// replaces, and releases, what an earlier run left.  False with an error set.
bool create_strings(PyObject** slots, const StringEntry* table) noexcept;

// The hash that a table string has held since create_strings, handed to the
// dictionary so that no lookup hashes again.
inline Py_hash_t stored_hash(PyObject* name) noexcept {
    return reinterpret_cast<PyASCIIObject*>(name)->hash;
}

}  // namespace frame
