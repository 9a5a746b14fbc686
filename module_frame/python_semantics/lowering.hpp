// str.lower as a module body calls it, and `needle in value.lower()` read
// from the value's own bytes where the host's case tables make that exact.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module_frame/owned_ref.hpp"
#include "module_frame/string_table.hpp"
#include "module_frame/python_semantics/literal_scan.hpp"
#include "module_frame/python_semantics/truth.hpp"

namespace frame {

// The C function behind str.lower, taken from the type at import.  The str
// type is immutable, so for an exact str calling it directly runs what the
// method call would run, without looking the method up at every call.
inline PyCFunction exact_str_lower = nullptr;

// Finds exact_str_lower; `lower` is the interned name "lower".  Without it
// every call takes the general method call.
void find_exact_str_lower(PyObject* lower) noexcept;

// value.lower(): a new reference, or null with an error set.  The name is
// handed over as its slot and read only on the method-call path.
inline PyObject* call_lower(PyObject* value, PyObject* const* lower_slot) noexcept {
    if (exact_str_lower && PyUnicode_CheckExact(value)) {
        return exact_str_lower(value, nullptr);
    }
    return PyObject_CallMethodNoArgs(value, *lower_slot);
}

// Whether the host's str.lower maps each Latin-1 character to one character,
// an ASCII one to its ASCII lower case and no other into ASCII.  Then, for a
// str of the 1-byte kind, the ASCII characters of its lowered copy are its
// own ASCII-lowered bytes at the same positions, and a body may answer from
// those; wider strings can lower into ASCII (U+0130, U+212A) and are lowered.
// Checked once at import, so a host whose case tables differ is served by
// the method calls.
inline bool latin1_lowering_is_bytewise = false;

constexpr Py_UCS4 ascii_lower(Py_UCS4 character) noexcept {
    return character - 'A' < 26u ? character + ('a' - 'A') : character;
}

// The one character beyond Latin-1 that the host lowers to a lone ASCII
// letter.  Wider strings can also lower into ASCII through U+0130, which
// lowers to "i" and a combining dot; no other character lowers to or into
// an ASCII letter (tests/test_lowering_shortcuts.py holds that against each
// host's str.lower, code point by code point).
inline constexpr Py_UCS4 kKelvinSign = 0x212A;

// Whether the host lowers the Kelvin sign to "k" and U+0130 to "i" and a
// combining dot, so that, for a needle without "i", a wider string's
// lowered copy holds the needle exactly where its own units spell it, each
// unit being the needle's letter, its capital, or (for "k") the Kelvin sign.
inline bool wide_lowering_is_known = false;

// Sets latin1_lowering_is_bytewise and wide_lowering_is_known, lowering
// through `lower_slot` as call_lower does.  A failure (no memory) leaves
// them false and no error set: the import goes on without the shortcuts.
void check_lowering(PyObject* const* lower_slot) noexcept;

// Whether a table text is a needle that lowered_contains can look for in a
// string's own units: lower-case ASCII letters, without "i" (see
// wide_lowering_is_known).
consteval bool is_lower_case_letters(const StringEntry& entry) {
    for (const char* c = entry.text; *c; ++c) {
        if (*c < 'a' || *c > 'z' || *c == 'i') {
            return false;
        }
    }
    return true;
}

// Whether unit spells the needle's lower-case letter once lowered.
template <typename Unit>
constexpr bool lowers_to(Unit unit, char letter) noexcept {
    return unit == static_cast<Py_UCS4>(letter) || unit == static_cast<Py_UCS4>(letter - ('a' - 'A')) ||
           (letter == 'k' && unit == kKelvinSign);
}

// Sixteen bytes compared lane by lane, with the compiler's vector extension
// (SSE2 on x86-64, plain words elsewhere); a comparison sets a lane to all
// ones where it holds.
using ByteLanes = Py_UCS1 __attribute__((vector_size(16)));
using LaneMask = signed char __attribute__((vector_size(16)));
constexpr std::size_t kLaneCount = sizeof(ByteLanes);

// Whether the needle, of lower-case ASCII letters, occurs in lowered form at
// one of the sixteen starts from `at`, all of whose bytes are in the string.
// A byte with bit 5 set equals a lower-case letter exactly when the byte is
// that letter or its capital.
inline bool occurs_lowered_in_lanes(const Py_UCS1* at, const StringEntry& needle) noexcept {
    LaneMask matched = ~LaneMask{};
    for (std::size_t index = 0; index + 1 < needle.size; ++index) {
        ByteLanes bytes;
        std::memcpy(&bytes, at + index, sizeof bytes);
        matched &= (bytes | 0x20) == static_cast<Py_UCS1>(needle.text[index]);
    }
    std::uint64_t halves[2];
    std::memcpy(halves, &matched, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// `needle in value.lower()` for an exact str of the 1-byte kind and a needle
// of lower-case ASCII letters, read from the bytes (see
// latin1_lowering_is_bytewise), sixteen starts at a time; the last group
// ends at the last start, overlapping the one before it.
inline bool contains_lowered(PyObject* value, const StringEntry& needle) noexcept {
    const Py_UCS1* characters = PyUnicode_1BYTE_DATA(value);
    const std::size_t needle_length = needle.size - 1u;
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
    if (length < needle_length) {
        return false;
    }
    const std::size_t start_count = length - needle_length + 1;
    if (start_count >= kLaneCount) {
        const std::size_t last_group = start_count - kLaneCount;
        for (std::size_t start = 0; start < last_group; start += kLaneCount) {
            if (occurs_lowered_in_lanes(characters + start, needle)) {
                return true;
            }
        }
        return occurs_lowered_in_lanes(characters + last_group, needle);
    }
    for (std::size_t start = 0; start < start_count; ++start) {
        std::size_t index = 0;
        while (index < needle_length &&
               (characters[start + index] | 0x20) == static_cast<Py_UCS1>(needle.text[index])) {
            ++index;
        }
        if (index == needle_length) {
            return true;
        }
    }
    return false;
}

// How a needle (see is_lower_case_letters) is spelt in a string whose
// lowered copy holds it: each letter, its capital, and on a host whose
// wide lowering is known the Kelvin sign for "k".  For a scan of a string's
// own units (LiteralScan), valid only while latin1_lowering_is_bytewise.
inline MarkerSpelling spelling_of(const StringEntry& needle) noexcept {
    MarkerSpelling spelling;
    spelling.length = static_cast<int>(needle.size - 1u);
    for (int position = 0; position < spelling.length; ++position) {
        const char letter = needle.text[position];
        int& count = spelling.count[position];
        spelling.units[position][count++] = static_cast<Py_UCS4>(letter);
        spelling.units[position][count++] = static_cast<Py_UCS4>(letter - ('a' - 'A'));
        if (letter == 'k' && wide_lowering_is_known) {
            spelling.units[position][count++] = kKelvinSign;
        }
    }
    return spelling;
}

// `needle in value.lower()` for an exact str of the 2- or 4-byte kind (see
// wide_lowering_is_known), read from its units.
template <typename Unit>
bool contains_lowered_wide(const Unit* units, std::size_t length, const StringEntry& needle) noexcept {
    const std::size_t needle_length = needle.size - 1u;
    if (length < needle_length) {
        return false;
    }
    for (std::size_t start = 0; start + needle_length <= length; ++start) {
        std::size_t index = 0;
        while (index < needle_length && lowers_to(units[start + index], needle.text[index])) {
            ++index;
        }
        if (index == needle_length) {
            return true;
        }
    }
    return false;
}

// `needle in value.lower()`: the needle (a table entry of lower-case ASCII
// letters, see is_lower_case_letters, and its string object) looked for in
// an exact str's own units where the host's case tables make that exact,
// else in what lower() returns, with the host's containment test.
inline Truth lowered_contains(PyObject* value, const StringEntry& needle, PyObject* const* needle_slot,
                              PyObject* const* lower_slot) noexcept {
    if (PyUnicode_CheckExact(value) && latin1_lowering_is_bytewise) {
        switch (PyUnicode_KIND(value)) {
            case PyUnicode_1BYTE_KIND:
                return contains_lowered(value, needle) ? Truth::kTrue : Truth::kFalse;
            case PyUnicode_2BYTE_KIND:
                if (wide_lowering_is_known) {
                    return contains_lowered_wide(PyUnicode_2BYTE_DATA(value),
                                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)), needle)
                               ? Truth::kTrue
                               : Truth::kFalse;
                }
                break;
            default:
                if (wide_lowering_is_known) {
                    return contains_lowered_wide(PyUnicode_4BYTE_DATA(value),
                                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)), needle)
                               ? Truth::kTrue
                               : Truth::kFalse;
                }
                break;
        }
    }
    OwnedRef lowered = OwnedRef::steal(call_lower(value, lower_slot));
    if (!lowered) {
        return Truth::kRaised;
    }
    int contains = PyUnicode_CheckExact(lowered.get()) ? PyUnicode_Contains(lowered.get(), *needle_slot)
                                                       : PySequence_Contains(lowered.get(), *needle_slot);
    return truth_of(contains);
}

}  // namespace frame
