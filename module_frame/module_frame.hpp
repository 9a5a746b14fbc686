// The module frame shared by both extension modules: module definition,
// create and exec steps, the process-wide module state record, the
// interned-string table and traceback entries.  A module describes itself
// with one ModuleDescription; the frame holds no module's names or texts.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace frame {

// ---- Interned-string table -------------------------------------------------

inline constexpr std::uint32_t kTextEntry = 0x20;
inline constexpr std::uint32_t kInternedEntry = 0x40;

struct StringEntry {
    const char* text;            // NUL-terminated UTF-8; null ends the table
    std::uint16_t size;          // length of the text plus one
    std::uint32_t flags;
};

template <std::size_t N>
consteval StringEntry identifier_entry(const char (&text)[N]) {
    static_assert(N <= 0xFFFF, "string constant too long for the table");
    return {text, static_cast<std::uint16_t>(N), kTextEntry | kInternedEntry};
}

template <std::size_t N>
consteval StringEntry text_entry(const char (&text)[N]) {
    static_assert(N <= 0xFFFF, "string constant too long for the table");
    return {text, static_cast<std::uint16_t>(N), kTextEntry};
}

// A module lists its strings once, as X(key, "text") rows of two macros
// (identifiers, texts); these expand that list into the enum and the table.
#define FRAME_STRING_KEY(key, text) key,
#define FRAME_IDENTIFIER_ENTRY(key, text) ::frame::identifier_entry(text),
#define FRAME_TEXT_ENTRY(key, text) ::frame::text_entry(text),

// ---- Module state record ---------------------------------------------------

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
    explicit ModuleState(PyObject** string_slots, PyObject** function_code_slots = nullptr) noexcept
        : strings(string_slots), function_codes(function_code_slots) {}

    std::int64_t owning_interpreter_id = -1;
    PyObject* module = nullptr;
    PyObject* module_namespace = nullptr;
    PyObject* builtins = nullptr;
    PyObject* qualified_name = nullptr;  // the module table key of registration
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject** strings = nullptr;        // one slot per table entry, in table order
    // Only for modules with module functions.
    PyObject* function_metatype = nullptr;
    PyObject* function_type = nullptr;
    PyObject* defaults_tuple = nullptr;
    PyObject** function_codes = nullptr; // one slot per module function
    CodeCache code_cache;

    PyObject* string(int key) const noexcept { return strings[key]; }
};

// ---- Module description -----------------------------------------------------

struct ModuleDescription {
    const char* qualified_name;
    const char* source_path;          // file name of every traceback entry
    const char* init_name;            // function name of the exec step's entries
    const char* reinitialisation_message;
    int compiled_major;
    int compiled_minor;
    const StringEntry* string_table;
    // Modules with module functions set this; the exec step then creates the
    // function-object type after the strings and calls prepare_functions
    // after registration.
    bool has_module_functions;
    int (*prepare_functions)(ModuleState& state);   // 0, or -1 with an error set
    // Runs the module's statements: 0, or the source line of the failing
    // statement with its exception pending.
    int (*run_statements)(ModuleState& state);
};

// What the entry point hands to the host.  The PyModuleDef comes first so
// that the create and exec steps can find the rest from the definition.
struct ModuleDefinition {
    PyModuleDef def;
    const ModuleDescription* description;
    ModuleState* state;
};

extern PyModuleDef_Slot module_slots[];
extern PyMethodDef no_methods[];

inline PyModuleDef make_module_def(const char* short_name, const char* docstring) {
    return PyModuleDef{
        PyModuleDef_HEAD_INIT,
        short_name,
        docstring,
        0,              // no per-module state: the record is process-wide
        no_methods,
        module_slots,
        nullptr,
        nullptr,
        nullptr,
    };
}

// Adds one entry (function name, line, source path) to the traceback of the
// pending exception.  If the entry cannot be made, the error of making it is
// raised instead, with the pending exception as its context.  The function
// name must be static text: the code-object cache keeps the pointer.
void add_traceback_entry(ModuleState& state, const char* function_name, int line,
                         const char* source_path) noexcept;

}  // namespace frame
