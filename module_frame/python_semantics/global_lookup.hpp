// A module-level name as a function body reads it: the module namespace,
// answered by a key cache while the dictionary watcher vouches for it, then
// the built-ins.
#pragma once

#include <Python.h>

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

}  // namespace frame
