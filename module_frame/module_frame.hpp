// The module definition shared by both extension modules: what a module
// hands the frame (its identity, its statements, its description) and the
// definition its entry point returns, whose create and exec steps
// (module_frame.cpp) run the rest.  The frame holds no module's names or
// texts.
#pragma once

#include <Python.h>

#include "module_frame/module_functions.hpp"
#include "module_frame/module_state.hpp"
#include "module_frame/outcome.hpp"
#include "module_frame/string_table.hpp"
#include "module_frame/traceback_entry.hpp"

#include <cstddef>
#include <span>

namespace frame {

// ---- Module identity --------------------------------------------------------

// What the frame reads of a module's identity.
struct ModuleNames {
    const char* qualified_name;
    const char* short_name;           // the last part, the name in the module definition
    const char* source_path;          // file name of every traceback entry
    const char* init_name;            // function name of the exec step's entries
    const char* reinitialisation_message;
};

// The names a module goes by, all made at compile time from its qualified
// name: the source path of its traceback entries (the dots made slashes),
// the function name of the exec step's entries, the last part of the name
// and the message that refuses a second initialisation.
template <std::size_t N>
struct ModuleIdentity {
    static constexpr char kInitPrefix[] = "init ";
    static constexpr char kRefusalStart[] = "Module '";
    static constexpr char kRefusalEnd[] =
        "' has already been imported. Re-initialisation is not supported.";

    char qualified_name[N] = {};
    char source_path[N] = {};
    char init_name[sizeof kInitPrefix - 1 + N] = {};
    char short_name[N] = {};
    char reinitialisation_message[sizeof kRefusalStart - 1 + N + sizeof kRefusalEnd - 1] = {};

    consteval explicit ModuleIdentity(const char (&name)[N]) {
        std::size_t short_start = 0;
        for (std::size_t index = 0; index + 1 < N; ++index) {
            qualified_name[index] = name[index];
            source_path[index] = name[index] == '.' ? '/' : name[index];
            short_start = name[index] == '.' ? index + 1 : short_start;
        }
        std::size_t length = append(init_name, 0, kInitPrefix);
        append(init_name, length, name);
        append(short_name, 0, name + short_start);
        length = append(reinitialisation_message, 0, kRefusalStart);
        length = append(reinitialisation_message, length, name + short_start);
        append(reinitialisation_message, length, kRefusalEnd);
    }

    constexpr ModuleNames names() const noexcept {
        return {qualified_name, short_name, source_path, init_name, reinitialisation_message};
    }

private:
    // Copies the NUL-terminated `text` into `target` from `at`; the length reached.
    static consteval std::size_t append(char* target, std::size_t at, const char* text) {
        for (; *text; ++text) {
            target[at++] = *text;
        }
        return at;
    }
};

// ---- Module statements ------------------------------------------------------

// One module-level statement: `name = <value>`, `name` a string key.  The
// value is made first (a failure there reports `value_line`), then stored
// (a failure of the store reports `store_line`).
struct Statement {
    enum class Value { kBuilt, kTableString, kStringDict, kFunction, kDoctestMap };
    int name;
    Value value;
    int value_line;
    int store_line;
    PyObject* (*build)() noexcept = nullptr;  // kBuilt: a new reference, or null with an error
    int index = 0;                            // the string key, or the function's row
    std::span<const StringPair> items = {};   // kStringDict, in insertion order
};

// `name = <build()>`.
constexpr Statement built(int name, PyObject* (*build)() noexcept, int value_line,
                          int store_line) noexcept {
    return {name, Statement::Value::kBuilt, value_line, store_line, build};
}

// `name = "<the table string of text_key>"` on one line.
constexpr Statement table_string(int name, int text_key, int line) noexcept {
    return {name, Statement::Value::kTableString, line, line, nullptr, text_key};
}

// `name = {"key": "value", ...}`, every key and value a table string.
constexpr Statement string_dict(int name, std::span<const StringPair> items, int value_line,
                                int store_line) noexcept {
    return {name, Statement::Value::kStringDict, value_line, store_line, nullptr, 0, items};
}

// `def ...` of row `index` of the module's function table.
constexpr Statement function_definition(std::span<const FunctionRow> rows, int index) noexcept {
    const FunctionRow& row = rows[index];
    return {row.name, Statement::Value::kFunction, row.definition_line, row.definition_line,
            nullptr, index};
}

// `__test__ = {...}`, which the host's doctest finder reads; `name` is the
// key of "__test__".
constexpr Statement doctest_map(int name) noexcept {
    return {name, Statement::Value::kDoctestMap, kModuleLine, kModuleLine};
}

// ---- Module description -----------------------------------------------------

struct ModuleDescription {
    ModuleNames names;
    const char* docstring;  // or null
    const StringEntry* string_table;
    // The string tables of the rooms the module uses, created with its own.
    std::span<const StringTable> more_strings;
    // A module with functions: the exec step creates the function-object type
    // after the strings, and the code objects and defaults after registration.
    const ModuleFunctions* functions;
    TracebackEntryMaker add_traceback_entry;  // an add_traceback_entry<offer> instance
    // The module's own preparation, after the functions' and before the
    // statements; or null.
    StepOutcome (*prepare)() noexcept;
    // Run in order.
    std::span<const Statement> statements;
    // Runs once every statement has succeeded, so it cannot fail the import; or null.
    void (*after_statements)() noexcept;
};


extern PyModuleDef_Slot module_slots[];
extern PyMethodDef no_methods[];

// What the entry point hands to the host.  The PyModuleDef comes first so
// that the create and exec steps can find the rest from the definition.
struct ModuleDefinition {
    PyModuleDef def;
    const ModuleDescription* description;
    ModuleState* state;

    constexpr ModuleDefinition(const ModuleDescription& module, ModuleState& record) noexcept
        : def{
              PyModuleDef_HEAD_INIT,
              module.names.short_name,
              module.docstring,
              0,  // no per-module state: the record is process-wide
              no_methods,
              module_slots,
              nullptr,
              nullptr,
              nullptr,
          },
          description(&module),
          state(&record) {}
};

}  // namespace frame
