// Argument binding shared by the argument entries of module functions, and
// the lookup of module-level names from their bodies.
#pragma once

#include <Python.h>

#include "module_frame/module_frame.hpp"

namespace frame {

// A parameter list: pointers to the record's interned-string slots, ended by
// a null entry.  The slots are filled at import, after the list is made.
using ParameterNames = PyObject** const*;

// Binds keyword arguments into `bound` (one slot per parameter; slots below
// `npositional` are already filled).  Each bound value is a new reference.
// 0, or -1 with a TypeError (or a comparison's error) set.
int parse_keyword_arguments(PyObject* kwnames, PyObject* const* kwvalues,
                            ParameterNames parameter_names, PyObject** bound,
                            Py_ssize_t npositional, Py_ssize_t nkeywords,
                            const char* function_name) noexcept;

// Sets the TypeError for a wrong number of positional arguments.
void report_positional_count(const char* function_name, bool exact, Py_ssize_t minimum,
                             Py_ssize_t maximum, Py_ssize_t given) noexcept;

// Returns a new reference to the module-level name (an interned table
// string), falling back to the built-ins; null with NameError if neither has it.
PyObject* lookup_module_global(const ModuleState& state, PyObject* name) noexcept;

}  // namespace frame
