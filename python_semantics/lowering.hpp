// str.lower as a module body calls it.
#pragma once

#include <Python.h>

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

}  // namespace frame
