// Traceback entries: the frame a failure adds to the traceback of its
// exception, naming the module's source path and the failing line, with the
// cache of the code objects those frames carry.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include "module_frame/module_state.hpp"

namespace frame {

// Returns a new reference to the code object for (function_name, line), made
// on first use, or null with an error set.
PyObject* code_for_entry(ModuleState& state, const char* function_name, int line,
                         const char* source_path) noexcept;

// Called after a traceback entry is made, with the entry's file name (a str),
// so that the host's source lookup can find the module's listing.  Never
// raises, leaves the pending exception alone.
using ListingOffer = void (*)(const ModuleState& state, PyObject* source_path) noexcept;

// Adds one entry (function name, line, source path) to the traceback of the
// pending exception, then offers the listing through `offer_listing`.  If
// the entry cannot be made, the error of making it is raised instead, with
// the pending exception as its context.  The function name must be static
// text: the code-object cache keeps the pointer.  One instance per module,
// so that the offer is a direct call, made from one place.
template <ListingOffer offer_listing>
void add_traceback_entry(ModuleState& state, const char* function_name, int line,
                         const char* source_path) noexcept {
    // Set aside for the whole construction: making the frame reads the
    // namespace, whose keys can run Python code, which must not run with an
    // exception pending.
    PyObject* exception = PyErr_GetRaisedException();
    if (!exception) {
        return;  // nothing to attach the entry to
    }
    PyObject* traceback = PyException_GetTraceback(exception);
    PyFrameObject* frame_object = nullptr;
    PyObject* code = code_for_entry(state, function_name, line, source_path);
    if (code) {
        frame_object = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                                   state.module_namespace, nullptr);
    }
    // Code run meanwhile may have changed the traceback; the entry goes onto
    // the one the exception had.
    PyObject* current = PyException_GetTraceback(exception);
    if (current != traceback) {
        PyException_SetTraceback(exception, traceback ? traceback : Py_None);
    }
    Py_XDECREF(current);
    Py_XDECREF(traceback);
    if (!frame_object) {
        Py_XDECREF(code);
        _PyErr_ChainExceptions1(exception);
        return;
    }
    PyErr_SetRaisedException(exception);
    // The code object's first line is `line`, so the entry reports it.
    PyTraceBack_Here(frame_object);
    Py_DECREF(frame_object);
    offer_listing(state, reinterpret_cast<PyCodeObject*>(code)->co_filename);
    Py_DECREF(code);
}


// A module's add_traceback_entry, as its description hands it to the exec step.
using TracebackEntryMaker = void (*)(ModuleState& state, const char* function_name, int line,
                                     const char* source_path) noexcept;

}  // namespace frame
