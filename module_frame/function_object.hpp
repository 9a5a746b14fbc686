// Function objects: the callables through which callers reach module
// functions, with the attributes of an interpreted function; their vector
// call entries, the recursion guard of those calls, and the direct call of
// one module function from another.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module_frame/module_state.hpp"

namespace frame {

// The function-object type's name, after its module's: what its repr and its
// warnings call it, and the stem of its metatype's name.
inline constexpr char kFunctionTypeName[] = "ostrel";

// Binds the arguments and runs the body.  `args` holds `npositional`
// positional values followed by one value per name in `kwnames` (or null).
// Returns a new reference, or null with an error set and a traceback entry.
using ArgumentHandler = PyObject* (*)(PyObject* self, PyObject* const* args,
                                      Py_ssize_t npositional, PyObject* kwnames);

// One static record per module function.
struct FunctionDescription {
    const char* name;
    vectorcallfunc vectorcall;  // the function's entry: vectorcall_entry of its argument handler
    const char* docstring;      // UTF-8, or null
};

struct FunctionObject {
    PyObject_HEAD
    const FunctionDescription* description;
    PyObject* self;            // this object; no reference of its own
    PyObject* module;
    PyObject* weakreflist;
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    std::int32_t flags;         // always 0: no function of ours is a coroutine function
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* coroutine_marker;
};

// Creates the metatype and the function-object type, named after the module
// that defines them, and stores both in the record.  False with an error set.
bool obtain_function_type(FunctionModuleState& state, const char* module_name) noexcept;

// Returns a new function object (or null with an error set).  Takes its own
// references to the arguments.
PyObject* create_function_object(const FunctionModuleState& state, const FunctionDescription* description,
                                 PyObject* qualname, PyObject* module_name, PyObject* globals,
                                 PyObject* code) noexcept;

// Calls of this module's function objects now running, on any thread.
inline int running_calls = 0;
inline constexpr int kUnguardedCalls = 32;

// Whether a call of a function object of ours takes the host's recursion
// guard.  Shallow nesting cannot exhaust the C stack; past it, every further
// call takes the guard, which turns a cycle of C-level calls (a function
// reached again through a C callable such as functools.partial, with no
// interpreted frame in between to count the depth) into RecursionError.  The
// count spans all threads, so it never counts fewer calls than one thread has
// open.
inline bool needs_recursion_guard() noexcept {
    return running_calls >= kUnguardedCalls;
}

// Runs `run` as a call of ours, counted.
template <typename Run>
[[gnu::always_inline]] inline PyObject* counted_call(Run run) noexcept {
    ++running_calls;
    PyObject* result = run();
    --running_calls;
    return result;
}

// Runs `run` as a call of ours under the host's recursion guard.
template <typename Run>
[[gnu::noinline]] PyObject* deep_call(Run run) noexcept {
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    PyObject* result = counted_call(run);
    Py_LeaveRecursiveCall();
    return result;
}

// Runs `run` as a call of a function object of ours, guarded as its vector
// call would be.
template <typename Run>
[[gnu::always_inline]] inline PyObject* guarded_call(Run run) noexcept {
    return needs_recursion_guard() ? deep_call(run) : counted_call(run);
}

// The vector call of a function object whose argument handler is `handler`:
// one entry per function, so that the handler's binding folds into it.  The
// guarded path has an entry of its own, so that the usual one keeps no frame
// for it.
template <ArgumentHandler handler>
[[gnu::noinline]] PyObject* deep_vectorcall_entry(PyObject* callable, PyObject* const* args,
                                                  size_t nargsf, PyObject* kwnames) noexcept {
    return deep_call([=] { return handler(callable, args, PyVectorcall_NARGS(nargsf), kwnames); });
}

template <ArgumentHandler handler>
PyObject* vectorcall_entry(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    if (needs_recursion_guard()) {
        return deep_vectorcall_entry<handler>(callable, args, nargsf, kwnames);
    }
    return counted_call([=] { return handler(callable, args, PyVectorcall_NARGS(nargsf), kwnames); });
}

// Whether `callable` is a function object of exactly this module's type,
// made from `description`.  Then nothing a caller can reach changes what
// calling it does: the type is immutable, the vector call and description
// are fixed at creation, __code__ cannot be set, and __defaults__ and
// __kwdefaults__ only change what introspection reports.
inline bool is_function_of(const FunctionModuleState& state, PyObject* callable,
                           const FunctionDescription* description) noexcept {
    return Py_TYPE(callable) == reinterpret_cast<PyTypeObject*>(state.function_type) &&
           reinterpret_cast<FunctionObject*>(callable)->description == description;
}

// Calls `callable` with positional arguments only.  A function object of ours
// goes straight to its vector call; any other callable takes the host's.
inline PyObject* call_function(const FunctionModuleState& state, PyObject* callable,
                               PyObject* const* args, Py_ssize_t npositional) noexcept {
    if (Py_TYPE(callable) == reinterpret_cast<PyTypeObject*>(state.function_type)) {
        return reinterpret_cast<FunctionObject*>(callable)->vectorcall(
            callable, args, static_cast<size_t>(npositional), nullptr);
    }
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(npositional), nullptr);
}

// Attaches the default values without the warning of a __defaults__ store.
void attach_defaults(PyObject* function, PyObject* defaults) noexcept;

}  // namespace frame
