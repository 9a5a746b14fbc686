// The code objects of module functions: what `__code__` reports, a
// signature and a source position, with instructions that never run.
#pragma once

#include <Python.h>

#include "module_frame/module_state.hpp"

namespace frame {

// A signature and a source position, as a code object describes them.
struct CodeSpec {
    int argument_count;             // all positional-or-keyword
    const int* local_names;         // string keys, parameters first
    int local_count;
    int first_line;
    PyObject* function_name;        // borrowed
    PyObject* source_path;          // borrowed
};

// Returns a new code object for `spec`, or null with an error set.  Equal
// local-name tuples are shared through `scratch`.
PyObject* create_function_code(const FunctionModuleState& state, const CodeSpec& spec,
                               PyObject* scratch) noexcept;

}  // namespace frame
