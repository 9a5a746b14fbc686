// The function-object type: its calls, garbage collection, attributes and
// spec, and the creation of the type and of its instances.
#include "module_frame/function_object.hpp"

#include "module_frame/compile_time_text.hpp"
#include "module_frame/function_metatype.hpp"
#include "module_frame/owned_ref.hpp"

#include <cstddef>
#include <cstdio>

namespace frame {
namespace {

// What the type's texts say of it.
constexpr auto kReprFormat = joined("<", kFunctionTypeName, " %V at %p>");
// An array, not a pointer, because joined() takes its parts as character arrays and reads their
// sizes from the types.
constexpr char kIntrospectionOnly[] =
    " will not currently affect the values used in function calls";
constexpr auto kDefaultsWarning =
    joined("changes to ", kFunctionTypeName, ".__defaults__", kIntrospectionOnly);
constexpr auto kKwdefaultsWarning =
    joined("changes to ", kFunctionTypeName, ".__kwdefaults__", kIntrospectionOnly);

// The cast checks nothing, so it is only for objects known to be of the function-object type, as
// the slots and getters below receive them.
FunctionObject* as_function(PyObject* object) noexcept {
    return reinterpret_cast<FunctionObject*>(object);
}

// Returns a new reference in both cases. Fields are null when never filled or after
// function_clear, and Python code then reads None.
PyObject* none_if_empty(PyObject* field) noexcept {
    return Py_NewRef(field ? field : Py_None);
}

// ---- Calls ------------------------------------------------------------------

// The general call binds exactly as the vector call: it lays the keyword
// mapping out as a vector of values and a tuple of names.
PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    FunctionObject* function = as_function(callable);
    Py_ssize_t npositional = PyTuple_GET_SIZE(args);
    // Without keywords the tuple's own item array serves as the argument vector, so nothing is
    // allocated. An empty mapping counts as no keywords and passes null names, which
    // bind_positional requires for its short path.
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) {
        return function->vectorcall(callable, &PyTuple_GET_ITEM(args, 0),
                                    static_cast<size_t>(npositional), nullptr);
    }
    Py_ssize_t nkeywords = PyDict_GET_SIZE(kwargs);
    // Positional values come first, then one value per keyword in the order of `kwnames`. A call
    // f(1, 2, c=3) has npositional 2 and nkeywords 1, so it becomes the values 1, 2, 3 with the
    // names ("c",).
    PyObject** values = PyMem_New(PyObject*, npositional + nkeywords);
    if (!values) {
        return PyErr_NoMemory();
    }
    PyObject* kwnames = PyTuple_New(nkeywords);
    if (!kwnames) {
        PyMem_Free(values);
        return nullptr;
    }
    // The array takes its own references: code run by the call may change `kwargs`, and a value
    // dropped from it must stay alive until the call returns.
    for (Py_ssize_t index = 0; index < npositional; ++index) {
        values[index] = Py_NewRef(PyTuple_GET_ITEM(args, index));
    }
    Py_ssize_t position = 0;
    Py_ssize_t filled = 0;
    PyObject* key;
    PyObject* value;
    bool all_strings = true;
    // PyDict_Next lends its key and value, so both are referenced before they are stored. The
    // bound on `filled` keeps the writes inside the two containers sized above.
    while (filled < nkeywords && PyDict_Next(kwargs, &position, &key, &value)) {
        all_strings = all_strings && PyUnicode_Check(key);
        PyTuple_SET_ITEM(kwnames, filled, Py_NewRef(key));
        values[npositional + filled] = Py_NewRef(value);
        ++filled;
    }
    PyObject* result = nullptr;
    // A key that is no str is refused here, before the function is entered. The copying loop still
    // runs to its end, so one cleanup below serves both outcomes.
    if (!all_strings) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    } else {
        result = function->vectorcall(callable, values, static_cast<size_t>(npositional), kwnames);
    }
    // Releases exactly the slots that were filled. The result, or null with its error set, passes
    // through to the caller.
    for (Py_ssize_t index = 0; index < npositional + filled; ++index) {
        Py_DECREF(values[index]);
    }
    Py_DECREF(kwnames);
    PyMem_Free(values);
    return result;
}

// Makes the object behave as a Python function stored in a class: read through the class it is
// returned as it is, read through an instance it becomes a method bound to that instance.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) noexcept {
    if (!instance) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

// %V takes two arguments, an object and a C string printed when the object is null, so a function
// whose qualname was cleared still prints, with "?".
PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat(kReprFormat.text, as_function(self)->qualname, "?", self);
}

// A str returned from __reduce__ tells pickle to save the object as a global of that name, so the
// function is pickled by reference and not by content.
PyObject* function_reduce(PyObject* self, PyObject* /*ignored*/) noexcept {
    return none_if_empty(as_function(self)->qualname);
}

// ---- Garbage collection -------------------------------------------------------

// Every reference is visited: callers can store anything in any field (an
// annotation, a str subclass as __name__) and so close a cycle through it.
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* function = as_function(self);
    // An instance of a heap type owns a reference to its type, so the collector must be shown it
    // too. The `self` field is left out because create_function_object stores it without taking a
    // reference.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->module);
    Py_VISIT(function->dict);
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->doc);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->defaults);
    Py_VISIT(function->kwdefaults);
    Py_VISIT(function->annotations);
    Py_VISIT(function->coroutine_marker);
    return 0;
}

// Py_CLEAR empties each field before releasing its value, so code run by the release finds null
// and not a dying object. The type's reference stays, since function_dealloc still needs it.
int function_clear(PyObject* self) noexcept {
    FunctionObject* function = as_function(self);
    Py_CLEAR(function->module);
    Py_CLEAR(function->dict);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->code);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->kwdefaults);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->coroutine_marker);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    // Read first, because the object's memory is gone by the time the type is released.
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before any field is released: a release can start a collection, which must not
    // traverse a half-cleared object.
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// ---- Attributes -----------------------------------------------------------------

PyObject* get_doc(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    // Null means that the text was not yet asked for. The str is made from the description at the
    // first read and kept, so later reads return the same object.
    if (!function->doc) {
        const char* docstring = function->description->docstring;
        if (!docstring) {
            Py_RETURN_NONE;
        }
        function->doc = PyUnicode_FromString(docstring);
        if (!function->doc) {
            return nullptr;
        }
    }
    return Py_NewRef(function->doc);
}

int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    // Deleting stores None and not null, since null would make get_doc bring the description's
    // docstring back.
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* get_name(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    // Made at the first read, as the docstring is, but interned, because names are commonly used
    // as lookup keys.
    if (!function->name) {
        function->name = PyUnicode_InternFromString(function->description->name);
        if (!function->name) {
            return nullptr;
        }
    }
    return Py_NewRef(function->name);
}

int set_name(PyObject* self, PyObject* value, void*) noexcept {
    // A deletion arrives as a null value and gets the same TypeError as a wrong type. Subclasses
    // of str are accepted.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_function(self)->name, Py_NewRef(value));
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) noexcept {
    return none_if_empty(as_function(self)->qualname);
}

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_function(self)->qualname, Py_NewRef(value));
    return 0;
}

PyObject* get_dict(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    // The dict is stored before it is returned, so entries the caller adds become attributes of
    // the function.
    if (!function->dict) {
        function->dict = PyDict_New();
        if (!function->dict) {
            return nullptr;
        }
    }
    return Py_NewRef(function->dict);
}

int set_dict(PyObject* self, PyObject* value, void*) noexcept {
    if (!value) {
        // A null value is a deletion, refused with a message of its own before the type check
        // could read the pointer.
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_XSETREF(as_function(self)->dict, Py_NewRef(value));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) noexcept {
    return none_if_empty(as_function(self)->globals);
}

// There are no closure cells to report, so the answer is None for every function.
PyObject* get_closure(PyObject*, void*) noexcept {
    Py_RETURN_NONE;
}

PyObject* get_code(PyObject* self, void*) noexcept {
    return none_if_empty(as_function(self)->code);
}

PyObject* get_defaults(PyObject* self, void*) noexcept {
    return none_if_empty(as_function(self)->defaults);
}

// Calls bind with defaults fixed in their argument handlers, so a new value
// only changes what introspection reports; the warning says so.  `value` is
// None, null (delete) or an object that `accepted` approves.
int store_introspected_defaults(PyObject*& field, PyObject* value, bool (*accepted)(PyObject*),
                                const char* type_message, const char* warning) noexcept {
    // None and deletion both empty the field, which none_if_empty then reads back as None.
    if (value == Py_None) {
        value = nullptr;
    }
    if (value && !accepted(value)) {
        PyErr_SetString(PyExc_TypeError, type_message);
        return -1;
    }
    // Warned before the store: where a warning filter turns the warning into an exception, the
    // setter fails and the old value stays.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) {
        return -1;
    }
    Py_XSETREF(field, Py_XNewRef(value));
    return 0;
}

int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    // The lambda turns the macro's result into a bool and, capturing nothing, converts to the
    // plain function pointer the helper takes.
    return store_introspected_defaults(
        as_function(self)->defaults, value, [](PyObject* v) { return bool(PyTuple_Check(v)); },
        "__defaults__ must be set to a tuple object", kDefaultsWarning.text);
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
    return none_if_empty(as_function(self)->kwdefaults);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    // The dict is kept itself, not copied, so later changes to it show in __kwdefaults__.
    return store_introspected_defaults(
        as_function(self)->kwdefaults, value, [](PyObject* v) { return bool(PyDict_Check(v)); },
        "__kwdefaults__ must be set to a dict object", kKwdefaultsWarning.text);
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    // An empty field yields a new dict that is also stored, so annotations written into the result
    // are kept.
    if (!function->annotations) {
        function->annotations = PyDict_New();
        if (!function->annotations) {
            return nullptr;
        }
    }
    return Py_NewRef(function->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    // None and deletion empty the field, so the next read gives a fresh empty dict and not None.
    if (value == Py_None) {
        value = nullptr;
    }
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

// No function object is made with the coroutine flag, and nothing can set
// it, so the value is always False.
PyObject* get_is_coroutine(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    if (!function->coroutine_marker) {
        function->coroutine_marker = Py_NewRef(Py_False);
    }
    return Py_NewRef(function->coroutine_marker);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The three offset entries are more than attributes: type creation takes from them where each
// instance keeps its dict, weak reference list and vectorcall pointer. They must keep these names,
// this type and the read-only flag.
PyMemberDef function_members[] = {
    {"__module__", _Py_T_OBJECT,  // reads an empty field as None
     offsetof(FunctionObject, module), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A func_ name and its double-underscore twin share getter and setter, so both see one field.
// Entries without a setter are read-only. The __doc__ entry also lands in the type's own dict,
// where metatype_get_doc has to look past it.
PyGetSetDef function_getset[] = {
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"func_dict", get_dict, set_dict, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no documentation slot, so the type's tp_doc is null and reading __doc__ on the type
// itself gives None.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {0, nullptr},
};

// The type name carries the defining module; filled in once it is known.
char function_type_name[256];

// The vectorcall flag relies on the __vectorcalloffset__ member. The method-descriptor flag lets
// the interpreter call obj.f(x) as f(obj, x) without making a method object, which is right only
// while function_descr_get binds in just that way. Calling the type from Python raises a
// TypeError; create_function_object makes the instances.
PyType_Spec function_spec = {
    function_type_name,
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// The host's type creation can fail to copy the type name without setting
// an error; that failure is a MemoryError.
bool type_creation_failed() noexcept {
    if (!PyErr_Occurred()) {
        PyErr_NoMemory();
    }
    // The result is constant so that obtain_function_type can return this call directly.
    return false;
}

}  // namespace

bool obtain_function_type(FunctionModuleState& state, const char* module_name) noexcept {
    // Must come before both creations, since the spec points at this buffer and the metatype's
    // name is built from it. For module "pkg.mod" it holds "pkg.mod." and then kFunctionTypeName.
    // A name over 255 bytes is cut.
    std::snprintf(function_type_name, sizeof function_type_name, "%s.%s", module_name,
                  kFunctionTypeName);
    // Made first because the function-object type is an instance of it. Its base is `type`, which
    // any class of classes must derive from.
    OwnedRef metatype = OwnedRef::steal(PyType_FromMetaclass(
        nullptr, nullptr, function_metatype_spec(function_type_name),
        reinterpret_cast<PyObject*>(&PyType_Type)));
    if (!metatype) {
        return type_creation_failed();
    }
    OwnedRef type = OwnedRef::steal(PyType_FromMetaclass(
        reinterpret_cast<PyTypeObject*>(metatype.get()), nullptr, &function_spec, nullptr));
    // A failure here leaves the state as it was, with any earlier pair of types still in place.
    if (!type) {
        return type_creation_failed();
    }
    // Both are in place before the old ones go: their release can run code.
    PyObject* old_metatype = state.function_metatype;
    PyObject* old_type = state.function_type;
    state.function_metatype = metatype.release();
    state.function_type = type.release();
    // Both old pointers are null the first time, hence the null-tolerant release.
    Py_XDECREF(old_type);
    Py_XDECREF(old_metatype);
    return true;
}

PyObject* create_function_object(const FunctionModuleState& state, const FunctionDescription* description,
                                 PyObject* qualname, PyObject* module_name, PyObject* globals,
                                 PyObject* code) noexcept {
    // The allocation sets up only the object header and takes a reference to the type, which
    // function_dealloc gives back. Each remaining field holds garbage until it is assigned below,
    // so a field added to FunctionObject needs its line here.
    FunctionObject* function =
        PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(state.function_type));
    if (!function) {
        return nullptr;
    }
    // Kept as a plain pointer, and get_name and get_doc read it long after creation, so the
    // description must outlive the function.
    function->description = description;
    // Not counted: a reference to itself would keep the function from ever reaching a count of
    // zero.
    function->self = reinterpret_cast<PyObject*>(function);
    function->module = Py_XNewRef(module_name);
    function->weakreflist = nullptr;
    // Copied into the instance because the interpreter finds the entry point at an offset inside
    // the object.
    function->vectorcall = description->vectorcall;
    function->dict = nullptr;
    function->name = nullptr;
    function->qualname = Py_XNewRef(qualname);
    function->doc = nullptr;
    function->globals = Py_XNewRef(globals);
    function->code = Py_XNewRef(code);
    function->flags = 0;
    function->defaults = nullptr;
    function->kwdefaults = nullptr;
    function->annotations = nullptr;
    function->coroutine_marker = nullptr;
    // Tracking comes last, since from here on a collection may traverse the object and would
    // follow any unset field.
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject*>(function);
}

// Sets what __defaults__ reports, without the type check and warning of set_defaults. Argument
// binding reads Signature::defaults instead, so the caller has to keep the two in agreement. Null
// empties the field.
void attach_defaults(PyObject* function, PyObject* defaults) noexcept {
    Py_XSETREF(as_function(function)->defaults, Py_XNewRef(defaults));
}

}  // namespace frame
