// `table[key]` for an exact dict and a key fixed in the module body,
// answered by a key cache while the dictionary watcher vouches for it.
#pragma once

#include <Python.h>

#include <cstddef>

#include "module_frame/python_semantics/watched_lookup.hpp"

namespace frame {

// The cache slot of `key` among the fixed `keys`, or -1 when it is none of them.
template <class Key, std::size_t kKeyCount>
constexpr int cache_slot_of(const Key (&keys)[kKeyCount], Key key) noexcept {
    for (int slot = 0; slot < static_cast<int>(kKeyCount); ++slot) {
        if (keys[slot] == key) {
            return slot;
        }
    }
    return -1;
}

// table[key] for an exact dict: a new reference, or null with KeyError or
// the dictionary's error.  `values` caches the key in `slot`; the key, an
// interned table string, is handed over as its string slot and read only
// when the cache does not answer.
template <int kKeyCount>
[[gnu::always_inline]] inline PyObject* exact_dict_item(KeyCache<kKeyCount>& values,
                                                        PyObject* table, int slot,
                                                        PyObject* const* key_slot) noexcept {
    PyObject* value = values.cached(table, slot);
    if (value) {
        return Py_NewRef(value);
    }
    value = values.fill(table, slot, *key_slot);
    if (value) {
        return Py_NewRef(value);
    }
    if (!PyErr_Occurred()) {
        PyErr_SetObject(PyExc_KeyError, *key_slot);  // read again: the fill can run code
    }
    return nullptr;
}

}  // namespace frame
