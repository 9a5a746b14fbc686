// `table[key]` for a table bound to a module-level name, with the keys a
// body writes as literals answered by a key cache of an exact-dict table
// while the dictionary watcher vouches for it.
#pragma once

#include <Python.h>

#include <array>

#include "module_frame/owned_ref.hpp"
#include "module_frame/python_semantics/global_lookup.hpp"
#include "module_frame/python_semantics/watched_lookup.hpp"

namespace frame {

// The table read through module global `table_global`, and the literal keys
// (interned table strings, as their string slots) in cache slot order.
template <int kKeyCount>
struct LiteralKeyItems {
    int table_global;
    PyObject* const* keys[kKeyCount];
    KeyCache<kKeyCount> values;  // of an exact-dict table

    // table[keys[key]]: a new reference, or null with KeyError or the
    // table's error.  When both the name and the item are answered by
    // caches, nothing runs between them and the table needs no reference.
    template <int kGlobals>
    [[gnu::always_inline]] PyObject* item(ModuleGlobals<kGlobals>& globals, int key) noexcept {
        PyObject* table = globals.cached(table_global);
        PyObject* value = table ? values.cached(table, key) : nullptr;
        return value ? Py_NewRef(value) : item_looked_up(globals, key);
    }

    // table[key] for a key found at run time (borrowed): a literal key by
    // identity as such, any other through the host's generic subscription.
    template <int kGlobals>
    PyObject* item_for(ModuleGlobals<kGlobals>& globals, PyObject* key) noexcept {
        for (int slot = 0; slot < kKeyCount; ++slot) {
            if (key == *keys[slot]) {
                return item(globals, slot);
            }
        }
        // Held: looking up the table may run code that releases it.
        OwnedRef held = OwnedRef::borrow(key);
        OwnedRef table = OwnedRef::steal(globals.load(table_global));
        return table ? PyObject_GetItem(table.get(), held.get()) : nullptr;
    }

    constexpr std::array<WatchedDictionary, 1> watched() noexcept { return {values.watched()}; }

private:
    // Where a cache does not answer: an exact dict is read directly (its
    // KeyError carrying the key), anything else through the generic
    // subscription.
    template <int kGlobals>
    [[gnu::noinline]] PyObject* item_looked_up(ModuleGlobals<kGlobals>& globals, int key) noexcept {
        OwnedRef table = OwnedRef::steal(globals.load(table_global));
        if (!table) {
            return nullptr;
        }
        if (!PyDict_CheckExact(table.get())) {
            return PyObject_GetItem(table.get(), *keys[key]);
        }
        PyObject* value = values.cached(table.get(), key);
        if (!value) {
            value = values.fill(table.get(), key, *keys[key]);
        }
        if (value) {
            return Py_NewRef(value);
        }
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, *keys[key]);  // read again: the fill can run code
        }
        return nullptr;
    }
};

}  // namespace frame
