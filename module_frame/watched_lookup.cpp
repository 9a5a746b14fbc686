#include "module_frame/watched_lookup.hpp"

namespace frame {
namespace {

constexpr int kWatcherNotAdded = -2;
constexpr int kNoWatcher = -1;
int watcher_id = kWatcherNotAdded;

const WatchedDictionary* watched_dictionaries = nullptr;
int watched_dictionary_count = 0;

// Runs before every change of a watched dictionary.  Only forgets: it never
// raises, releases nothing and so can never reach Python code.
int on_watched_dict_event(PyDict_WatchEvent /*event*/, PyObject* dict, PyObject* /*key*/,
                          PyObject* /*new_value*/) noexcept {
    for (int index = 0; index < watched_dictionary_count; ++index) {
        const WatchedDictionary& watched = watched_dictionaries[index];
        if (dict == *watched.dict) {
            *watched.state = CacheState::kUnknown;
        }
    }
    return 0;
}

// Adds the watcher at the first fill.  With no free slot every lookup stays
// uncached.
bool have_watcher() noexcept {
    if (watcher_id == kWatcherNotAdded) {
        watcher_id = PyDict_AddWatcher(on_watched_dict_event);
        if (watcher_id < 0) {
            PyErr_Clear();
            watcher_id = kNoWatcher;
        }
    }
    return watcher_id >= 0;
}

}  // namespace

void register_watched_dictionaries(const WatchedDictionary* dictionaries, int count) noexcept {
    watched_dictionaries = dictionaries;
    watched_dictionary_count = count;
}

CacheState watch(PyObject* dict) noexcept {
    if (!have_watcher() || PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return CacheState::kUnknown;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return CacheState::kUncacheable;
        }
    }
    return CacheState::kValid;
}

}  // namespace frame
