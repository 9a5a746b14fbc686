#include "module_frame/traceback_entry.hpp"

#include <frameobject.h>

#include <cstddef>
#include <cstring>

namespace frame {
namespace {

// Orders cache entries by line, then by function name.
int compare_entry(const CodeCacheEntry& entry, int line, const char* function_name) noexcept {
    if (entry.line != line) {
        return entry.line < line ? -1 : 1;
    }
    return std::strcmp(entry.function_name, function_name);
}

// Position of the first cache entry that does not order before (line, function_name).
std::int32_t cache_position(const CodeCache& cache, int line, const char* function_name) noexcept {
    std::int32_t low = 0;
    std::int32_t high = cache.count;
    while (low < high) {
        std::int32_t middle = low + (high - low) / 2;
        if (compare_entry(cache.entries[middle], line, function_name) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Caches `code` for (function_name, line); on an allocation failure the code
// is simply not cached.  Never raises.
void cache_code(CodeCache& cache, PyObject* code, int line, const char* function_name) noexcept {
    constexpr std::int32_t kGrowth = 64;
    if (!cache.entries) {
        auto* entries = static_cast<CodeCacheEntry*>(PyMem_Malloc(kGrowth * sizeof(CodeCacheEntry)));
        if (!entries) {
            return;
        }
        entries[0] = {Py_NewRef(code), line, function_name};
        cache.entries = entries;
        cache.capacity = kGrowth;
        cache.count = 1;
        return;
    }
    std::int32_t position = cache_position(cache, line, function_name);
    if (cache.count == cache.capacity) {
        std::size_t new_capacity = static_cast<std::size_t>(cache.capacity) + kGrowth;
        auto* entries = static_cast<CodeCacheEntry*>(
            PyMem_Realloc(cache.entries, new_capacity * sizeof(CodeCacheEntry)));
        if (!entries) {
            return;
        }
        cache.entries = entries;
        cache.capacity = static_cast<std::int32_t>(new_capacity);
    }
    for (std::int32_t index = cache.count; index > position; --index) {
        cache.entries[index] = cache.entries[index - 1];
    }
    cache.entries[position] = {Py_NewRef(code), line, function_name};
    ++cache.count;
}

// Returns a new reference to the code object for (function_name, line), made
// on first use, or null with an error set.
PyObject* code_for_entry(ModuleState& state, const char* function_name, int line,
                         const char* source_path) noexcept {
    CodeCache& cache = state.code_cache;
    if (cache.entries) {
        std::int32_t position = cache_position(cache, line, function_name);
        if (position < cache.count &&
            compare_entry(cache.entries[position], line, function_name) == 0) {
            return Py_NewRef(cache.entries[position].code);
        }
    }
    PyCodeObject* code = PyCode_NewEmpty(source_path, function_name, line);
    if (!code) {
        return nullptr;
    }
    cache_code(cache, reinterpret_cast<PyObject*>(code), line, function_name);
    return reinterpret_cast<PyObject*>(code);
}

}  // namespace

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
    if (state.offer_source_listing) {
        state.offer_source_listing(state, reinterpret_cast<PyCodeObject*>(code)->co_filename);
    }
    Py_DECREF(code);
}

}  // namespace frame
