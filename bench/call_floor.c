/* The benchmark's floor: the cheapest call the interpreter can make of a
 * callable of a type of its own.  `call_floor.constant` accepts any
 * arguments and returns None through its vector call, so a case's call
 * written with it in place of the function costs the interpreter's entry and
 * nothing else.  `call_floor.measured(function, *args)` calls function(*args)
 * from a C function of this file, which the instruction counts toggle
 * collection on: every host's binary may be stripped, but this one is not.
 * Built by scripts/bench, never installed with the package. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
} Floor;

static PyObject* floor_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) {
    (void)callable;
    (void)args;
    (void)nargsf;
    (void)kwnames;
    Py_RETURN_NONE;
}

static PyMemberDef floor_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Floor, vectorcall), Py_READONLY, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyType_Slot floor_slots[] = {
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_members, floor_members},
    {0, NULL},
};

static PyType_Spec floor_spec = {
    "call_floor.Floor",
    sizeof(Floor),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    floor_slots,
};

static int floor_exec(PyObject* module) {
    PyObject* type = PyType_FromSpec(&floor_spec);
    if (type == NULL) {
        return -1;
    }
    Floor* constant = PyObject_New(Floor, (PyTypeObject*)type);
    Py_DECREF(type);  /* the instance holds the type */
    if (constant == NULL) {
        return -1;
    }
    constant->vectorcall = floor_vectorcall;
    int added = PyModule_AddObjectRef(module, "constant", (PyObject*)constant);
    Py_DECREF(constant);
    return added;
}

/* Calls args[0](*args[1:]); the instruction counts collect inside it only. */
static PyObject* call_floor_measured(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    (void)module;
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "measured() needs a function to call");
        return NULL;
    }
    return PyObject_Vectorcall(args[0], args + 1, (size_t)(nargs - 1), NULL);
}

static PyMethodDef floor_methods[] = {
    {"measured", (PyCFunction)(void (*)(void))call_floor_measured, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot floor_module_slots[] = {
    {Py_mod_exec, (void*)floor_exec},
    {0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "call_floor", NULL, 0, floor_methods, floor_module_slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_call_floor(void) {
    return PyModuleDef_Init(&floor_module);
}
