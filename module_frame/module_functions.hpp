// A module's functions, one row each.  From the rows the frame makes the
// code objects, the defaults, the function objects and the __test__ map;
// each row's argument handler binds a call and runs the function's body.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <utility>

#include "module_frame/argument_binding.hpp"
#include "module_frame/function_object.hpp"
#include "module_frame/module_state.hpp"
#include "module_frame/outcome.hpp"
#include "module_frame/traceback_entry.hpp"

namespace frame {

// Where the functions of one module report a failure.
struct FunctionSite {
    FunctionModuleState* state;
    TracebackEntryMaker add_traceback_entry;
    const char* source_path;
};

struct FunctionRow {
    const FunctionSite* site;
    int name;                     // string key
    int definition_line;
    const char* traceback_name;   // module-qualified; static, as the code-object cache keeps it
    const char* docstring;        // UTF-8
    int docstring_key;            // string key of the same text, for __test__
    int test_key;                 // string key of its __test__ key, "name (line N)"
    const int* local_names;       // string keys, parameters first
    int local_count;
    Signature signature;          // its parameter keys are the first local names

    // Adds the traceback entry of a failure at `line` in this function.
    void report_failure(int line) const noexcept {
        site->add_traceback_entry(*site->state, traceback_name, line, site->source_path);
    }
};

// A module's function table: the rows, their descriptions in row order
// (describe<>), and the slots of what the exec step makes of each row.
struct ModuleFunctions {
    const FunctionSite* site;
    std::span<const FunctionRow> rows;
    const FunctionDescription* descriptions;
    PyObject** codes;      // one per row: its code object (strong reference)
    PyObject** defaults;   // one per row: its __defaults__ tuple, or null
    int source_path_key;   // string key of the module's source path, the code objects' file name
    int module_name_key;   // string key of the qualified name, the functions' __module__
};

// The value of a body's Outcome, with the traceback entry of its failure.
template <const FunctionRow& kRow>
PyObject* value_of(Outcome outcome) noexcept {
    if (outcome.failed_line) {
        kRow.report_failure(outcome.failed_line);
    }
    return outcome.value;
}

// Runs `body` with the bound arguments, as a call of the row's function.
// The call holds every argument for the whole body: some callers
// (functools.partial, atexit) pass references they may drop meanwhile, when
// code that the body runs (a str subclass's lower(), a re.search stand-in, a
// key's __eq__) reconfigures them.
template <const FunctionRow& kRow, auto body, typename... Arguments>
PyObject* run_function(Arguments... arguments) noexcept {
    (Py_INCREF(arguments), ...);
    PyObject* result = value_of<kRow>(body(arguments...));
    (Py_DECREF(arguments), ...);
    return result;
}

template <const FunctionRow& kRow, auto body, std::size_t... kIndex>
PyObject* run_bound(PyObject* const* bound, std::index_sequence<kIndex...>) noexcept {
    return run_function<kRow, body>(bound[kIndex]...);
}

// Any call but the usual one: keywords, or a wrong positional count.  Kept
// out of line, so that the usual call's entry stays short.  A failed binding
// reports the definition line, as the host does.
template <const FunctionRow& kRow, auto body>
[[gnu::noinline]] PyObject* bind_and_run(PyObject* const* args, Py_ssize_t npositional,
                                         PyObject* kwnames) noexcept {
    constexpr std::size_t kParameterCount = kRow.signature.parameter_count;
    PyObject* bound[kParameterCount];
    if (!bind_arguments(kRow.signature, args, npositional, kwnames, bound)) {
        kRow.report_failure(kRow.definition_line);
        return nullptr;
    }
    return run_bound<kRow, body>(bound, std::make_index_sequence<kParameterCount>{});
}

// Binds the arguments to the row's signature and runs the body, which holds them;
// one instance per function, so that the constant signature folds in.
template <const FunctionRow& kRow, auto body>
PyObject* argument_handler(PyObject* /*self*/, PyObject* const* args, Py_ssize_t npositional,
                           PyObject* kwnames) noexcept {
    constexpr std::size_t kParameterCount = kRow.signature.parameter_count;
    PyObject* bound[kParameterCount];
    if (bind_positional(kRow.signature, args, npositional, kwnames, bound)) {
        return run_bound<kRow, body>(bound, std::make_index_sequence<kParameterCount>{});
    }
    return bind_and_run<kRow, body>(args, npositional, kwnames);
}

// The description of the row's function object, whose body is `body`: it
// takes the bound arguments, held by run_function, and gives an Outcome.
template <const FunctionRow& kRow, auto body>
consteval FunctionDescription describe() {
    return {kRow.signature.name, vectorcall_entry<argument_handler<kRow, body>>, kRow.docstring};
}

// The values that the code objects of every function share, into the
// record, made before the module's strings.  False with an error set.
bool prepare_function_record(FunctionModuleState& state) noexcept;

// The code object and defaults tuple of every row, into the table's slots,
// replacing what an earlier, failed import left.  False with an error set.
bool prepare_function_objects(const ModuleFunctions& functions) noexcept;

// The function object of row `index`: a new reference, or null with an error set.
PyObject* define_function(const ModuleFunctions& functions, int index) noexcept;

// The __test__ map: each function's docstring under "name (line N)", as the
// doctest finder names it; empty without functions.  A new reference, or null.
PyObject* build_doctest_map(const ModuleState& state, const ModuleFunctions* functions) noexcept;

}  // namespace frame
