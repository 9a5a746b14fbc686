#include "module_frame/python_semantics/module_names.hpp"

#include "module_frame/python_semantics/truth.hpp"

namespace frame {

PyObject* module_attribute(PyObject* owner, PyObject* name) noexcept {
    if (PyModule_CheckExact(owner)) {
        PyObject* found = dict_entry(PyModule_GetDict(owner), name);
        if (found) {
            return Py_NewRef(found);
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    return PyObject_GetAttr(owner, name);
}

PyObject* import_from(PyObject* globals, PyObject* module_name, PyObject* name) noexcept {
    OwnedRef module;
    {
        OwnedRef fromlist = OwnedRef::steal(PyList_New(1));
        if (!fromlist) {
            return nullptr;
        }
        PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(name));
        OwnedRef locals = OwnedRef::steal(PyDict_New());
        if (!locals) {
            return nullptr;
        }
        module = OwnedRef::steal(PyImport_ImportModuleLevelObject(module_name, globals, locals.get(),
                                                                  fromlist.get(), 0));
    }
    if (!module) {
        return nullptr;
    }
    getattrofunc read = Py_TYPE(module.get())->tp_getattro;
    OwnedRef value = OwnedRef::steal(read ? read(module.get(), name)
                                          : PyObject_GetAttr(module.get(), name));
    if (!value) {
        // Only absence is an ImportError; any other error of the read (a
        // MemoryError, a module __getattr__ that raised) passes unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        // A submodule of that name counts, as for any from-import.
        PyErr_Clear();
        const char* found_module_name = PyModule_GetName(module.get());
        if (found_module_name) {
            OwnedRef full_name =
                OwnedRef::steal(PyUnicode_FromFormat("%s.%U", found_module_name, name));
            if (!full_name) {
                return nullptr;
            }
            value = OwnedRef::steal(PyImport_GetModule(full_name.get()));
            if (!value && PyErr_Occurred()) {
                return nullptr;
            }
        }
    }
    if (!value) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
        return nullptr;
    }
    return value.release();
}

namespace {

// True when the module's __spec__ marks it as still being executed by an import.
bool still_initializing(PyObject* module, PyObject* dunder_spec, PyObject* initializing) noexcept {
    OwnedRef spec = OwnedRef::steal(PyObject_GetAttr(module, dunder_spec));
    if (!spec) {
        return false;
    }
    OwnedRef flag = OwnedRef::steal(PyObject_GetAttr(spec.get(), initializing));
    if (!flag) {
        return false;
    }
    return truth_test(flag.get()) > 0;
}

}  // namespace

PyObject* import_module(PyObject* globals, PyObject* module_name, PyObject* dunder_spec,
                        PyObject* initializing) noexcept {
    OwnedRef module = OwnedRef::steal(PyImport_GetModule(module_name));
    if (module && (module.get() == Py_None ||
                   still_initializing(module.get(), dunder_spec, initializing))) {
        module = OwnedRef();
    }
    PyErr_Clear();
    if (!module) {
        OwnedRef locals = OwnedRef::steal(PyDict_New());
        if (!locals) {
            return nullptr;
        }
        module = OwnedRef::steal(
            PyImport_ImportModuleLevelObject(module_name, globals, locals.get(), nullptr, 0));
    }
    return module.release();
}

PyObject* lookup_builtin_global(const ModuleState& state, PyObject* name) noexcept {
    // Held: the read can run code, and an import of the module meanwhile
    // replaces the record's built-ins.
    OwnedRef builtins = OwnedRef::borrow(state.builtins);
    getattrofunc read = Py_TYPE(builtins.get())->tp_getattro;
    PyObject* value = read ? read(builtins.get(), name) : PyObject_GetAttr(builtins.get(), name);
    if (value) {
        return value;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return nullptr;
    }
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // The name, as the interpreter gives it, is what the traceback's
    // suggestion ("Did you mean: ...?") is computed from.
    PyObject* error = PyErr_GetRaisedException();
    if (Py_IS_TYPE(error, reinterpret_cast<PyTypeObject*>(PyExc_NameError))) {
        Py_XSETREF(reinterpret_cast<PyNameErrorObject*>(error)->name, Py_NewRef(name));
    }
    PyErr_SetRaisedException(error);
    return nullptr;
}

}  // namespace frame
