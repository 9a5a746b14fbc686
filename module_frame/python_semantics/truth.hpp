// `if value:` as the interpreter decides it.
#pragma once

#include <Python.h>

namespace frame {

// What a test gave: false, true, or an exception (pending).
enum class Truth : unsigned char { kFalse, kTrue, kRaised };

// The host's 1, 0 or -1 as a Truth.
constexpr Truth truth_of(int host) noexcept {
    return host > 0 ? Truth::kTrue : host == 0 ? Truth::kFalse : Truth::kRaised;
}

// `if value:`: 1, 0, or -1 with an error set.  An exact str (its truth is
// its length; the type cannot be changed), None, False and True answer
// without a call; anything else asks the host.
inline int truth_test(PyObject* value) noexcept {
    if (PyUnicode_CheckExact(value)) {
        return PyUnicode_GET_LENGTH(value) != 0;
    }
    if (value == Py_None || value == Py_False) {
        return 0;
    }
    if (value == Py_True) {
        return 1;
    }
    return PyObject_IsTrue(value);
}

// `if value:` as a Truth.
inline Truth truth(PyObject* value) noexcept {
    return truth_of(truth_test(value));
}

}  // namespace frame
