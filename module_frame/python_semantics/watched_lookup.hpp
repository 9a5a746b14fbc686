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

// The version of a dictionary's contents when a cache was filled from it.
// CPython 3.12 and 3.13 keep a version tag in every dict (the field is
// deprecated there, hence the guarded read) and store a new one together with
// each change of a combined dict, after every watcher has run: a refill made
// while a change is in flight records the tag from before it, which no longer
// matches once the change lands.  A split dict (ma_values set: an object's
// attributes) can change with no new tag and no event, so it is never cached
// from; a combined dict never becomes split again.
class DictVersion {
public:
    // Records the tag of `dict` (after watching it: watching sets the tag's
    // low bits); false when the dict must not be cached from.
    bool take(PyObject* dict) noexcept {
#if PY_VERSION_HEX < 0x030E0000
        tag_ = read(dict);
        return reinterpret_cast<PyDictObject*>(dict)->ma_values == nullptr;
#else
        (void)dict;
        return false;  // no version tag on this host yet: nothing is cached
#endif
    }

    // `dict`, the one whose tag was taken (alive: a strong reference or the
    // caller's), holds what it held then.
    bool matches(PyObject* dict) const noexcept { return read(dict) == tag_; }

private:
    static std::uint64_t read(PyObject* dict) noexcept {
#if PY_VERSION_HEX < 0x030E0000
        _Py_COMP_DIAG_PUSH
        _Py_COMP_DIAG_IGNORE_DEPR_DECLS
        std::uint64_t tag = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
        _Py_COMP_DIAG_POP
        return tag;
#else
        (void)dict;
        return 0;
#endif
    }

    std::uint64_t tag_ = 0;
};

// Hands the watcher a group of dictionaries it resets caches for, before
// their first watch(); the array must live as long as the module.  A group
// registered again is not added twice.  False when there is no room for
// another group: its caches must then never be served.
bool register_watched_dictionaries(const WatchedDictionary* dictionaries, int count) noexcept;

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
        }
        PyObject* value = dict_entry(in_dict, key);
        if (value && state == CacheState::kValid) {
            values[slot] = value;
        }
        return value;
    }
};

// A function's call-relevant attributes when a cache was filled.  Strong
// references, so that an identical attribute later means an unchanged one.
struct FunctionSnapshot {
    static constexpr int kReferenceCount = 4;
    PyObject* function = nullptr;
    PyObject* code = nullptr;
    PyObject* defaults = nullptr;
    PyObject* kwdefaults = nullptr;

    // Fills an empty snapshot (see hand_over).
    void take(PyObject* new_function) noexcept {
        function = Py_NewRef(new_function);
        take_attributes();
    }
    // Adds the attributes of the function already held.
    void take_attributes() noexcept {
        code = Py_NewRef(PyFunction_GET_CODE(function));
        defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(function));
        kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(function));
    }
    // Leaves the snapshot empty, its references to `released`.
    template <int kCapacity>
    void hand_over(ReleasedAfterRefill<kCapacity>& released) noexcept {
        released.take(function);
        released.take(code);
        released.take(defaults);
        released.take(kwdefaults);
    }
    // Attributes were taken and one of them has changed since.
    bool changed_since_taken() const noexcept { return code && !unchanged(); }
    // __code__, __defaults__ and __kwdefaults__ are still the ones taken.
    bool unchanged() const noexcept {
        return PyFunction_GET_CODE(function) == code &&
               PyFunction_GET_DEFAULTS(function) == defaults &&
               PyFunction_GET_KW_DEFAULTS(function) == kwdefaults;
    }
};

}  // namespace frame
