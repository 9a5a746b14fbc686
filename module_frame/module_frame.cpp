// The module definition's steps: the create step (the module object and its
// spec attributes), the exec step (the record, the version check,
// registration and the module body), and the statement runner.
#include "module_frame/module_frame.hpp"

#include "module_frame/function_object.hpp"
#include "module_frame/module_functions.hpp"

#include "module_frame/owned_ref.hpp"
#include "module_frame/source_listing.hpp"
#include "module_frame/string_table.hpp"
#include "module_frame/traceback_entry.hpp"

#include <cstdio>

namespace frame {
namespace {

ModuleDefinition& definition_of(PyModuleDef* def) noexcept {
    return *reinterpret_cast<ModuleDefinition*>(def);
}

// Copies one spec attribute into the module dictionary.  A missing attribute
// is accepted; None is stored unless skip_none is set.  False with an error set.
bool copy_spec_attribute(const ModuleState& state, PyObject* spec, FrameName attribute,
                         PyObject* module_dict, FrameName key, bool skip_none) noexcept {
    OwnedRef value = OwnedRef::steal(PyObject_GetAttr(spec, state.frame_name(attribute)));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return true;
        }
        return false;
    }
    if (skip_none && value.get() == Py_None) {
        return true;
    }
    return PyDict_SetItem(module_dict, state.frame_name(key), value.get()) == 0;
}

// The interpreter that imports the module first is the only one it can be
// loaded into: recorded before anything else can fail, and never reset.
// False with an error set.
bool claim_interpreter(ModuleState& state) noexcept {
    std::int64_t current_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current_id == -1) {
        return false;
    }
    if (!state.owning_interpreter_id) {
        state.owning_interpreter_id = current_id;
    } else if (*state.owning_interpreter_id != current_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return false;
    }
    return true;
}

// The spec's attributes that the import system would copy for a module it
// makes itself.  False with an error set.
bool copy_spec_attributes(const ModuleState& state, PyObject* spec, PyObject* module) noexcept {
    PyObject* module_dict = PyModule_GetDict(module);  // borrowed
    return module_dict &&
           copy_spec_attribute(state, spec, FrameName::loader, module_dict,
                               FrameName::dunder_loader, false) &&
           copy_spec_attribute(state, spec, FrameName::origin, module_dict,
                               FrameName::dunder_file, false) &&
           copy_spec_attribute(state, spec, FrameName::parent, module_dict,
                               FrameName::dunder_package, false) &&
           copy_spec_attribute(state, spec, FrameName::submodule_search_locations, module_dict,
                               FrameName::dunder_path, true);
}

PyObject* create_module(PyObject* spec, PyModuleDef* def) noexcept {
    ModuleState& state = *definition_of(def).state;
    if (!claim_interpreter(state)) {
        return nullptr;
    }
    // The module lives until the process ends: importing it again gives it back.
    if (state.module) {
        return Py_NewRef(state.module);
    }
    // Made again by every attempt, as the module's own strings are, so that
    // attempts allocate alike; interned, each is the object made before.
    if (!create_strings(state.frame_names, kFrameNameTable)) {
        return nullptr;
    }
    OwnedRef module;
    {
        OwnedRef name =
            OwnedRef::steal(PyObject_GetAttr(spec, state.frame_name(FrameName::name)));
        if (!name) {
            return nullptr;
        }
        module = OwnedRef::steal(PyModule_NewObject(name.get()));
    }
    if (!module || !copy_spec_attributes(state, spec, module.get())) {
        return nullptr;
    }
    return module.release();
}

// Builds whose minor version differs from the runtime's but which run there,
// as the suite shows: 3.12 and 3.13 read the same fields and make their code
// objects alike.  Any other pair (a version not known yet included) would
// reach fields and calls laid out otherwise.
constexpr int kInterchangeableMinors[][2] = {{12, 13}, {13, 12}};

bool runs_on_minor(int runtime_major, int runtime_minor) noexcept {
    if (runtime_major != PY_MAJOR_VERSION) {
        return false;
    }
    for (const auto& pair : kInterchangeableMinors) {
        if (pair[0] == PY_MINOR_VERSION && pair[1] == runtime_minor) {
            return true;
        }
    }
    return false;
}

// Warns when the runtime's major.minor differs from the one compiled for
// (the frame's, since it is built with each module against the same
// headers), then refuses a runtime the build cannot run on.  False with an
// error set.
bool check_runtime_version(const ModuleDescription& description) noexcept {
    const unsigned long runtime = Py_Version;
    const int runtime_major = static_cast<int>((runtime >> 24) & 0xFF);
    const int runtime_minor = static_cast<int>((runtime >> 16) & 0xFF);
    if (runtime_major == PY_MAJOR_VERSION && runtime_minor == PY_MINOR_VERSION) {
        return true;
    }
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION,
                  description.names.qualified_name, "does not match", runtime_major, runtime_minor);
    if (PyErr_WarnEx(nullptr, message, 1) < 0) {
        return false;
    }
    if (runs_on_minor(runtime_major, runtime_minor)) {
        return true;
    }
    PyErr_Format(PyExc_ImportError, "%s was built for CPython %d.%d and cannot run on CPython %d.%d",
                 description.names.qualified_name, PY_MAJOR_VERSION, PY_MINOR_VERSION,
                 runtime_major, runtime_minor);
    return false;
}

// What registration did.
enum class Registration {
    kFailed,      // with an error set
    kNameTaken,   // the name was taken already, as it is for a normal import
    kEntered,     // this call made the entry
};

// Enters the module under its fully qualified name unless that name is
// already taken.
Registration register_module(ModuleState& state, const ModuleDescription& description,
                             PyObject* module) noexcept {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (!modules) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "no module table");
        }
        return Registration::kFailed;
    }
    if (!state.qualified_name) {
        state.qualified_name = PyUnicode_FromString(description.names.qualified_name);
        if (!state.qualified_name) {
            return Registration::kFailed;
        }
    }
    if (PyDict_GetItemWithError(modules, state.qualified_name)) {
        return Registration::kNameTaken;
    }
    if (PyErr_Occurred() || PyDict_SetItem(modules, state.qualified_name, module) < 0) {
        return Registration::kFailed;
    }
    return Registration::kEntered;
}

// Takes back the entry that registration made for a module whose import
// failed, as the import system does for the name it imports, unless the
// entry no longer holds that module.  The pending exception stays pending;
// an error of the removal is raised with it as its context.
void unregister_module(const ModuleState& state, PyObject* module) noexcept {
    PyObject* exception = PyErr_GetRaisedException();
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (modules) {
        PyObject* entry = PyDict_GetItemWithError(modules, state.qualified_name);  // borrowed
        if (entry == module) {
            PyDict_DelItem(modules, state.qualified_name);
        }
    }
    _PyErr_ChainExceptions1(exception);
}

PyObject* string_dict(const ModuleState& state, std::span<const StringPair> items) noexcept {
    OwnedRef dict = OwnedRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(items.size())));
    if (!dict) {
        return nullptr;
    }
    for (const StringPair& item : items) {
        if (PyDict_SetItem(dict.get(), state.string(item.key), state.string(item.value)) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

PyObject* statement_value(ModuleState& state, const ModuleDescription& description,
                          const Statement& statement) noexcept {
    switch (statement.value) {
    case Statement::Value::kBuilt:
        return statement.build();
    case Statement::Value::kTableString:
        return Py_NewRef(state.string(statement.index));
    case Statement::Value::kStringDict:
        return string_dict(state, statement.items);
    case Statement::Value::kFunction:
        return define_function(*description.functions, statement.index);
    case Statement::Value::kDoctestMap:
        return build_doctest_map(state, description.functions);
    }
    return nullptr;
}

// Runs the statements in order.
StepOutcome run_statements(ModuleState& state, const ModuleDescription& description) noexcept {
    for (const Statement& statement : description.statements) {
        OwnedRef value = OwnedRef::steal(statement_value(state, description, statement));
        if (!value) {
            return step_failed(statement.value_line);
        }
        if (PyDict_SetItem(state.module_namespace, state.string(statement.name), value.get()) < 0) {
            return step_failed(statement.store_line);
        }
    }
    return kStepSucceeded;
}

// The steps after registration.
StepOutcome run_module_body(ModuleState& state, const ModuleDescription& description) noexcept {
    prepare_listing_offer(state);
    if (description.functions && !prepare_function_objects(*description.functions)) {
        return step_failed(kModuleLine);
    }
    if (description.prepare) {
        StepOutcome prepared = description.prepare();
        if (!prepared.succeeded()) {
            return prepared;
        }
    }
    return run_statements(state, description);
}

// The record's part of a new module, before any step that its listing
// shows: its namespace and built-ins, what its functions share, and the
// strings.  Its failures carry no traceback entry.  False with an error set.
bool prepare_record(ModuleState& state, const ModuleDescription& description,
                    PyObject* module) noexcept {
    PyObject* module_dict = PyModule_GetDict(module);  // borrowed
    if (!module_dict) {
        return false;
    }
    Py_XSETREF(state.module_namespace, Py_NewRef(module_dict));
    PyObject* builtins =
        PyImport_AddModuleObject(state.frame_name(FrameName::builtins));  // borrowed
    if (!builtins) {
        return false;
    }
    Py_XSETREF(state.builtins, Py_NewRef(builtins));
    if (PyObject_SetAttr(module, state.frame_name(FrameName::dunder_builtins),
                         state.builtins) < 0 ||
        !check_runtime_version(description)) {
        return false;
    }
    if (description.functions && !prepare_function_record(*description.functions->site)) {
        return false;
    }
    if (!create_strings(state.strings, description.string_table)) {
        return false;
    }
    for (const StringTable& table : description.more_strings) {
        if (!create_strings(table.slots, table.entries)) {
            return false;
        }
    }
    return true;
}

// The function type, registration and the module body: each failure
// reports a line.  `registration` says what registration did, for the
// failure's clean-up.
StepOutcome register_and_run(ModuleState& state, const ModuleDescription& description,
                             PyObject* module, Registration& registration) noexcept {
    if (description.functions && !obtain_function_type(*description.functions->site->state,
                                                       description.names.qualified_name)) {
        return step_failed(kModuleLine);
    }
    registration = register_module(state, description, module);
    if (registration == Registration::kFailed) {
        return step_failed(kModuleLine);
    }
    return run_module_body(state, description);
}

int exec_module(PyObject* module) noexcept {
    PyModuleDef* def = PyModule_GetDef(module);
    if (!def) {
        return -1;
    }
    const ModuleDescription& description = *definition_of(def).description;
    ModuleState& state = *definition_of(def).state;
    if (state.module) {
        if (state.module == module) {
            return 0;  // reload, or the stored module given back by the create step
        }
        PyErr_SetString(PyExc_RuntimeError, description.names.reinitialisation_message);
        return -1;
    }
    // Made by the create step, unless the caller made the module some other way.
    if (!state.frame_names_made() && !create_strings(state.frame_names, kFrameNameTable)) {
        return -1;
    }
    state.module = Py_NewRef(module);
    if (prepare_record(state, description, module)) {
        Registration registration = Registration::kFailed;
        StepOutcome outcome = register_and_run(state, description, module, registration);
        if (outcome.succeeded()) {
            if (description.after_statements) {
                description.after_statements();
            }
            return 0;
        }
        description.add_traceback_entry(state, description.names.init_name, outcome.failed_line,
                                        description.names.source_path);
        if (registration == Registration::kEntered) {
            unregister_module(state, module);
        }
    }
    // The next import builds a new module; everything else stays in the record.
    Py_CLEAR(state.module);
    return -1;
}

}  // namespace

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

}  // namespace frame
