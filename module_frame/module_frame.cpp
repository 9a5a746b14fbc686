#include "module_frame/module_frame.hpp"

#include "module_frame/function_object.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/source_listing.hpp"

#include <frameobject.h>

#include <cstdio>
#include <cstring>

namespace frame {
namespace {

ModuleDefinition& definition_of(PyModuleDef* def) noexcept {
    return *reinterpret_cast<ModuleDefinition*>(def);
}

// Copies one spec attribute into the module dictionary.  A missing attribute
// is accepted; None is stored unless skip_none is set.  0, or -1 with an error.
int copy_spec_attribute(PyObject* spec, const char* attribute, PyObject* module_dict,
                        const char* key, bool skip_none) noexcept {
    OwnedRef value = OwnedRef::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(module_dict, key, value.get());
}

PyObject* create_module(PyObject* spec, PyModuleDef* def) noexcept {
    ModuleState& state = *definition_of(def).state;

    std::int64_t current_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current_id == -1) {
        return nullptr;
    }
    // Recorded before anything else can fail, and never reset.
    if (state.owning_interpreter_id == -1) {
        state.owning_interpreter_id = current_id;
    } else if (state.owning_interpreter_id != current_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    // The module lives until the process ends: importing it again gives it back.
    if (state.module) {
        return Py_NewRef(state.module);
    }

    OwnedRef module;
    {
        OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(spec, "name"));
        if (!name) {
            return nullptr;
        }
        module = OwnedRef::steal(PyModule_NewObject(name.get()));
    }
    if (!module) {
        return nullptr;
    }
    PyObject* module_dict = PyModule_GetDict(module.get());  // borrowed
    if (!module_dict) {
        return nullptr;
    }
    if (copy_spec_attribute(spec, "loader", module_dict, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", module_dict, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", module_dict, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", module_dict, "__path__",
                            true) < 0) {
        return nullptr;
    }
    return module.release();
}

// Warns when the runtime's major.minor differs from the one compiled for.
int check_runtime_version(const ModuleDescription& description) noexcept {
    const unsigned long runtime = Py_Version;
    const int runtime_major = static_cast<int>((runtime >> 24) & 0xFF);
    const int runtime_minor = static_cast<int>((runtime >> 16) & 0xFF);
    if (runtime_major == description.compiled_major &&
        runtime_minor == description.compiled_minor) {
        return 0;
    }
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  description.compiled_major, description.compiled_minor,
                  description.qualified_name, "does not match", runtime_major, runtime_minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

// Creates every table entry and hashes it once, so later lookups can hand
// the stored hash to the dictionary.  A re-run after a failed import
// replaces, and releases, what an earlier run left.
int create_strings(ModuleState& state, const StringEntry* table) noexcept {
    for (int index = 0; table[index].text; ++index) {
        const StringEntry& entry = table[index];
        PyObject* object = (entry.flags & kInternedEntry)
                               ? PyUnicode_InternFromString(entry.text)
                               : PyUnicode_FromStringAndSize(entry.text, entry.size - 1);
        if (!object) {
            return -1;
        }
        Py_XSETREF(state.strings[index], object);
        if (PyObject_Hash(object) == -1) {
            return -1;
        }
    }
    return 0;
}

// Enters the module under its fully qualified name unless that name is
// already taken (as it is for a normal import).  1 when this call made the
// entry, 0 when the name was taken, -1 with an error set.
int register_module(ModuleState& state, const ModuleDescription& description,
                    PyObject* module) noexcept {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (!modules) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "no module table");
        }
        return -1;
    }
    if (!state.qualified_name) {
        state.qualified_name = PyUnicode_FromString(description.qualified_name);
        if (!state.qualified_name) {
            return -1;
        }
    }
    if (PyDict_GetItemWithError(modules, state.qualified_name)) {
        return 0;
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    return PyDict_SetItem(modules, state.qualified_name, module) < 0 ? -1 : 1;
}

// Takes back the entry that registration made for a module whose import
// failed, as the import system does for the name it imports, unless the
// entry no longer holds that module.  The pending exception stays pending;
// an error of the removal is raised with it as its context.
void unregister_module(const ModuleState& state, PyObject* module) noexcept {
    PyObject* exception = PyErr_GetRaisedException();
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (modules) {
        PyObject* entry = PyDict_GetItemWithError(modules, state.qualified_name);  // borrowed
        if (entry == module) {
            PyDict_DelItem(modules, state.qualified_name);
        }
    }
    _PyErr_ChainExceptions1(exception);
}

int exec_module(PyObject* module) noexcept {
    PyModuleDef* def = PyModule_GetDef(module);
    if (!def) {
        return -1;
    }
    const ModuleDescription& description = *definition_of(def).description;
    ModuleState& state = *definition_of(def).state;

    if (state.module) {
        if (state.module == module) {
            return 0;  // reload, or the stored module given back by the create step
        }
        PyErr_SetString(PyExc_RuntimeError, description.reinitialisation_message);
        return -1;
    }
    state.module = Py_NewRef(module);

    int line = 1;  // source line of a failure once the strings exist
    int registered = 0;  // 1 once registration has made an entry
    {
        PyObject* module_dict = PyModule_GetDict(module);  // borrowed
        if (!module_dict) {
            goto error_without_entry;
        }
        Py_XSETREF(state.module_namespace, Py_NewRef(module_dict));

        PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
        if (!builtins) {
            goto error_without_entry;
        }
        Py_XSETREF(state.builtins, Py_NewRef(builtins));
        if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) {
            goto error_without_entry;
        }
    }
    if (check_runtime_version(description) < 0) {
        goto error_without_entry;
    }
    {
        PyObject* empty_tuple = PyTuple_New(0);
        if (!empty_tuple) {
            goto error_without_entry;
        }
        Py_XSETREF(state.empty_tuple, empty_tuple);
        PyObject* empty_bytes = PyBytes_FromStringAndSize("", 0);
        if (!empty_bytes) {
            goto error_without_entry;
        }
        Py_XSETREF(state.empty_bytes, empty_bytes);
    }
    if (create_strings(state, description.string_table) < 0) {
        goto error_without_entry;
    }

    // From here on every failure carries a traceback entry.
    if (description.has_module_functions && obtain_function_type(state, description.qualified_name) < 0) {
        goto error;
    }
    registered = register_module(state, description, module);
    if (registered < 0) {
        goto error;
    }
    if (description.prepare_functions && description.prepare_functions(state) < 0) {
        goto error;
    }
    line = description.run_statements(state);
    if (line != 0) {
        goto error;
    }
    return 0;

error:
    add_traceback_entry(state, description.init_name, line, description.source_path);
    if (registered == 1) {
        unregister_module(state, module);
    }
error_without_entry:
    // The next import builds a new module; everything else stays in the record.
    Py_CLEAR(state.module);
    return -1;
}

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

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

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
    offer_source_listing(state, reinterpret_cast<PyCodeObject*>(code)->co_filename);
    Py_DECREF(code);
}

}  // namespace frame
