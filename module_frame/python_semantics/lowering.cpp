/*
 * Probes the running interpreter's str.lower and records in shared flags which shortcuts the
 * header's inline functions may take. One function captures the C function behind the method; the
 * other lowers sample strings through call_lower and compares the results. Capturing first makes
 * the samples run the same direct call that later callers get. Failures clear the Python error and
 * leave the slower general path in use.
 */
#include "module_frame/python_semantics/lowering.hpp"

#include "module_frame/owned_ref.hpp"

namespace frame {

void find_exact_str_lower(PyObject* lower) noexcept {
    PyObject* descriptor = PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), lower);
    if (!descriptor) {
        PyErr_Clear();
        return;
    }
    if (Py_IS_TYPE(descriptor, &PyMethodDescr_Type)) {
        PyMethodDef* method = reinterpret_cast<PyMethodDescrObject*>(descriptor)->d_method;
        // call_lower passes null as the second argument, which fits only the METH_NOARGS
        // convention.
        if (method->ml_flags == METH_NOARGS) {
            exact_str_lower = method->ml_meth;
        }
    }
    Py_DECREF(descriptor);
}

namespace {

// Whether the Kelvin sign lowers to "k" and U+0130 to "i" and a combining dot.
bool check_wide_lowering(PyObject* const* lower_slot) noexcept {
    const Py_UCS4 characters[] = {kKelvinSign, 0x0130};
    OwnedRef text = OwnedRef::steal(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, characters, 2));
    OwnedRef lowered = OwnedRef::steal(text ? call_lower(text.get(), lower_slot) : nullptr);
    if (!lowered || !PyUnicode_CheckExact(lowered.get())) {
        PyErr_Clear();
        return false;
    }
    const Py_UCS4 expected[] = {'k', 'i', 0x0307};
    // Two characters must become three; checking this first keeps the reads below in bounds.
    if (PyUnicode_GET_LENGTH(lowered.get()) != 3) {
        return false;
    }
    for (Py_ssize_t index = 0; index < 3; ++index) {
        if (PyUnicode_READ_CHAR(lowered.get(), index) != expected[index]) {
            return false;
        }
    }
    return true;
}

}  // namespace

void check_lowering(PyObject* const* lower_slot) noexcept {
    constexpr Py_ssize_t kLatin1Count = 256;
    // A maximum character of 255 gives the 1-byte kind, so the bytes can be written directly.
    OwnedRef characters = OwnedRef::steal(PyUnicode_New(kLatin1Count, kLatin1Count - 1));
    if (!characters) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t code = 0; code < kLatin1Count; ++code) {
        PyUnicode_1BYTE_DATA(characters.get())[code] = static_cast<Py_UCS1>(code);
    }
    OwnedRef lowered = OwnedRef::steal(call_lower(characters.get(), lower_slot));
    if (!lowered) {
        PyErr_Clear();
        return;
    }
    if (!PyUnicode_CheckExact(lowered.get()) || PyUnicode_GET_LENGTH(lowered.get()) != kLatin1Count) {
        return;
    }
    int kind = PyUnicode_KIND(lowered.get());
    const void* data = PyUnicode_DATA(lowered.get());
    for (Py_UCS4 code = 0; code < kLatin1Count; ++code) {
        Py_UCS4 found = PyUnicode_READ(kind, data, code);
        // For example, 0x41 must give 0x61, while 0xC0 may give 0xE0 but nothing below 0x80.
        if (code < 0x80 ? found != ascii_lower(code) : found < 0x80) {
            return;
        }
    }
    latin1_lowering_is_bytewise = true;
    wide_lowering_is_known = check_wide_lowering(lower_slot);
}

}  // namespace frame
