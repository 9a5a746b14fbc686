// The module state record: what the frame reads of one module, and what it
// reads besides of a module with functions.  A module whose bodies keep
// state of their own extends the record it declares.
#pragma once

#include <Python.h>

#include "module_frame/frame_names.hpp"

#include <cstdint>
#include <optional>

namespace frame {

struct CodeCacheEntry {
    PyObject* code;              // strong reference
    std::int32_t line;
    const char* function_name;   // static text, as passed to add_traceback_entry
};

// Code objects for traceback entries, one per function name and source line
// (two functions can share a line), sorted by line, then by name.
struct CodeCache {
    std::int32_t count = 0;
    std::int32_t capacity = 0;
    CodeCacheEntry* entries = nullptr;   // PyMem_Malloc'd
};

// Process-wide and never freed: a successfully imported module lives until
// the process ends.  Every PyObject* here is a strong reference or null.
struct ModuleState {
    explicit ModuleState(PyObject** string_slots) noexcept : strings(string_slots) {}

    std::optional<std::int64_t> owning_interpreter_id;  // of the first import
    PyObject* module = nullptr;
    PyObject* module_namespace = nullptr;
    PyObject* builtins = nullptr;
    PyObject* qualified_name = nullptr;  // the module table key of registration
    PyObject** strings = nullptr;        // one slot per table entry, in table order
    // The frame's own names, in kFrameNameTable's order, from the create step on.
    PyObject* frame_names[kFrameNameCount] = {};
    CodeCache code_cache;                // of the traceback entries, the exec step's too

    PyObject* string(int key) const noexcept { return strings[key]; }
    PyObject* frame_name(FrameName key) const noexcept {
        return frame_names[static_cast<int>(key)];
    }
    // Made in table order, so the last one stands for all.
    bool frame_names_made() const noexcept { return frame_names[kFrameNameCount - 1]; }
};

// The record of a module with functions, which such a module declares (or
// extends): the types of its function objects and what their code objects
// share.  Every PyObject* here is a strong reference or null.
struct FunctionModuleState : ModuleState {
    using ModuleState::ModuleState;

    PyObject* function_metatype = nullptr;
    PyObject* function_type = nullptr;
    PyObject* source_path = nullptr;  // the code objects' file name
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
};

}  // namespace frame
