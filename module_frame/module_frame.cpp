#include "module_frame/module_frame.hpp"

#include "module_frame/function_object.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/source_listing.hpp"

#include <frameobject.h>

#include <cstdio>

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
// already taken (as it is for a normal import).
int register_module(const ModuleDescription& description, PyObject* module) noexcept {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (!modules) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "no module table");
        }
        return -1;
    }
    if (PyDict_GetItemString(modules, description.qualified_name)) {
        return 0;
    }
    return PyDict_SetItemString(modules, description.qualified_name, module);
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
        if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) {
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
    if (register_module(description, module) < 0) {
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
error_without_entry:
    // The next import builds a new module; everything else stays in the record.
    Py_CLEAR(state.module);
    return -1;
}

// Position of the first cache entry whose line is not less than `line`.
std::int32_t cache_position(const CodeCache& cache, int line) noexcept {
    std::int32_t low = 0;
    std::int32_t high = cache.count;
    while (low < high) {
        std::int32_t middle = low + (high - low) / 2;
        if (cache.entries[middle].line < line) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Caches `code` for `line`; on an allocation failure the code is simply not
// cached.  Never raises.
void cache_code(CodeCache& cache, PyObject* code, int line) noexcept {
    constexpr std::int32_t kGrowth = 64;
    if (!cache.entries) {
        auto* entries = static_cast<CodeCacheEntry*>(PyMem_Malloc(kGrowth * sizeof(CodeCacheEntry)));
        if (!entries) {
            return;
        }
        entries[0] = {Py_NewRef(code), line};
        cache.entries = entries;
        cache.capacity = kGrowth;
        cache.count = 1;
        return;
    }
    std::int32_t position = cache_position(cache, line);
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
    cache.entries[position] = {Py_NewRef(code), line};
    ++cache.count;
}

// Returns a new reference to the code object for `line`, made on first use.
// Keeps the pending exception pending; returns null (with the creation
// failure pending instead) if no code object can be made.
PyObject* code_for_line(ModuleState& state, const char* function_name, int line,
                        const char* source_path) noexcept {
    CodeCache& cache = state.code_cache;
    if (cache.entries) {
        std::int32_t position = cache_position(cache, line);
        if (position < cache.count && cache.entries[position].line == line) {
            return Py_NewRef(cache.entries[position].code);
        }
    }
    PyObject* exception = PyErr_GetRaisedException();
    PyObject* traceback = exception ? PyException_GetTraceback(exception) : nullptr;
    PyCodeObject* code = PyCode_NewEmpty(source_path, function_name, line);
    if (!code) {
        Py_XDECREF(traceback);
        Py_XDECREF(exception);
        return nullptr;
    }
    if (exception) {
        PyObject* current = PyException_GetTraceback(exception);
        if (current != traceback) {
            PyException_SetTraceback(exception, traceback ? traceback : Py_None);
        }
        Py_XDECREF(current);
        PyErr_SetRaisedException(exception);
    }
    Py_XDECREF(traceback);
    cache_code(cache, reinterpret_cast<PyObject*>(code), line);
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
    if (!PyErr_Occurred()) {
        return;  // nothing to attach the entry to
    }
    PyObject* code = code_for_line(state, function_name, line, source_path);
    if (!code) {
        return;
    }
    PyFrameObject* frame_object = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                                              state.module_namespace, nullptr);
    if (frame_object) {
        // The code object's first line is `line`, so the entry reports it.
        PyTraceBack_Here(frame_object);
        Py_DECREF(frame_object);
        offer_source_listing(state, reinterpret_cast<PyCodeObject*>(code)->co_filename);
    }
    Py_DECREF(code);
}

}  // namespace frame
