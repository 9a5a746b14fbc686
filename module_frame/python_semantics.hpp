// What the interpreter does for a few operations that module bodies
// perform: truth tests, str.lower, two-value unpacking, walking items(),
// module attributes, from-imports and module-level name lookup.  Every name
// these need comes from the calling module's string table.
#pragma once

#include <Python.h>

#include "module_frame/module_state.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/string_table.hpp"

namespace frame {

// dict[name] for a string that holds its hash: borrowed, null when absent,
// with an error set when a key's comparison raised.
inline PyObject* dict_entry(PyObject* dict, PyObject* name) noexcept {
    return _PyDict_GetItem_KnownHash(dict, name, stored_hash(name));
}

// dict[name] for a name given as C text: a new reference, or null, with an
// error set unless the name is absent.
PyObject* dict_item_named(PyObject* dict, const char* name) noexcept;

// `if value:`: 1, 0, or -1 with an error set.  True and False/None answer
// without a call, and so does an exact str (its truth is its length; the
// type cannot be changed); anything else asks the host.
inline int truth_test(PyObject* value) noexcept {
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    if (PyUnicode_CheckExact(value)) {
        return PyUnicode_GET_LENGTH(value) != 0;
    }
    return PyObject_IsTrue(value);
}

// The C function behind str.lower, taken from the type at import.  The str
// type is immutable, so for an exact str calling it directly runs what the
// method call would run, without looking the method up at every call.
inline PyCFunction exact_str_lower = nullptr;

// Finds exact_str_lower; `lower` is the interned name "lower".  Without it
// every call takes the general method call.
void find_exact_str_lower(PyObject* lower) noexcept;

// value.lower(): a new reference, or null with an error set.  The name is
// handed over as its slot and read only on the method-call path.
inline PyObject* call_lower(PyObject* value, PyObject* const* lower_slot) noexcept {
    if (exact_str_lower && PyUnicode_CheckExact(value)) {
        return exact_str_lower(value, nullptr);
    }
    return PyObject_CallMethodNoArgs(value, *lower_slot);
}

// `first, second = element`: 0 with two new references, or -1 with the
// host's error set.
int split_pair(PyObject* element, PyObject** first, PyObject** second) noexcept;

// `for key, value in mapping.items():` an exact dict by position, checking
// its size before every step as the dict iterator does; anything else
// through its items().
class ItemsWalk {
public:
    // 0, or -1 with an error set.  `items` is the interned name "items".
    int start(PyObject* mapping, PyObject* items) noexcept;

    // 1 with two new references, 0 at the end, -1 with an error set.
    int next(PyObject** key, PyObject** value) noexcept;

private:
    OwnedRef mapping_;
    OwnedRef sequence_;
    OwnedRef iterator_;
    Py_ssize_t size_ = 0;
    Py_ssize_t position_ = 0;
};

// `owner.name` for an interned table string: a new reference, or null with
// an error set.  An exact module answers from its own dictionary when the
// name is there, since the module type, which cannot be changed, defines no
// attribute of the names modules look up this way.
PyObject* module_attribute(PyObject* owner, PyObject* name) noexcept;

// `from module_name import name` run in `globals`: a new reference to the
// imported value, or null with the import's error set.
PyObject* import_from(PyObject* globals, PyObject* module_name, PyObject* name) noexcept;

// The part of a module-level name lookup after a miss in the module
// namespace: a new reference from the built-ins, or null with NameError or
// the built-ins' own error.
PyObject* lookup_builtin_global(const ModuleState& state, PyObject* name) noexcept;

}  // namespace frame
