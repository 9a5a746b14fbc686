// Function objects: the callables through which callers reach module
// functions, with the attributes of an interpreted function.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module_frame/module_frame.hpp"

namespace frame {

// Binds the arguments and runs the body.  `args` holds `npositional`
// positional values followed by one value per name in `kwnames` (or null).
// Returns a new reference, or null with an error set and a traceback entry.
using ArgumentEntry = PyObject* (*)(PyObject* self, PyObject* const* args,
                                    Py_ssize_t npositional, PyObject* kwnames);

// One static record per module function.
struct FunctionDescription {
    const char* name;
    ArgumentEntry entry;
    int calling_convention;  // METH_FASTCALL | METH_KEYWORDS is the only one
    const char* docstring;   // UTF-8, or null
};

inline constexpr std::int32_t kCoroutineFlag = 8;

struct FunctionObject {
    PyObject_HEAD
    const FunctionDescription* description;
    PyObject* self;            // this object; no reference of its own
    PyObject* module;
    PyObject* weakreflist;
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    std::int32_t flags;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* coroutine_marker;
};

// Creates the metatype and the function-object type, named after the module
// that defines them, and stores both in the record.  0, or -1 with an error set.
int obtain_function_type(ModuleState& state, const char* module_name) noexcept;

// Returns a new function object (or null with an error set).  Takes its own
// references to the arguments.
PyObject* create_function_object(const ModuleState& state, const FunctionDescription* description,
                                 PyObject* qualname, PyObject* module_name, PyObject* globals,
                                 PyObject* code) noexcept;

// Attaches the default values without the warning of a __defaults__ store.
void attach_defaults(PyObject* function, PyObject* defaults) noexcept;

// Returns a new code object describing a signature and a source position,
// or null.  Equal local-name tuples are shared through `scratch`.
PyObject* create_function_code(const ModuleState& state, int argument_count,
                               int positional_only_count, int keyword_only_count,
                               PyObject* const* local_names, int local_count, int flags,
                               int first_line, PyObject* function_name, PyObject* source_path,
                               PyObject* scratch) noexcept;

}  // namespace frame
