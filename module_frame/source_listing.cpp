#include "module_frame/source_listing.hpp"

#include "module_frame/owned_ref.hpp"
#include "module_frame/python_semantics/module_names.hpp"
#include "module_frame/python_semantics/watched_lookup.hpp"

#include <cstdio>
#include <cstring>

namespace frame {
namespace {

// linecache's lazy loader for one listing: `path` is the listing's file name.
// Returns the text, or None when the file cannot be read (linecache then has
// no lines for it).
PyObject* read_listing(PyObject* path, PyObject* /*unused*/) noexcept {
    OwnedRef encoded = OwnedRef::steal(PyUnicode_EncodeFSDefault(path));
    if (!encoded) {
        return nullptr;
    }
    std::FILE* file = std::fopen(PyBytes_AS_STRING(encoded.get()), "rb");
    if (!file) {
        Py_RETURN_NONE;
    }
    OwnedRef text;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        long size = std::ftell(file);
        if (size >= 0 && std::fseek(file, 0, SEEK_SET) == 0) {
            OwnedRef bytes = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, size));
            if (bytes && std::fread(PyBytes_AS_STRING(bytes.get()), 1, static_cast<std::size_t>(size),
                                    file) == static_cast<std::size_t>(size)) {
                text = OwnedRef::steal(
                    PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), size, "replace"));
            }
        }
    }
    std::fclose(file);
    if (!text && !PyErr_Occurred()) {
        Py_RETURN_NONE;
    }
    return text.release();
}

PyMethodDef read_listing_def = {"read_listing", read_listing, METH_NOARGS, nullptr};

// True when linecache already has lines for the path, or our loader for them.
bool already_offered(PyObject* entry) noexcept {
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 1) {
        return true;  // lines, or something of the caller's: left alone
    }
    PyObject* loader = PyTuple_GET_ITEM(entry, 0);
    return PyCFunction_Check(loader) && PyCFunction_GET_FUNCTION(loader) == read_listing;
}

// Returns a new reference to the listing's file name: the module file's
// directory and the last part of the source path; null (maybe with an error
// set) when the module has no file name.
PyObject* listing_path(const ModuleState& state, const char* source_path) noexcept {
    OwnedRef file = OwnedRef::steal(dict_item_named(state.module_namespace, "__file__"));
    if (!file || !PyUnicode_Check(file.get())) {
        return nullptr;
    }
    Py_ssize_t slash = PyUnicode_FindChar(file.get(), '/', 0, PyUnicode_GET_LENGTH(file.get()), -1);
    if (slash < 0) {
        return nullptr;
    }
    OwnedRef directory = OwnedRef::steal(PyUnicode_Substring(file.get(), 0, slash + 1));
    if (!directory) {
        return nullptr;
    }
    const char* last_slash = std::strrchr(source_path, '/');
    return PyUnicode_FromFormat("%U%s", directory.get(), last_slash ? last_slash + 1 : source_path);
}

// Interned once and kept: the names are looked up at every failure.
PyObject* linecache_name = nullptr;
PyObject* cache_name = nullptr;

// What the last failure found: that linecache holds lines or our loader for
// `source_path`.  It holds while the dictionaries that finding read stay as
// they were, which the dictionary watcher and their versions tell, so that a
// failing call pays a comparison instead of three lookups.
struct OfferWatch {
    CacheState state = CacheState::kUnknown;  // kValid: known to be offered
    PyObject* source_path = nullptr;          // strong reference
    PyObject* dictionaries[3] = {};           // strong references: their versions are read
    DictVersion versions[3];

    bool offered(PyObject* path) const noexcept {
        if (state != CacheState::kValid || source_path != path) {
            return false;
        }
        for (int index = 0; index < 3; ++index) {
            if (!versions[index].matches(dictionaries[index])) {
                return false;
            }
        }
        return true;
    }
};
OfferWatch offer_watch;

const WatchedDictionary kOfferDictionaries[] = {
    {&offer_watch.dictionaries[0], &offer_watch.state},
    {&offer_watch.dictionaries[1], &offer_watch.state},
    {&offer_watch.dictionaries[2], &offer_watch.state},
};

// Remembers that the listing is offered while the module table, linecache's
// namespace and its cache stay unchanged; when they cannot be watched every
// failure looks again.  What was remembered before is released last.
void remember_offered(PyObject* source_path, PyObject* modules, PyObject* linecache,
                      PyObject* cache) noexcept {
    OfferWatch& watch_state = offer_watch;
    watch_state.state = CacheState::kUnknown;
    ReleasedAfterRefill<4> released;
    released.take(watch_state.source_path);
    for (PyObject*& dictionary : watch_state.dictionaries) {
        released.take(dictionary);
    }
    if (!PyDict_CheckExact(modules) || !PyModule_CheckExact(linecache) || !PyDict_CheckExact(cache) ||
        !register_watched_dictionaries(kOfferDictionaries, 3)) {
        return;
    }
    PyObject* const dictionaries[] = {modules, PyModule_GetDict(linecache), cache};
    for (int index = 0; index < 3; ++index) {
        watch_state.dictionaries[index] = Py_NewRef(dictionaries[index]);
        if (watch(dictionaries[index], watch_state.versions[index]) != CacheState::kValid) {
            return;
        }
    }
    watch_state.source_path = Py_NewRef(source_path);
    watch_state.state = CacheState::kValid;
}

void offer(const ModuleState& state, PyObject* source_path) noexcept {
    if (!linecache_name) {
        linecache_name = PyUnicode_InternFromString("linecache");
        cache_name = linecache_name ? PyUnicode_InternFromString("cache") : nullptr;
        if (!cache_name || PyObject_Hash(linecache_name) == -1 || PyObject_Hash(cache_name) == -1) {
            Py_CLEAR(linecache_name);
            Py_CLEAR(cache_name);
            return;
        }
    }
    // Loaded by whoever formats tracebacks; not loaded here for them.
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    // Held: reading its cache can run code that removes it from the module table.
    OwnedRef linecache = OwnedRef::borrow(PyDict_CheckExact(modules)
                                              ? dict_entry(modules, linecache_name)
                                              : PyDict_GetItemWithError(modules, linecache_name));
    if (!linecache) {
        return;
    }
    OwnedRef cache = OwnedRef::steal(module_attribute(linecache.get(), cache_name));
    if (!cache || !PyDict_Check(cache.get())) {
        return;
    }
    PyObject* entry = PyDict_GetItemWithError(cache.get(), source_path);  // borrowed
    if (entry && already_offered(entry)) {
        remember_offered(source_path, modules, linecache.get(), cache.get());
        return;
    }
    const char* path_text = PyUnicode_AsUTF8(source_path);
    if (!path_text) {
        return;
    }
    OwnedRef path = OwnedRef::steal(listing_path(state, path_text));
    if (!path) {
        return;
    }
    OwnedRef loader = OwnedRef::steal(PyCFunction_New(&read_listing_def, path.get()));
    if (!loader) {
        return;
    }
    OwnedRef lazy_entry = OwnedRef::steal(PyTuple_Pack(1, loader.get()));
    if (lazy_entry && PyDict_SetItem(cache.get(), source_path, lazy_entry.get()) == 0) {
        remember_offered(source_path, modules, linecache.get(), cache.get());
    }
}

}  // namespace

void offer_source_listing(const ModuleState& state, PyObject* source_path) noexcept {
    if (offer_watch.offered(source_path)) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    offer(state, source_path);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace frame
