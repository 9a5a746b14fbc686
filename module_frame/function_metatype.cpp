// The metatype of the function-object type: its attribute hook and spec.
#include "module_frame/function_metatype.hpp"

#include "module_frame/owned_ref.hpp"

#include <cstdio>
#include <cstring>

namespace frame {
namespace {

// dict[name] for a name given as C text: a new reference, or null, with an
// error set unless the name is absent.  Not PyDict_GetItemRef: 3.12 lacks
// the symbol, and a build must still load into the other supported version
// to warn about the mismatch.
PyObject* dict_item_named(PyObject* dict, const char* name) noexcept {
    OwnedRef key = OwnedRef::steal(PyUnicode_FromString(name));
    if (!key) {
        return nullptr;
    }
    return Py_XNewRef(PyDict_GetItemWithError(dict, key.get()));
}

// Returns a new reference to `type`'s own descriptor of `name` (the one every
// class uses), or null with an error set.
PyObject* type_descriptor(const char* name) noexcept {
    PyObject* type_dict = PyType_GetDict(&PyType_Type);
    if (!type_dict) {
        return nullptr;
    }
    PyObject* descriptor = dict_item_named(type_dict, name);
    Py_DECREF(type_dict);
    if (!descriptor && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_AttributeError, name);
    }
    return descriptor;
}

// What `type` itself reports for `name`; new reference or null.
PyObject* type_reading(PyObject* cls, const char* name) noexcept {
    OwnedRef descriptor = OwnedRef::steal(type_descriptor(name));
    if (!descriptor) {
        return nullptr;
    }
    return Py_TYPE(descriptor.get())->tp_descr_get(descriptor.get(), cls,
                                                    reinterpret_cast<PyObject*>(Py_TYPE(cls)));
}

// The type's own dict holds the instances' __module__ and __doc__
// descriptors, which `type` would hand out as they are.  The metatype reads
// as `type` does and answers for those descriptors what `type` answers for a
// class without them: the module part of the type's name, and its tp_doc.
PyObject* metatype_get_module(PyObject* cls) noexcept {
    PyObject* value = type_reading(cls, "__module__");
    if (!value || PyUnicode_Check(value)) {
        return value;
    }
    Py_DECREF(value);
    const char* name = reinterpret_cast<PyTypeObject*>(cls)->tp_name;
    const char* dot = std::strrchr(name, '.');
    if (!dot) {
        return PyUnicode_FromString("builtins");
    }
    return PyUnicode_FromStringAndSize(name, dot - name);
}

PyObject* metatype_get_doc(PyObject* cls) noexcept {
    PyObject* value = type_reading(cls, "__doc__");
    if (!value || value == Py_None || PyUnicode_Check(value)) {
        return value;
    }
    Py_DECREF(value);
    const char* doc = reinterpret_cast<PyTypeObject*>(cls)->tp_doc;
    return doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
}

// Attribute reads on the function-object type (and its subclasses).  A hook
// rather than descriptors: descriptors in the metatype's own dict would show
// up as the metatype's __module__ and __doc__ in turn.  Writes stay `type`'s.
PyObject* metatype_getattro(PyObject* cls, PyObject* name) noexcept {
    if (PyUnicode_Check(name)) {
        if (PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
            return metatype_get_module(cls);
        }
        if (PyUnicode_CompareWithASCIIString(name, "__doc__") == 0) {
            return metatype_get_doc(cls);
        }
    }
    return PyType_Type.tp_getattro(cls, name);
}

PyType_Slot metatype_slots[] = {
    {Py_tp_getattro, reinterpret_cast<void*>(metatype_getattro)},
    {0, nullptr},
};

// Named once the module is known; the spec keeps the name's address.
char metatype_name[256];

// The metatype gives the function-object type a class of its own; beyond
// `type`, it only reads the type's own __module__ and __doc__ as strings.
PyType_Spec metatype_spec = {
    metatype_name,
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    metatype_slots,
};

}  // namespace

PyType_Spec* function_metatype_spec(const char* type_name) noexcept {
    std::snprintf(metatype_name, sizeof metatype_name, "%s_type", type_name);
    return &metatype_spec;
}

}  // namespace frame
