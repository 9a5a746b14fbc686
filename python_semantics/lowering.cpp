/*
 * Takes the C function out of str's own method descriptor for call_lower; a failed or unexpected
 * lookup sets nothing and leaves no error.
 */
#include "python_semantics/lowering.hpp"

namespace frame {

void find_exact_str_lower(PyObject* lower) noexcept {
    PyObject* descriptor = PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), lower);
    if (!descriptor) {
        PyErr_Clear();
        return;
    }
    if (Py_IS_TYPE(descriptor, &PyMethodDescr_Type)) {
        PyMethodDef* method = reinterpret_cast<PyMethodDescrObject*>(descriptor)->d_method;
        // Exact equality matters: call_lower passes only the object and a null argument.
        if (method->ml_flags == METH_NOARGS) {
            exact_str_lower = method->ml_meth;
        }
    }
    Py_DECREF(descriptor);
}

}  // namespace frame
