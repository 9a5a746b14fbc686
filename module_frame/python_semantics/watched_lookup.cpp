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

// Those told of every change before it is made.
struct Listener {
    ChangeListener listener;
    void* context;
};
constexpr int kMaxListeners = 2;
Listener listeners[kMaxListeners];
int listener_count = 0;

#if !FRAME_DICT_VERSION_TAG
// The dictionaries the watcher keeps a version of.  A full table takes no
// new one (it is then never served from) until a deallocation or an eviction
// frees a slot.
constexpr int kKnownCapacity = 64;
KnownDict known_dicts[kKnownCapacity];

// The record last found for each of a few address buckets, tried first.
constexpr int kHintCount = 64;
KnownDict* hints[kHintCount];

KnownDict*& hint_of(PyObject* dict) noexcept {
    return hints[(reinterpret_cast<std::uintptr_t>(dict) >> 4) % kHintCount];
}

KnownDict* find_known(PyObject* dict) noexcept {
    KnownDict*& hint = hint_of(dict);
    if (hint && hint->dict == dict) {
        return hint;
    }
    for (KnownDict& known : known_dicts) {
        if (known.dict == dict) {
            hint = &known;
            return &known;
        }
    }
    return nullptr;
}

// Forgets the announced change; its key is an exact str or null, so its
// release runs no code.
void forget_announced(KnownDict& known) noexcept {
    PyObject* key = known.announced.key;
    known.announced = {};
    Py_XDECREF(key);
}

// A slot for a new record: a free one, else one whose dictionary no cache
// serves now, which stops being watched.
KnownDict* free_known() noexcept;

void note_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) noexcept;
#endif

// Runs before every change of a watched dictionary.  Only forgets, records
// and tells the listeners: it never raises and never reaches Python code.
int on_watched_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                          PyObject* new_value) noexcept {
    for (int group = 0; group < watched_group_count; ++group) {
        for (int index = 0; index < watched_groups[group].count; ++index) {
            const WatchedDictionary& watched = watched_groups[group].dictionaries[index];
            if (dict == *watched.dict) {
                *watched.state = CacheState::kUnknown;
            }
        }
    }
    for (int index = 0; index < listener_count; ++index) {
        listeners[index].listener(listeners[index].context, dict);
    }
#if !FRAME_DICT_VERSION_TAG
    note_event(event, dict, key, new_value);
#else
    (void)event;
    (void)key;
    (void)new_value;
#endif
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

bool listen_to_changes(ChangeListener listener, void* context) noexcept {
    for (int index = 0; index < listener_count; ++index) {
        if (listeners[index].listener == listener && listeners[index].context == context) {
            return true;
        }
    }
    if (listener_count == kMaxListeners) {
        return false;
    }
    listeners[listener_count++] = {listener, context};
    return true;
}

CacheState watch(PyObject* dict, DictVersion& version) noexcept {
    if (!have_watcher() || PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return CacheState::kUnknown;
    }
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr) {
        return CacheState::kUncacheable;
    }
    if (!version.history_known(dict)) {
        return CacheState::kUnknown;  // not served until an event tells its history
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return CacheState::kUncacheable;
        }
    }
    return version.take(dict) ? CacheState::kValid : CacheState::kUnknown;
}

void watch_from_start(PyObject* dict, bool is_namespace) noexcept {
#if FRAME_DICT_VERSION_TAG
    // The tag tells a change in flight at the first watch as well.
    (void)dict;
    (void)is_namespace;
#else
    if (!have_watcher() || PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return;
    }
    if (KnownDict* known = known_dict(dict, true)) {
        known->history_known = true;
        known->is_namespace = known->is_namespace || is_namespace;
    }
#endif
}

void watch_module_table(PyObject* modules, PyObject* name) noexcept {
#if FRAME_DICT_VERSION_TAG
    (void)modules;
    (void)name;
#else
    watch_from_start(modules);
    if (KnownDict* known = find_known(modules)) {
        known->watched_module_name = name;
    }
#endif
}

#if !FRAME_DICT_VERSION_TAG
namespace {

// dict[key] for an exact-str key in a dict of exact-str keys: borrowed, null
// when absent.  Hashing and comparing such keys runs no code.
PyObject* entry_of_exact_str(PyObject* dict, PyObject* key) noexcept {
    return _PyDict_GetItem_KnownHash(dict, key, PyObject_Hash(key));
}

KnownDict* free_known() noexcept {
    for (KnownDict& known : known_dicts) {
        if (!known.dict) {
            return &known;
        }
    }
    for (KnownDict& known : known_dicts) {
        bool served = false;
        for (int group = 0; group < watched_group_count && !served; ++group) {
            for (int index = 0; index < watched_groups[group].count; ++index) {
                served = served || *watched_groups[group].dictionaries[index].dict == known.dict;
            }
        }
        if (!served && !known.is_namespace) {
            // Its later changes are not told any more; if a cache reaches it
            // again, it is watched afresh, with its history unknown.
            PyDict_Unwatch(watcher_id, known.dict);
            PyErr_Clear();
            forget_announced(known);
            known.dict = nullptr;
            ++known.events;
            return &known;
        }
    }
    return nullptr;
}

void note_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                PyObject* new_value) noexcept {
    KnownDict* known = find_known(dict);
    if (!known) {
        return;
    }
    ++known->events;
    forget_announced(*known);
    if (event == PyDict_EVENT_DEALLOCATED) {
        known->dict = nullptr;  // its address may come back as another dict
        known->history_known = false;
        known->is_namespace = false;
        known->watched_module_name = nullptr;
        return;
    }
    // A change that was in flight when the dict was first watched has landed
    // by now: none can start while another of the same dict is in flight.
    known->history_known = true;
    known->announced.event = event;
    known->announced.key = key && PyUnicode_CheckExact(key) ? Py_NewRef(key) : nullptr;
    known->announced.value = new_value;
    // A dict bound into a module namespace is watched from the binding on,
    // before any later change of it can be in flight unseen; so is the
    // namespace of the module a module table binds under the watched name.
    if (known->is_namespace && new_value && PyDict_CheckExact(new_value) &&
        !find_known(new_value)) {
        watch_from_start(new_value);
    }
    if (known->watched_module_name && new_value && PyModule_CheckExact(new_value) && key &&
        PyUnicode_CheckExact(key) && PyUnicode_Compare(key, known->watched_module_name) == 0) {
        watch_from_start(PyModule_GetDict(new_value), true);
    }
}

}  // namespace

KnownDict* known_dict(PyObject* dict, bool history_known) noexcept {
    KnownDict* known = find_known(dict);
    if (!known) {
        known = free_known();
        if (!known) {
            return nullptr;
        }
        known->dict = dict;
        known->history_known = history_known;
    }
    return known;
}

bool announced_change_landed(KnownDict& known, PyObject* dict) noexcept {
    if (!known.history_known) {
        return false;
    }
    const AnnouncedChange& change = known.announced;
    bool landed;
    switch (change.event) {
        case PyDict_EVENT_DEALLOCATED:
            return true;  // nothing announced since the record was made
        case PyDict_EVENT_CLEARED:
            landed = PyDict_GET_SIZE(dict) == 0;
            break;
        case PyDict_EVENT_CLONED:
            landed = PyDict_GET_SIZE(dict) != 0;  // cloned only into an empty dict
            break;
        case PyDict_EVENT_DELETED:
            landed = change.key && !entry_of_exact_str(dict, change.key);
            break;
        default:  // added or modified
            landed = change.key && entry_of_exact_str(dict, change.key) == change.value;
            break;
    }
    if (landed) {
        forget_announced(known);
    }
    return landed;
}
#endif

}  // namespace frame
