// What the interpreter does to find a name a module body uses: an entry of
// a namespace, an attribute of a module, the imports, and the built-ins
// after a miss in the module namespace.  Every name these need comes from
// the calling module's string table.
#pragma once

#include <Python.h>

#include "module_frame/module_state.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/string_table.hpp"

namespace frame {

// dict[name] for a string that holds its hash: borrowed, null when absent,
// with an error set when a key's comparison raised.
inline PyObject* dict_entry(PyObject* dict, PyObject* name) noexcept {
    return _PyDict_GetItem_KnownHash(dict, name, stored_hash(name));
}

// `owner.name` for an interned table string: a new reference, or null with
// an error set.  An exact module answers from its own dictionary when the
// name is there, since the module type, which cannot be changed, defines no
// attribute of the names modules look up this way.
PyObject* module_attribute(PyObject* owner, PyObject* name) noexcept;

// `from module_name import name` run in `globals`: a new reference to the
// imported value, or null with the import's error set.
PyObject* import_from(PyObject* globals, PyObject* module_name, PyObject* name) noexcept;

// `import module_name` run in `globals`: a fully executed module straight
// from the module table, else what the import returns (a None entry blocks
// the import; the import system reports that).  `dunder_spec` and `initializing` are the
// interned names "__spec__" and "_initializing".  A new reference, or null
// with the import's error set.
PyObject* import_module(PyObject* globals, PyObject* module_name, PyObject* dunder_spec,
                        PyObject* initializing) noexcept;

// The part of a module-level name lookup after a miss in the module
// namespace: a new reference from the built-ins, or null with NameError or
// the built-ins' own error.
PyObject* lookup_builtin_global(const ModuleState& state, PyObject* name) noexcept;

}  // namespace frame
