// The listing offer: linecache's lazy loader for a module's listing, put
// into linecache's cache when a traceback entry names the listing, with the
// key caches that let later failures skip the lookups.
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
    OwnedRef file = OwnedRef::borrow(
        dict_entry(state.module_namespace, state.frame_name(FrameName::dunder_file)));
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

// What the failures found along the way to linecache's entry for the
// listing, each in a key cache of the dictionary it was read from, so that a
// failing call pays three comparisons instead of three lookups: the module
// table's linecache (absence included: the listing waits for whoever loads
// linecache), that module's `cache`, and the cache's entry for the path.
struct OfferCaches {
    KeyCache<1> modules;
    KeyCache<1> linecache_names;
    KeyCache<1> lines;
    PyObject* lines_path = nullptr;  // the key `lines` caches (strong reference)
};
OfferCaches offer_caches;

const WatchedDictionary kOfferDictionaries[] = {
    offer_caches.modules.watched(),
    offer_caches.linecache_names.watched(),
    offer_caches.lines.watched(),
};

// dict[key] through `keys`: borrowed, null when absent, with an error set
// when a comparison raised.
PyObject* entry_through(KeyCache<1>& keys, PyObject* dict, PyObject* key) noexcept {
    PyObject* value = keys.cached(dict, 0);
    return value ? value : keys.fill(dict, 0, key);
}

// True when the offer is known to stand for `path` from the caches alone:
// linecache is not loaded, or its cache holds lines or our loader for it.
bool known_offered(PyObject* modules, PyObject* path) noexcept {
    const OfferCaches& caches = offer_caches;
    if (caches.modules.cached_absent(modules, 0)) {
        return true;
    }
    PyObject* linecache = caches.modules.cached(modules, 0);
    if (!linecache || !PyModule_CheckExact(linecache)) {
        return false;
    }
    PyObject* cache = caches.linecache_names.cached(PyModule_GetDict(linecache), 0);
    if (!cache || !PyDict_CheckExact(cache) || caches.lines_path != path) {
        return false;
    }
    PyObject* entry = caches.lines.cached(cache, 0);
    return entry && already_offered(entry);
}

void offer(const ModuleState& state, PyObject* modules, PyObject* source_path) noexcept {
    OfferCaches& caches = offer_caches;
    // Loaded by whoever formats tracebacks; not loaded here for them.  Held:
    // reading its cache can run code that removes it from the module table.
    OwnedRef linecache = OwnedRef::borrow(
        entry_through(caches.modules, modules, state.frame_name(FrameName::linecache)));
    if (!linecache) {
        return;
    }
    PyObject* cache_name = state.frame_name(FrameName::cache);  // kept by the record
    OwnedRef cache =
        OwnedRef::borrow(PyModule_CheckExact(linecache.get())
                             ? entry_through(caches.linecache_names,
                                             PyModule_GetDict(linecache.get()), cache_name)
                             : nullptr);
    if (!cache && !PyErr_Occurred()) {
        cache = OwnedRef::steal(PyObject_GetAttr(linecache.get(), cache_name));
    }
    if (!cache || !PyDict_Check(cache.get())) {
        return;
    }
    if (caches.lines_path != source_path) {
        caches.lines.state = CacheState::kUnknown;  // it cached another key
        Py_XSETREF(caches.lines_path, Py_NewRef(source_path));
    }
    PyObject* entry = PyDict_CheckExact(cache.get())
                          ? entry_through(caches.lines, cache.get(), source_path)
                          : PyDict_GetItemWithError(cache.get(), source_path);  // borrowed
    if (PyErr_Occurred() || (entry && already_offered(entry))) {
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
    if (lazy_entry) {
        PyDict_SetItem(cache.get(), source_path, lazy_entry.get());
    }
}

}  // namespace

void prepare_listing_offer(const ModuleState& state) noexcept {
    register_watched_dictionaries(kOfferDictionaries, 3);
    // The module table's history is known from the import on, and so is
    // linecache's namespace and cache, from the import or from the binding
    // of linecache if it comes later: the first failure can keep what it
    // finds there.
    PyObject* modules = PyImport_GetModuleDict();
    if (!modules || !PyDict_CheckExact(modules)) {
        return;
    }
    PyObject* linecache_name = state.frame_name(FrameName::linecache);
    watch_module_table(modules, linecache_name);
    PyObject* linecache = dict_entry(modules, linecache_name);
    if (linecache && PyModule_CheckExact(linecache)) {
        PyObject* names = PyModule_GetDict(linecache);
        watch_from_start(names, true);
        PyObject* cache = dict_entry(names, state.frame_name(FrameName::cache));
        if (cache && PyDict_CheckExact(cache)) {
            watch_from_start(cache);
        }
    }
    PyErr_Clear();
}

void offer_source_listing(const ModuleState& state, PyObject* source_path) noexcept {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (!modules || !PyDict_CheckExact(modules) || known_offered(modules, source_path)) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    offer(state, modules, source_path);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace frame
