// Lookups kept honest by a dictionary watcher.  A module's caches register
// the dictionaries they serve; every watched change sets the state of each
// cache it concerns back to kUnknown before the change is made, so a cache
// in kValid holds exactly what a fresh lookup would find.  Borrowed pointers
// are read only in kValid, while their dictionary, which keeps them alive,
// is unchanged.
#pragma once

#include <Python.h>

#include "module_frame/python_semantics.hpp"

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

// Hands the watcher a group of dictionaries it resets caches for, before
// their first watch(); the array must live as long as the module.  A group
// registered again is not added twice.  False when there is no room for
// another group: its caches must then never be served.
bool register_watched_dictionaries(const WatchedDictionary* dictionaries, int count) noexcept;

// Watches an exact dict and tells whether it can be served from a cache:
// kValid when every key is an exact str, kUncacheable otherwise; kUnknown
// when it cannot be watched (with every watcher slot taken, for instance).
CacheState watch(PyObject* dict) noexcept;

// The values of a fixed set of keys in one watched dictionary (borrowed;
// null: not yet looked up, or absent).
template <int kKeyCount>
struct KeyCache {
    CacheState state = CacheState::kUnknown;
    PyObject* dict = nullptr;  // identity only; its deallocation is an event
    PyObject* values[kKeyCount] = {};

    constexpr WatchedDictionary watched() noexcept { return {&dict, &state}; }

    // The cached dict[key] for the key of `slot` (borrowed), or null when the
    // cache does not serve `in_dict` or holds nothing for the slot.
    PyObject* cached(PyObject* in_dict, int slot) const noexcept {
        return state == CacheState::kValid && dict == in_dict ? values[slot] : nullptr;
    }

    // dict[key] for the key of `slot` (an interned table string) looked up
    // afresh, and kept when the dictionary can be served from the cache:
    // borrowed, null when absent, with an error set when a comparison raised.
    [[gnu::noinline]] PyObject* fill(PyObject* in_dict, int slot, PyObject* key) noexcept {
        if (dict != in_dict || state == CacheState::kUnknown) {
            dict = in_dict;
            state = watch(in_dict);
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
    PyObject* function = nullptr;
    PyObject* code = nullptr;
    PyObject* defaults = nullptr;
    PyObject* kwdefaults = nullptr;

    void take(PyObject* new_function) noexcept {
        clear();
        function = Py_NewRef(new_function);
        code = Py_NewRef(PyFunction_GET_CODE(new_function));
        defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(new_function));
        kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(new_function));
    }
    void clear() noexcept {
        Py_CLEAR(function);
        Py_CLEAR(code);
        Py_CLEAR(defaults);
        Py_CLEAR(kwdefaults);
    }
    // __code__, __defaults__ and __kwdefaults__ are still the ones taken.
    bool unchanged() const noexcept {
        return PyFunction_GET_CODE(function) == code &&
               PyFunction_GET_DEFAULTS(function) == defaults &&
               PyFunction_GET_KW_DEFAULTS(function) == kwdefaults;
    }
};

}  // namespace frame
