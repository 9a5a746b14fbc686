// The code objects of module functions, made from the host's own empty code
// object.
#include "module_frame/function_code.hpp"

#include "module_frame/owned_ref.hpp"

namespace frame {

PyObject* create_function_code(const FunctionModuleState& state, const CodeSpec& spec,
                               PyObject* scratch) noexcept {
    OwnedRef names = OwnedRef::steal(PyTuple_New(spec.local_count));
    if (!names) {
        return nullptr;
    }
    for (int index = 0; index < spec.local_count; ++index) {
        PyTuple_SET_ITEM(names.get(), index, Py_NewRef(state.string(spec.local_names[index])));
    }
    // Held: making the code object can start a collection, which runs code.
    OwnedRef shared_names = OwnedRef::borrow(PyDict_SetDefault(scratch, names.get(), names.get()));
    if (!shared_names) {
        return nullptr;
    }
    // The instructions and location table of the host's own empty code
    // object: they are never run, and each host version has its own.
    OwnedRef empty = OwnedRef::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("", "", spec.first_line)));
    if (!empty) {
        return nullptr;
    }
    OwnedRef instructions = OwnedRef::steal(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(empty.get())));
    if (!instructions) {
        return nullptr;
    }
    OwnedRef locations = OwnedRef::steal(
        PyObject_GetAttr(empty.get(), state.frame_name(FrameName::co_linetable)));
    if (!locations) {
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        spec.argument_count, 0, 0,
        spec.local_count, 0, CO_OPTIMIZED | CO_NEWLOCALS, instructions.get(), state.empty_tuple, state.empty_tuple,
        shared_names.get(), state.empty_tuple, state.empty_tuple, spec.source_path, spec.function_name,
        spec.function_name, spec.first_line, locations.get(), state.empty_bytes));
}

}  // namespace frame
