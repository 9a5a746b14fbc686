// Argument binding shared by the argument entries of module functions, and
// the lookup of module-level names from their bodies.
#pragma once

#include <Python.h>

#include "module_frame/module_frame.hpp"

namespace frame {

// The hash that a table string has held since import (the exec step hashes
// every entry), handed to the dictionary so that no lookup hashes again.
inline Py_hash_t stored_hash(PyObject* name) noexcept {
    return reinterpret_cast<PyASCIIObject*>(name)->hash;
}

// A parameter list: pointers to the record's interned-string slots, ended by
// a null entry.  The slots are filled at import, after the list is made.
using ParameterNames = PyObject** const*;

// Binds the keyword arguments from `first` on, with every rule of the keyword
// matcher; the out-of-line part of parse_keyword_arguments.
int bind_remaining_keywords(PyObject* kwnames, PyObject* const* kwvalues,
                            ParameterNames parameter_names, PyObject** bound,
                            Py_ssize_t npositional, Py_ssize_t first, Py_ssize_t nkeywords,
                            const char* function_name) noexcept;

// Binds keyword arguments into `bound` (one slot per parameter; slots below
// `npositional` are already filled).  Each bound value is a new reference.
// 0, or -1 with a TypeError (or a comparison's error) set.  Names that are
// the interned parameter names themselves, the usual case, bind here; the
// first other name hands the rest to bind_remaining_keywords.
inline int parse_keyword_arguments(PyObject* kwnames, PyObject* const* kwvalues,
                                   ParameterNames parameter_names, PyObject** bound,
                                   Py_ssize_t npositional, Py_ssize_t nkeywords,
                                   const char* function_name) noexcept {
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = npositional;
        while (parameter_names[index] && *parameter_names[index] != keyword) {
            ++index;
        }
        if (!parameter_names[index] || bound[index]) {
            return bind_remaining_keywords(kwnames, kwvalues, parameter_names, bound, npositional,
                                           k, nkeywords, function_name);
        }
        bound[index] = Py_NewRef(kwvalues[k]);
    }
    return 0;
}

// Sets the TypeError for a wrong number of positional arguments.
void report_positional_count(const char* function_name, bool exact, Py_ssize_t minimum,
                             Py_ssize_t maximum, Py_ssize_t given) noexcept;

// The part of lookup_module_global after a miss in the module namespace.
PyObject* lookup_builtin_global(const ModuleState& state, PyObject* name) noexcept;

// Returns a new reference to the module-level name (an interned table
// string), falling back to the built-ins when the namespace lacks it; null
// with NameError if neither has it, or with the error of a lookup that
// raised.  The namespace is read with the hash the name has stored since import.
inline PyObject* lookup_module_global(const ModuleState& state, PyObject* name) noexcept {
    PyObject* value = _PyDict_GetItem_KnownHash(state.module_namespace, name, stored_hash(name));
    if (value) {
        return Py_NewRef(value);
    }
    if (PyErr_Occurred()) {
        return nullptr;  // a key's comparison raised: not the same as absence
    }
    return lookup_builtin_global(state, name);
}

}  // namespace frame
