// Lookups kept honest by a dictionary watcher and the host's version tags.
// A module's caches register the dictionaries they serve; every watched
// change sets the state of each cache it concerns back to kUnknown before
// the change is made.  The event comes before the change is stored, and
// anything may run in between, a refill included; so each cache also keeps
// the version tag of every dictionary it read, and serves only while those
// tags are unchanged.  A cache in kValid with unchanged tags holds exactly
// what a fresh lookup would find.  Borrowed pointers are read only then,
// while their dictionary, which keeps them alive, is unchanged.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include <cstdint>

#include "module_frame/python_semantics/module_names.hpp"

namespace frame {

// What a cache knows about the dictionary it serves: nothing since its last
// event, that it may be served from, or that it must not be (a key that is
// not an exact str could compare equal by its own rules, which no event tracks).
enum class CacheState : unsigned char { kUnknown, kValid, kUncacheable };

// A dictionary that a cache serves (read at every event; null: none) and the
// state that a change of it resets.
struct WatchedDictionary {
    PyObject* const* dict;
    CacheState* state;
};

// The version of a dictionary's contents when a cache was filled from it:
// a cache serves only while the version it took still matches.
//
// CPython 3.12 and 3.13 keep a version tag in every dict (the field is
// deprecated there, hence the guarded read) and store a new one together with
// each change of a combined dict, after every watcher has run: a refill made
// while a change is in flight records the tag from before it, which no longer
// matches once the change lands.
//
// Later hosts keep no version.  There the watcher keeps one of its own for
// every dictionary it knows (KnownDict): a count of its events, and the
// change the last event announced until that change is seen stored.  A
// version is taken only when the dictionary's history is known from a moment
// when nothing of it was in flight, and the last announced change has landed:
// the host documents that a watcher callback must not modify the dictionary
// it is told about (so a second change of it cannot start before the first
// lands), and that callbacks run before the change.  A later event, any
// thread's, bumps the count, so a version taken before it no longer matches.
//
// A split dict (ma_values set: an object's attributes) can change with no
// event, so it is never cached from; a combined dict never becomes split
// again.
#if PY_VERSION_HEX < 0x030E0000
#define FRAME_DICT_VERSION_TAG 1
#else
#define FRAME_DICT_VERSION_TAG 0

// The change a watcher event announced: the key (a strong reference when it
// is an exact str, else null: a change that cannot be checked without
// running code) and the new value (identity only).
struct AnnouncedChange {
    PyDict_WatchEvent event = PyDict_EVENT_DEALLOCATED;  // none announced
    PyObject* key = nullptr;
    PyObject* value = nullptr;
};

// What the watcher knows of one dictionary it watches.  Slots are reused;
// `events` only ever grows, so a version taken before a reuse never matches.
struct KnownDict {
    PyObject* dict = nullptr;   // identity only; emptied at its deallocation
    std::uint64_t events = 0;
    // Watched since a moment when no change of it was in flight: its
    // creation, its binding into a watched namespace, the module's import,
    // or any event seen since it was first watched.
    bool history_known = false;
    bool is_namespace = false;  // a module namespace: dicts bound into it are watched at once
    // A module table: the namespace of a module bound into it under this
    // name (an interned str, or null) is watched at once.
    PyObject* watched_module_name = nullptr;
    AnnouncedChange announced;  // the last event's change, until seen stored
};

// The record of `dict`, made on first use (`history_known` for a dict first
// watched now from a moment that is quiet: see watch_from_start); null when
// there is no room, and the dict is then never served from.
KnownDict* known_dict(PyObject* dict, bool history_known) noexcept;

// The record allows a version: the history is known and the last announced
// change has been stored in `dict` (every key an exact str, so that looking
// for it runs no code).
bool announced_change_landed(KnownDict& known, PyObject* dict) noexcept;
#endif

class DictVersion {
public:
    // Whether a version of `dict` can be taken once its contents allow it:
    // its history is known (see KnownDict; always on a host with tags).
    bool history_known(PyObject* dict) noexcept {
#if FRAME_DICT_VERSION_TAG
        (void)dict;
        return true;
#else
        KnownDict* known = known_dict(dict, false);
        return known && known->history_known;
#endif
    }

    // Records the version of `dict` (watched, combined, every key an exact
    // str); false when none can be taken yet (a change of it in flight).
    bool take(PyObject* dict) noexcept {
#if FRAME_DICT_VERSION_TAG
        tag_ = read(dict);
        return true;
#else
        known_ = known_dict(dict, false);
        if (!known_ || !announced_change_landed(*known_, dict)) {
            known_ = nullptr;
            return false;
        }
        events_ = known_->events;
        return true;
#endif
    }

    // `dict`, the one whose version was taken (alive: a strong reference or
    // the caller's), holds what it held then, as far as its tag tells.  On a
    // host without tags a version is taken only once nothing of the dict is
    // in flight, and every later change comes with an event, which resets
    // each cache that serves the dict before the change: a cache still in
    // kValid has nothing left to compare.
    bool matches(PyObject* dict) const noexcept {
#if FRAME_DICT_VERSION_TAG
        return read(dict) == tag_;
#else
        (void)dict;
        return true;
#endif
    }

    // Both were taken of the same contents of the same dictionary.
    bool same_as(const DictVersion& other) const noexcept {
#if FRAME_DICT_VERSION_TAG
        return tag_ == other.tag_;
#else
        return known_ == other.known_ && events_ == other.events_;
#endif
    }

private:
#if FRAME_DICT_VERSION_TAG
    static std::uint64_t read(PyObject* dict) noexcept {
        _Py_COMP_DIAG_PUSH
        _Py_COMP_DIAG_IGNORE_DEPR_DECLS
        std::uint64_t tag = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
        _Py_COMP_DIAG_POP
        return tag;
    }

    std::uint64_t tag_ = 0;
#else
    KnownDict* known_ = nullptr;
    std::uint64_t events_ = 0;
#endif
};

// Watches `dict` from a moment when no change of it can be in flight (the
// module made it, or is importing and nothing but its own statements has run
// since it was looked up), so that a version of it can be taken at once.
// `is_namespace`: a module namespace, whose exact-dict values are watched from
// their binding on.  Best effort: no error is left set.
void watch_from_start(PyObject* dict, bool is_namespace = false) noexcept;

// Watches the module table `modules` from the start, and the namespace of a
// module bound into it under `name` (an interned str the caller keeps) from
// that binding on, that namespace's dict values from their binding.
void watch_module_table(PyObject* modules, PyObject* name) noexcept;

// Hands the watcher a group of dictionaries it resets caches for, before
// their first watch(); the array must live as long as the module.  A group
// registered again is not added twice.  False when there is no room for
// another group: its caches must then never be served.
bool register_watched_dictionaries(const WatchedDictionary* dictionaries, int count) noexcept;

// Told of every change of a watched dictionary before it is made, once the
// caches it concerns are reset, and before anything of it is noted: the
// dictionary still holds what it held.  It must run no Python code, release
// nothing and leave no error set.
using ChangeListener = void (*)(void* context, PyObject* dict) noexcept;

// Adds a listener (once); false when there is no room for another.
bool listen_to_changes(ChangeListener listener, void* context) noexcept;

// Groups of watched dictionaries one after another, as one group.
template <std::size_t... kCounts>
constexpr std::array<WatchedDictionary, (kCounts + ...)> watched_together(
    const std::array<WatchedDictionary, kCounts>&... groups) noexcept {
    std::array<WatchedDictionary, (kCounts + ...)> whole{};
    auto end = whole.begin();
    ((end = std::copy(groups.begin(), groups.end(), end)), ...);
    return whole;
}

// Watches an exact dict, records its version and tells whether it can be
// served from a cache: kValid when it is combined and every key is an exact
// str, kUncacheable otherwise; kUnknown when it cannot be watched (with every
// watcher slot taken, for instance).
CacheState watch(PyObject* dict, DictVersion& version) noexcept;

// References that a refill takes out of a cache, released when it goes out
// of scope: after the new state is in place, since a release can run Python
// code (a __del__, a weak-reference callback) that calls back in.
template <int kCapacity>
class ReleasedAfterRefill {
public:
    ReleasedAfterRefill() noexcept = default;
    ReleasedAfterRefill(const ReleasedAfterRefill&) = delete;
    ReleasedAfterRefill& operator=(const ReleasedAfterRefill&) = delete;
    ~ReleasedAfterRefill() {
        for (int index = 0; index < count_; ++index) {
            Py_XDECREF(objects_[index]);
        }
    }

    // Takes over the reference a cache field holds and empties the field.
    void take(PyObject*& field) noexcept {
        objects_[count_++] = field;
        field = nullptr;
    }

private:
    PyObject* objects_[kCapacity];
    int count_ = 0;
};

// The values of a fixed set of keys in one watched dictionary (borrowed;
// null: not yet looked up, or absent).
template <int kKeyCount>
struct KeyCache {
    CacheState state = CacheState::kUnknown;
    PyObject* dict = nullptr;  // identity only; its deallocation is an event
    DictVersion version;       // of dict when its values were taken
    PyObject* values[kKeyCount] = {};
    std::uint32_t absent = 0;  // bit `slot`: looked up and found absent
    static_assert(kKeyCount <= 32, "one bit of `absent` per slot");

    constexpr WatchedDictionary watched() noexcept { return {&dict, &state}; }

    // The cache holds what `in_dict` holds now.
    bool serves(PyObject* in_dict) const noexcept {
        return state == CacheState::kValid && dict == in_dict && version.matches(in_dict);
    }

    // The cached dict[key] for the key of `slot` (borrowed), or null when the
    // cache does not serve `in_dict` or holds nothing for the slot.
    PyObject* cached(PyObject* in_dict, int slot) const noexcept {
        return serves(in_dict) ? values[slot] : nullptr;
    }

    // The cache knows that `in_dict` has no entry for the key of `slot`.
    bool cached_absent(PyObject* in_dict, int slot) const noexcept {
        return serves(in_dict) && (absent >> slot & 1);
    }

    // dict[key] for the key of `slot` (an interned table string) looked up
    // afresh, and kept when the dictionary can be served from the cache:
    // borrowed, null when absent, with an error set when a comparison raised.
    [[gnu::noinline]] PyObject* fill(PyObject* in_dict, int slot, PyObject* key) noexcept {
        if (dict != in_dict || state == CacheState::kUnknown || !version.matches(in_dict)) {
            dict = in_dict;
            state = watch(in_dict, version);
            for (PyObject*& value : values) {
                value = nullptr;
            }
            absent = 0;
        }
        const bool keeping = state == CacheState::kValid;
        const DictVersion taken = version;
        PyObject* value = dict_entry(in_dict, key);
        // A key that is not an exact str can run code in the lookup (its
        // __eq__), which may change this dictionary or refill the cache for
        // another: what is kept must be what this lookup was filling.
        if (keeping && state == CacheState::kValid && dict == in_dict &&
            version.same_as(taken) && version.matches(in_dict)) {
            if (value) {
                values[slot] = value;
            } else if (!PyErr_Occurred()) {
                absent |= std::uint32_t{1} << slot;
            }
        }
        return value;
    }
};

}  // namespace frame
