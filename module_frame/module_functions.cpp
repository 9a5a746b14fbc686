// What the exec step makes of a module's function rows: their code objects,
// defaults and function objects, and the __test__ map.
#include "module_frame/module_functions.hpp"

#include "module_frame/function_code.hpp"
#include "module_frame/owned_ref.hpp"

namespace frame {

namespace {

// Puts the tuple of the row's default values into `slot`, or clears the slot
// when the row has none.  False with an error set.
bool make_defaults(const FunctionRow& row, PyObject*& slot) noexcept {
    const Signature& signature = row.signature;
    Py_ssize_t count = signature.parameter_count - signature.required;
    if (count == 0) {
        Py_CLEAR(slot);
        return true;
    }
    PyObject* defaults = PyTuple_New(count);
    if (!defaults) {
        return false;
    }
    for (Py_ssize_t index = 0; index < count; ++index) {
        PyTuple_SET_ITEM(defaults, index, Py_NewRef(signature.defaults[index]));
    }
    Py_XSETREF(slot, defaults);
    return true;
}

}  // namespace

bool prepare_function_record(const FunctionSite& site) noexcept {
    FunctionModuleState& state = *site.state;
    PyObject* source_path = PyUnicode_FromString(site.source_path);
    if (!source_path) {
        return false;
    }
    Py_XSETREF(state.source_path, source_path);
    PyObject* empty_tuple = PyTuple_New(0);
    if (!empty_tuple) {
        return false;
    }
    Py_XSETREF(state.empty_tuple, empty_tuple);
    PyObject* empty_bytes = PyBytes_FromStringAndSize("", 0);
    if (!empty_bytes) {
        return false;
    }
    Py_XSETREF(state.empty_bytes, empty_bytes);
    return true;
}

bool prepare_function_objects(const ModuleFunctions& functions) noexcept {
    const FunctionModuleState& state = *functions.site->state;
    OwnedRef scratch = OwnedRef::steal(PyDict_New());
    if (!scratch) {
        return false;
    }
    for (std::size_t index = 0; index < functions.rows.size(); ++index) {
        const FunctionRow& row = functions.rows[index];
        if (!make_defaults(row, functions.defaults[index])) {
            return false;
        }
        PyObject* code = create_function_code(
            state,
            {
                .argument_count = static_cast<int>(row.signature.parameter_count),
                .local_names = row.local_names,
                .local_count = row.local_count,
                .first_line = row.definition_line,
                .function_name = state.string(row.name),
                .source_path = state.source_path,
            },
            scratch.get());
        if (!code) {
            return false;
        }
        Py_XSETREF(functions.codes[index], code);
    }
    return true;
}

PyObject* define_function(const ModuleFunctions& functions, int index) noexcept {
    const FunctionModuleState& state = *functions.site->state;
    const FunctionRow& row = functions.rows[index];
    PyObject* function =
        create_function_object(state, &functions.descriptions[index], state.string(row.name),
                               state.qualified_name, state.module_namespace,
                               functions.codes[index]);
    if (function && functions.defaults[index]) {
        attach_defaults(function, functions.defaults[index]);  // before anyone can see it
    }
    return function;
}

PyObject* build_doctest_map(const ModuleState& state, const ModuleFunctions* functions) noexcept {
    OwnedRef map = OwnedRef::steal(PyDict_New());
    // A null table gives an empty map, while a failed allocation gives null with its error.
    if (!map || !functions) {
        return map.release();
    }
    for (const FunctionRow& row : functions->rows) {
        if (PyDict_SetItem(map.get(), state.string(row.test_key), state.string(row.docstring_key)) < 0) {
            return nullptr;
        }
    }
    return map.release();
}

}  // namespace frame
