// A module's functions, one row each.  A module writes its rows once, as an
// X-macro list, and the FRAME_FUNCTION_* macros expand it into the keys and
// entries of its string table, the rows' indices and local names, the rows
// and their descriptions.  From the rows the frame makes the code objects,
// the defaults, the function objects and the __test__ map; each row's
// argument handler binds a call and runs the function's body.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "module_frame/argument_binding.hpp"
#include "module_frame/function_object.hpp"
#include "module_frame/module_state.hpp"
#include "module_frame/outcome.hpp"
#include "module_frame/string_table.hpp"
#include "module_frame/traceback_entry.hpp"

namespace frame {

// What every function of one module shares: where it reports a failure, and
// what its signature reads.
struct FunctionSite {
    FunctionModuleState* state;
    TracebackEntryMaker add_traceback_entry;
    const char* source_path;
    PyObject* const* strings;               // the record's string slots
    std::span<PyObject* const> defaults;    // of every row: its defaulted parameters take the first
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

// ---- Function rows ----------------------------------------------------------
//
// A module lists its functions as rows
//     ROW(function, parameters, required, (local, ...), body)
// the function's name, its number of parameters, how many of them have no
// default (the others take the site's defaults), its local names, parameters
// first, and its body.  Its definition line, docstring and module are its
// listing's (LISTING_DEFINITION_LINE_function, listing::function_docstring,
// LISTING_QUALIFIED_NAME).  The macros' parameters are named apart from the
// rows' fields, which some of them designate.

// The text of a macro's value: a definition line written into a key.
#define FRAME_TEXT_OF_(token) #token
#define FRAME_TEXT_OF(token) FRAME_TEXT_OF_(token)
#define FRAME_LIST_(...) __VA_ARGS__

// Each function yields three table strings: its interned name, its
// docstring and its key in __test__, "name (line N)" as the doctest finder
// writes it.  In the module's enum of string keys, and in its string table.
#define FRAME_FUNCTION_KEYS(function, parameters, required_, locals, body) \
    function, function##_doc, function##_test_key,
#define FRAME_FUNCTION_ENTRIES(function, parameters, required_, locals, body)             \
    ::frame::identifier_entry(#function), ::frame::text_entry(::listing::function##_docstring), \
        ::frame::text_entry(                                                              \
            #function " (line " FRAME_TEXT_OF(LISTING_DEFINITION_LINE_##function) ")"),

// The row's index, `function_function`, in the module's enum of rows.
#define FRAME_FUNCTION_INDEX(function, parameters, required_, locals, body) function##_function,

// The row's local names, `function_locals`, at namespace scope.
#define FRAME_FUNCTION_LOCALS(function, parameters, required_, locals, body) \
    constexpr int function##_locals[] = {FRAME_LIST_ locals};

// The row, in the list that function_rows() places at its site.
#define FRAME_FUNCTION_ROW(function, parameters, required_, locals, body)                  \
    {.name = function,                                                                     \
     .definition_line = LISTING_DEFINITION_LINE_##function,                                \
     .traceback_name = LISTING_QUALIFIED_NAME "." #function,                               \
     .docstring = ::listing::function##_docstring,                                         \
     .docstring_key = function##_doc,                                                      \
     .test_key = function##_test_key,                                                      \
     .local_names = function##_locals,                                                     \
     .local_count = static_cast<int>(sizeof function##_locals / sizeof(int)),              \
     .signature = {.name = #function,                                                      \
                   .parameter_keys = function##_locals,                                    \
                   .parameter_count = parameters,                                          \
                   .required = required_}},

// The row's body, after a comma: describe_rows<rows BODIES>() pairs them.
#define FRAME_FUNCTION_BODY(function, parameters, required_, locals, body) , body

// Not defined, and not constexpr: function_rows() calls it, which stops the
// compilation, for a row with more required parameters than parameters,
// more parameters than locals (or than kMaxParameters) or more defaulted
// ones than its site has defaults.
void function_row_does_not_fit_its_site() noexcept;

// The rows at `site`: each reports its failures there, and its signature
// reads the site's strings and defaults.
template <std::size_t N>
consteval std::array<FunctionRow, N> function_rows(const FunctionSite& site,
                                                   const FunctionRow (&rows)[N]) {
    std::array<FunctionRow, N> placed{};
    for (std::size_t index = 0; index < N; ++index) {
        FunctionRow row = rows[index];
        const Signature& signature = row.signature;
        if (signature.required > signature.parameter_count ||
            signature.parameter_count > row.local_count ||
            signature.parameter_count > Signature::kMaxParameters ||
            signature.parameter_count - signature.required >
                static_cast<Py_ssize_t>(site.defaults.size())) {
            function_row_does_not_fit_its_site();
        }
        row.site = &site;
        for (Py_ssize_t parameter = 0; parameter < signature.parameter_count; ++parameter) {
            row.signature.parameter_slots[parameter] =
                site.strings + signature.parameter_keys[parameter];
        }
        row.signature.defaults = site.defaults.data();
        placed[index] = row;
    }
    return placed;
}

// A module's function table: its site, the rows, their descriptions in row
// order (describe_rows<>), and the slots of what the exec step makes of each
// row.
struct ModuleFunctions {
    const FunctionSite* site;
    std::span<const FunctionRow> rows;
    const FunctionDescription* descriptions;
    PyObject** codes;      // one per row: its code object (strong reference)
    PyObject** defaults;   // one per row: its __defaults__ tuple, or null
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
    // None, the usual default, is immortal on every supported host: holding
    // it would change nothing.
    ((arguments != Py_None ? Py_INCREF(arguments) : void()), ...);
    PyObject* result = value_of<kRow>(body(arguments...));
    ((arguments != Py_None ? Py_DECREF(arguments) : void()), ...);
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

// The descriptions of `kRows`, each row's function with the body of the same
// position in `kBodies` (FRAME_FUNCTION_BODY lists them).
template <const auto& kRows, auto... kBodies>
consteval auto describe_rows() {
    static_assert(sizeof...(kBodies) == std::size(kRows), "one body per row");
    return [&]<std::size_t... kIndex>(std::index_sequence<kIndex...>) {
        return std::array<FunctionDescription, sizeof...(kBodies)>{
            describe<kRows[kIndex], kBodies>()...};
    }(std::make_index_sequence<sizeof...(kBodies)>{});
}

// What the code objects of every function share, into the site's record,
// made before the module's strings.  False with an error set.
bool prepare_function_record(const FunctionSite& site) noexcept;

// The code object and defaults tuple of every row, into the table's slots,
// replacing what an earlier, failed import left.  False with an error set.
bool prepare_function_objects(const ModuleFunctions& functions) noexcept;

// The function object of row `index`: a new reference, or null with an error set.
PyObject* define_function(const ModuleFunctions& functions, int index) noexcept;

// The __test__ map: each function's docstring under "name (line N)", as the
// doctest finder names it; empty without functions.  A new reference, or null.
PyObject* build_doctest_map(const ModuleState& state, const ModuleFunctions* functions) noexcept;

}  // namespace frame
