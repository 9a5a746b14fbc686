/*
 * Performs a handful of interpreter operations through the C API, with short paths for exact
 * built-in types and the general protocol for the rest. Two parts keep state: find_exact_str_lower
 * fills the process-wide pointer that call_lower tests, and ItemsWalk needs a successful start
 * before next is called. The lookups return new references; null comes with an exception, except
 * from dict_item_named, where it can also mean that the name is absent.
 */
#include "module_frame/python_semantics.hpp"

#include <utility>

namespace frame {

PyObject* dict_item_named(PyObject* dict, const char* name) noexcept {
    OwnedRef key = OwnedRef::steal(PyUnicode_FromString(name));
    if (!key) {
        return nullptr;
    }
    // Not PyDict_GetItemRef: 3.12 lacks the symbol, and a build must still
    // load into the other supported version to warn about the mismatch.
    return Py_XNewRef(PyDict_GetItemWithError(dict, key.get()));
}

void find_exact_str_lower(PyObject* lower) noexcept {
    PyObject* descriptor = PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), lower);
    if (!descriptor) {
        // The pointer is only a shortcut, so a failed lookup is no error: it stays null and
        // call_lower uses the method call.
        PyErr_Clear();
        return;
    }
    if (Py_IS_TYPE(descriptor, &PyMethodDescr_Type)) {
        PyMethodDef* method = reinterpret_cast<PyMethodDescrObject*>(descriptor)->d_method;
        // call_lower passes the string and a null argument, which fits only a function declared
        // with exactly METH_NOARGS.
        if (method->ml_flags == METH_NOARGS) {
            exact_str_lower = method->ml_meth;
        }
    }
    // The method table belongs to the static str type, so the stored pointer outlives this
    // descriptor.
    Py_DECREF(descriptor);
}

int split_pair(PyObject* element, PyObject** first, PyObject** second) noexcept {
    // Only an exact tuple is read by index; a subclass may define its own __iter__, which
    // unpacking has to respect.
    if (PyTuple_CheckExact(element)) {
        Py_ssize_t size = PyTuple_GET_SIZE(element);
        if (size != 2) {
            if (size > 2) {
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            } else {
                // Size 1 gives "need more than 1 value to unpack", size 0 "need more than 0 values
                // to unpack".
                PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", size,
                             size == 1 ? "" : "s");
            }
            return -1;
        }
        *first = Py_NewRef(PyTuple_GET_ITEM(element, 0));
        *second = Py_NewRef(PyTuple_GET_ITEM(element, 1));
        return 0;
    }
    OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(element));
    if (!iterator) {
        return -1;
    }
    PyObject* values[2] = {nullptr, nullptr};
    Py_ssize_t taken = 0;
    for (; taken < 2; ++taken) {
        values[taken] = PyIter_Next(iterator.get());
        if (!values[taken]) {
            break;
        }
    }
    // PyIter_Next returns null both at the end and on an error, so the count message is set only
    // when no exception is pending. values[0] is null if the first step already failed.
    if (taken < 2) {
        Py_XDECREF(values[0]);
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", taken,
                         taken == 1 ? "" : "s");
        }
        return -1;
    }
    // A third step is needed to prove that the iterator ends after two values. The outputs are
    // written only after that, so a failure leaves them untouched.
    PyObject* extra = PyIter_Next(iterator.get());
    if (extra || PyErr_Occurred()) {
        if (extra) {
            Py_DECREF(extra);
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        Py_DECREF(values[0]);
        Py_DECREF(values[1]);
        return -1;
    }
    *first = values[0];
    *second = values[1];
    return 0;
}

int ItemsWalk::start(PyObject* mapping, PyObject* items_name) noexcept {
    mapping_ = OwnedRef::borrow(mapping);
    if (PyDict_CheckExact(mapping)) {
        // next compares the dict's size with this one before each step.
        size_ = PyDict_GET_SIZE(mapping);
        return 0;
    }
    OwnedRef items = OwnedRef::steal(PyObject_CallMethodNoArgs(mapping, items_name));
    if (!items) {
        return -1;
    }
    // An exact list or tuple is read by position, which saves the iterator object.
    if (PyList_CheckExact(items.get()) || PyTuple_CheckExact(items.get())) {
        sequence_ = std::move(items);
        return 0;
    }
    iterator_ = OwnedRef::steal(PyObject_GetIter(items.get()));
    return iterator_ ? 0 : -1;
}

int ItemsWalk::next(PyObject** key, PyObject** value) noexcept {
    // With neither member set, start chose the direct path for an exact dict.
    if (!sequence_ && !iterator_) {
        // Only the count is compared: removing one key and adding another between two steps passes
        // this check.
        if (PyDict_GET_SIZE(mapping_.get()) != size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        PyObject* found_key;    // borrowed
        PyObject* found_value;  // borrowed
        if (!PyDict_Next(mapping_.get(), &position_, &found_key, &found_value)) {
            return 0;
        }
        *key = Py_NewRef(found_key);
        *value = Py_NewRef(found_value);
        return 1;
    }
    OwnedRef element;
    if (sequence_) {
        PyObject* sequence = sequence_.get();
        // The size is read again at each step, so a list that grows or shrinks during the walk is
        // followed without reading past its end.
        Py_ssize_t size = PyList_CheckExact(sequence) ? PyList_GET_SIZE(sequence)
                                                      : PyTuple_GET_SIZE(sequence);
        if (position_ >= size) {
            return 0;
        }
        element = OwnedRef::borrow(PyList_CheckExact(sequence) ? PyList_GET_ITEM(sequence, position_)
                                                               : PyTuple_GET_ITEM(sequence, position_));
        ++position_;
    } else {
        element = OwnedRef::steal(PyIter_Next(iterator_.get()));
        if (!element) {
            return PyErr_Occurred() ? -1 : 0;
        }
    }
    return split_pair(element.get(), key, value) < 0 ? -1 : 1;
}

PyObject* module_attribute(PyObject* owner, PyObject* name) noexcept {
    if (PyModule_CheckExact(owner)) {
        // dict_entry uses the hash stored in the string, so the name must already have one.
        PyObject* found = dict_entry(PyModule_GetDict(owner), name);
        if (found) {
            return Py_NewRef(found);
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    // Reached for other types and for names missing from the module's dictionary, so a
    // module-level __getattr__ still gets its turn.
    return PyObject_GetAttr(owner, name);
}

PyObject* import_from(PyObject* globals, PyObject* module_name, PyObject* name) noexcept {
    OwnedRef module;
    {
        // With a non-empty from-list the import returns the named module itself: for "a.b" it
        // gives a.b, where an empty list would give a. The level 0 passed below makes the import
        // absolute.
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
            // This looks only in sys.modules and imports nothing. It finds a submodule that is
            // loaded but not yet set on its package, as can happen in a circular import.
            value = OwnedRef::steal(PyImport_GetModule(full_name.get()));
            if (!value && PyErr_Occurred()) {
                return nullptr;
            }
        }
    }
    if (!value) {
        // This also replaces the error PyModule_GetName sets when the imported object is not a
        // module.
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
        return nullptr;
    }
    return value.release();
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
    // Only a missing attribute becomes a NameError; other errors pass unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return nullptr;
    }
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // The name, as the interpreter gives it, is what the traceback's
    // suggestion ("Did you mean: ...?") is computed from.
    PyObject* error = PyErr_GetRaisedException();
    // Building the message can itself fail and leave a different exception, which has no name
    // field to write to.
    if (Py_IS_TYPE(error, reinterpret_cast<PyTypeObject*>(PyExc_NameError))) {
        Py_XSETREF(reinterpret_cast<PyNameErrorObject*>(error)->name, Py_NewRef(name));
    }
    PyErr_SetRaisedException(error);
    return nullptr;
}

}  // namespace frame
