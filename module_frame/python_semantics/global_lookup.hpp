// The module-level names a function body reads, as the interpreter finds
// them: the module namespace, answered by a key cache while the dictionary
// watcher vouches for it, then the built-ins.
#pragma once

#include <Python.h>

#include <array>

#include "module_frame/module_state.hpp"
#include "module_frame/python_semantics/module_names.hpp"
#include "module_frame/python_semantics/watched_lookup.hpp"

namespace frame {

// The value of a module-level name: a new reference, falling back to the
// built-ins; null with the namespace's error, or NameError if neither has
// it.  `globals` caches the namespace of `state` with the name in `slot`;
// the name, an interned table string, is handed over as its string slot and
// read only on a miss, and again after the namespace lookup, which can run
// code.  Names found among the built-ins are not cached.
template <int kKeyCount>
[[gnu::always_inline]] inline PyObject* load_global(const ModuleState& state,
                                                    KeyCache<kKeyCount>& globals, int slot,
                                                    PyObject* const* name_slot) noexcept {
    PyObject* value = globals.cached(state.module_namespace, slot);
    if (value) {
        return Py_NewRef(value);
    }
    value = globals.fill(state.module_namespace, slot, *name_slot);
    if (value) {
        return Py_NewRef(value);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return lookup_builtin_global(state, *name_slot);
}

// The module-level names of a module's bodies: slot i reads the name in
// names[i], an interned table string given as its string slot.
template <int kCount>
struct ModuleGlobals {
    const ModuleState& state;
    PyObject* const* names[kCount];
    KeyCache<kCount> cache;

    // A new reference, or null with an error set (see load_global).
    [[gnu::always_inline]] PyObject* load(int slot) noexcept {
        return load_global(state, cache, slot, names[slot]);
    }

    // The name's value while the cache answers it (borrowed; valid until
    // anything runs), or null.
    PyObject* cached(int slot) const noexcept { return cache.cached(state.module_namespace, slot); }

    constexpr std::array<WatchedDictionary, 1> watched() noexcept { return {cache.watched()}; }
};

}  // namespace frame
