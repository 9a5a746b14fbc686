#include "module_frame/python_semantics/watched_lookup.hpp"

namespace frame {
namespace {

constexpr int kWatcherNotAdded = -2;
constexpr int kNoWatcher = -1;
int watcher_id = kWatcherNotAdded;

// The groups of watched dictionaries: a module's caches and the frame's own
// (the source-listing offer), each registered once.
struct WatchedGroup {
    const WatchedDictionary* dictionaries;
    int count;
};
constexpr int kMaxGroups = 4;
WatchedGroup watched_groups[kMaxGroups];
int watched_group_count = 0;

// Runs before every change of a watched dictionary.  Only forgets: it never
// raises, releases nothing and so can never reach Python code.
int on_watched_dict_event(PyDict_WatchEvent /*event*/, PyObject* dict, PyObject* /*key*/,
                          PyObject* /*new_value*/) noexcept {
    for (int group = 0; group < watched_group_count; ++group) {
        for (int index = 0; index < watched_groups[group].count; ++index) {
            const WatchedDictionary& watched = watched_groups[group].dictionaries[index];
            if (dict == *watched.dict) {
                *watched.state = CacheState::kUnknown;
            }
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

bool register_watched_dictionaries(const WatchedDictionary* dictionaries, int count) noexcept {
    for (int group = 0; group < watched_group_count; ++group) {
        if (watched_groups[group].dictionaries == dictionaries) {
            watched_groups[group].count = count;
            return true;
        }
    }
    if (watched_group_count == kMaxGroups) {
        return false;
    }
    watched_groups[watched_group_count++] = {dictionaries, count};
    return true;
}

CacheState watch(PyObject* dict, DictVersion& version) noexcept {
    if (!have_watcher() || PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return CacheState::kUnknown;
    }
    if (!version.take(dict)) {
        return CacheState::kUncacheable;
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
