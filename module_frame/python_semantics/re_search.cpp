#include "module_frame/python_semantics/re_search.hpp"

#include <cstring>

#include "module_frame/python_semantics/module_names.hpp"
#include "module_frame/python_semantics/truth.hpp"

namespace frame {


namespace {

PyObject* exact_module_namespace(PyObject* dict, PyObject* name) noexcept {
    PyObject* module = dict_entry(dict, name);
    return module && PyModule_CheckExact(module) ? PyModule_GetDict(module) : nullptr;
}

// A function of re's own source file and namespace, under the expected name,
// with its parameters and defaults as the host ships them.
bool is_re_function(const ReSearch& caches, PyObject* function, PyObject* re_namespace,
                    PyObject* name, int argument_count, bool default_flags) noexcept {
    if (!Py_IS_TYPE(function, &PyFunction_Type) ||
        PyFunction_GET_GLOBALS(function) != re_namespace ||
        PyFunction_GET_KW_DEFAULTS(function) != nullptr) {
        return false;
    }
    PyObject* defaults = PyFunction_GET_DEFAULTS(function);
    if (default_flags) {
        // flags=0 and nothing else
        if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 1) {
            return false;
        }
        PyObject* flags = PyTuple_GET_ITEM(defaults, 0);
        int overflow = 0;
        if (!PyLong_CheckExact(flags) || PyLong_AsLongAndOverflow(flags, &overflow) != 0 ||
            overflow) {
            PyErr_Clear();
            return false;
        }
    } else if (defaults) {
        return false;
    }
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    PyObject* source = dict_entry(re_namespace, caches.name(ReName::kDunderFile));
    return code->co_argcount == argument_count && code->co_kwonlyargcount == 0 &&
           !(code->co_flags & (CO_VARARGS | CO_VARKEYWORDS)) && source &&
           PyUnicode_CheckExact(source) && PyUnicode_Compare(code->co_filename, source) == 0 &&
           PyUnicode_Compare(code->co_name, name) == 0;
}

// The search method of the host's compiled-pattern type, taken when the type
// cannot be changed; null otherwise.
PyObject* find_pattern_search(const ReSearch& caches, PyObject* pattern_type) noexcept {
    if (!pattern_type || !PyType_CheckExact(pattern_type) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(pattern_type),
                           Py_TPFLAGS_IMMUTABLETYPE)) {
        return nullptr;
    }
    PyObject* method = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(pattern_type),
                                       caches.name(ReName::kSearch));
    return method && Py_IS_TYPE(method, &PyMethodDescr_Type) ? method : nullptr;
}

// Whether re.search's chain is as first seen: the same module, search and
// _compile with the same code, and every name that the chain's code can
// read in each dependency bound to the very same object, or unbound as it
// was.  A change since then that has been undone counts as none.
enum class Baseline { kSame, kDiffers, kUnavailable };

// Adds to `names` (a dict used as a set) the names that `code` and the code
// nested in it use: globals, built-ins and attribute names alike.
int add_code_names(PyObject* names, PyObject* code) noexcept {
    auto* code_object = reinterpret_cast<PyCodeObject*>(code);
    PyObject* code_names = code_object->co_names;
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(code_names); ++index) {
        PyObject* name = PyTuple_GET_ITEM(code_names, index);
        // Exact str only, so that no lookup of a name can run Python code.
        if (PyUnicode_CheckExact(name) && PyDict_SetItem(names, name, Py_None) < 0) {
            return -1;
        }
    }
    PyObject* constants = code_object->co_consts;
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(constants); ++index) {
        PyObject* constant = PyTuple_GET_ITEM(constants, index);
        if (PyCode_Check(constant) && add_code_names(names, constant) < 0) {
            return -1;
        }
    }
    return 0;
}

// Where add_function_names collects: into `names`, from the functions whose
// globals are `globals`.
struct NamespaceFunctions {
    PyObject* names;
    PyObject* globals;
};

int add_function_names(PyObject* object, void* collecting) noexcept {
    auto* target = static_cast<NamespaceFunctions*>(collecting);
    if (!PyFunction_Check(object) || PyFunction_GET_GLOBALS(object) != target->globals) {
        return 0;
    }
    return add_code_names(target->names, PyFunction_GET_CODE(object));
}

// Adds the names used by the functions of a helper module's namespace:
// those bound there, the methods of its classes, and the functions that a
// class attribute holds (a property's accessors).
int add_namespace_names(PyObject* names, PyObject* module_namespace) noexcept {
    NamespaceFunctions collecting{names, module_namespace};
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(module_namespace, &position, &key, &value)) {
        if (add_function_names(value, &collecting) < 0) {
            return -1;
        }
        if (!PyType_Check(value) || !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(value),
                                                       Py_TPFLAGS_HEAPTYPE)) {
            continue;
        }
        Py_ssize_t attribute_position = 0;
        PyObject* attribute;
        while (PyDict_Next(reinterpret_cast<PyTypeObject*>(value)->tp_dict, &attribute_position,
                           &key, &attribute)) {
            traverseproc referents = Py_TYPE(attribute)->tp_traverse;
            if (add_function_names(attribute, &collecting) < 0 ||
                (!PyFunction_Check(attribute) && referents &&
                 referents(attribute, add_function_names, &collecting) != 0)) {
                return -1;
            }
        }
    }
    return 0;
}

// What `dependency` binds each of `names` to: a new dict without the names
// it does not bind, or null with an error set.
PyObject* bindings_of(PyObject* dependency, PyObject* names) noexcept {
    OwnedRef bindings = OwnedRef::steal(PyDict_New());
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* unused;
    while (bindings && PyDict_Next(names, &position, &name, &unused)) {
        PyObject* value = dict_entry(dependency, name);
        if (value && PyDict_SetItem(bindings.get(), name, value) < 0) {
            return nullptr;
        }
    }
    return bindings.release();
}

// Takes the baseline (the dependencies all watched, with exact-str keys
// only).  re's namespace is read only by search and _compile; the other
// dependencies by the whole chain.  False, with no error set, when memory
// ran out, or when the cache was refilled meanwhile.
bool take_baseline(ReSearch& caches, PyObject* re_module, PyObject* search,
                   PyObject* compile_helper) noexcept {
    // Held, with the cache's count of refills: nothing below runs Python code
    // on the supported hosts (they defer a collection that an allocation
    // starts to the next bytecode boundary), but what is kept must not rest
    // on that.
    const unsigned refill = caches.refills;
    OwnedRef dependencies[kReDependencyCount];
    for (int index = 0; index < kReDependencyCount; ++index) {
        dependencies[index] = OwnedRef::borrow(caches.re_dependencies[index]);
    }
    OwnedRef re_names = OwnedRef::steal(PyDict_New());
    OwnedRef chain_names;
    bool collected = re_names && add_code_names(re_names.get(), PyFunction_GET_CODE(search)) == 0 &&
                     add_code_names(re_names.get(), PyFunction_GET_CODE(compile_helper)) == 0 &&
                     (chain_names = OwnedRef::steal(PyDict_Copy(re_names.get()))) &&
                     add_namespace_names(chain_names.get(),
                                         dependencies[kCompilerNamespace].get()) == 0 &&
                     add_namespace_names(chain_names.get(),
                                         dependencies[kParserNamespace].get()) == 0;
    OwnedRef bindings[kReDependencyCount];
    for (int index = 0; collected && index < kReDependencyCount; ++index) {
        PyObject* names = index == kReNamespace ? re_names.get() : chain_names.get();
        bindings[index] = OwnedRef::steal(bindings_of(dependencies[index].get(), names));
        collected = static_cast<bool>(bindings[index]);
    }
    if (!collected) {
        PyErr_Clear();
        return false;
    }
    if (caches.refills != refill || caches.baseline_module) {
        return false;  // the fill that refilled it decides; the next call compares
    }
    caches.baseline_module = Py_NewRef(re_module);
    caches.baseline_search_code = Py_NewRef(PyFunction_GET_CODE(search));
    caches.baseline_compile_code = Py_NewRef(PyFunction_GET_CODE(compile_helper));
    for (int index = 0; index < kReDependencyCount; ++index) {
        caches.read_names[index] =
            Py_NewRef(index == kReNamespace ? re_names.get() : chain_names.get());
        caches.baseline[index] = bindings[index].release();
    }
    return true;
}

// Every key of both is an exact str, so no lookup here runs Python code.
bool same_entries(PyObject* dependency, PyObject* names, PyObject* baseline) noexcept {
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* unused;
    while (PyDict_Next(names, &position, &name, &unused)) {
        if (dict_entry(dependency, name) != dict_entry(baseline, name)) {
            return false;
        }
    }
    return true;
}

// Takes the baseline at the first look at a genuine chain, and compares
// with it afterwards.
[[gnu::noinline]] Baseline compare_with_baseline(ReSearch& caches, PyObject* re_module,
                                                 PyObject* search,
                                                 PyObject* compile_helper) noexcept {
    if (!caches.baseline_module) {
        return take_baseline(caches, re_module, search, compile_helper) ? Baseline::kSame
                                                                        : Baseline::kUnavailable;
    }
    if (caches.baseline_module != re_module ||
        PyFunction_GET_CODE(search) != caches.baseline_search_code ||
        PyFunction_GET_CODE(compile_helper) != caches.baseline_compile_code) {
        return Baseline::kDiffers;
    }
    for (int index = 0; index < kReDependencyCount; ++index) {
        if (!same_entries(caches.re_dependencies[index], caches.read_names[index],
                          caches.baseline[index])) {
            return Baseline::kDiffers;
        }
    }
    return Baseline::kSame;
}

// Fills the emptied re cache for `re_module`, an exact module; kValid when
// its namespace is cacheable and holds search.  Runs no Python code.
CacheState fill_re_cache(ReSearch& caches, PyObject* re_module) noexcept {
    caches.re_module = Py_NewRef(re_module);
    PyObject* re_namespace = PyModule_GetDict(re_module);
    caches.re_dependencies[kReNamespace] = Py_NewRef(re_namespace);
    CacheState outcome = watch(re_namespace, caches.dependency_versions[kReNamespace]);
    PyObject* search = outcome == CacheState::kValid
                           ? dict_entry(re_namespace, caches.name(ReName::kSearch))
                           : nullptr;
    if (!search) {
        return outcome == CacheState::kUnknown ? outcome : CacheState::kUncacheable;
    }
    caches.search.function = Py_NewRef(search);
    const unsigned refill = caches.refills;
    OwnedRef search_held = OwnedRef::borrow(search);  // the cache's may go in a refill below
    // Attributes taken whatever the verdict: one that changes without a
    // dictionary event (__defaults__, __code__) sends the next call to a refill.
    if (Py_IS_TYPE(search, &PyFunction_Type)) {
        caches.search.take_attributes();
    }

    // The compiled-pattern search stands in for re.search only when the
    // whole chain is the host's and every dictionary it reads is watched.
    // Held, as everything read below, across the allocations that taking the
    // baseline makes.
    OwnedRef compile_helper =
        OwnedRef::borrow(dict_entry(re_namespace, caches.name(ReName::kCompileHelper)));
    if (compile_helper && Py_IS_TYPE(compile_helper.get(), &PyFunction_Type)) {
        caches.compile_helper.take(compile_helper.get());
    }
    if (!is_re_function(caches, search, re_namespace, caches.name(ReName::kSearch), 3, true) ||
        !compile_helper ||
        !is_re_function(caches, compile_helper.get(), re_namespace,
                        caches.name(ReName::kCompileHelper), 2, false)) {
        return CacheState::kValid;
    }
    auto* search_function = reinterpret_cast<PyFunctionObject*>(search);
    auto* compile_function = reinterpret_cast<PyFunctionObject*>(compile_helper.get());
    PyObject* builtins = search_function->func_builtins;
    if (compile_function->func_builtins != builtins || !PyDict_CheckExact(builtins)) {
        return CacheState::kValid;
    }
    caches.re_dependencies[kCompilerNamespace] =
        Py_XNewRef(exact_module_namespace(re_namespace, caches.name(ReName::kCompiler)));
    caches.re_dependencies[kParserNamespace] =
        Py_XNewRef(exact_module_namespace(re_namespace, caches.name(ReName::kParser)));
    caches.re_dependencies[kSreNamespace] =
        Py_XNewRef(exact_module_namespace(re_namespace, caches.name(ReName::kSre)));
    caches.re_dependencies[kReBuiltins] = Py_NewRef(builtins);
    for (int index = kCompilerNamespace; index < kReDependencyCount; ++index) {
        PyObject* dependency = caches.re_dependencies[index];
        if (!dependency) {
            return CacheState::kValid;
        }
        CacheState watched = watch(dependency, caches.dependency_versions[index]);
        if (watched != CacheState::kValid) {
            // A change of it in flight: the next call looks again.
            return watched == CacheState::kUnknown ? watched : CacheState::kValid;
        }
    }
    OwnedRef pattern_type =
        OwnedRef::borrow(dict_entry(re_namespace, caches.name(ReName::kPatternType)));
    OwnedRef pattern_search = OwnedRef::borrow(find_pattern_search(caches, pattern_type.get()));
    if (!pattern_search) {
        return CacheState::kValid;
    }
    switch (compare_with_baseline(caches, re_module, search, compile_helper.get())) {
        case Baseline::kDiffers:
            return CacheState::kValid;
        case Baseline::kUnavailable:
            return CacheState::kUnknown;  // the next call tries again
        case Baseline::kSame:
            break;
    }
    if (caches.refills != refill) {
        return CacheState::kUnknown;  // refilled by a call made meanwhile
    }
    caches.pattern_type = pattern_type.release();
    caches.pattern_search = pattern_search.release();
    caches.search_is_genuine = true;
    return CacheState::kValid;
}

// References an emptied re cache held: the module, two snapshots, the
// pattern type, its search, the patterns and the dependencies.
using ReleasedReCache =
    ReleasedAfterRefill<1 + 2 * FunctionSnapshot::kReferenceCount + 3 +
                               kReDependencyCount>;

// Empties the re cache into `released`.
void empty_re_cache(ReSearch& caches, ReleasedReCache& released) noexcept {
    caches.re_state = CacheState::kUnknown;
    ++caches.refills;
    released.take(caches.re_module);
    caches.search.hand_over(released);
    caches.compile_helper.hand_over(released);
    released.take(caches.pattern_type);
    released.take(caches.pattern_search);
    released.take(caches.patterns);
    for (PyObject*& dependency : caches.re_dependencies) {
        released.take(dependency);
    }
    caches.search_is_genuine = false;
}

// Refills the re cache for `re_module`, an exact module.  Nothing of it is
// served while it changes, and what it held is released only once the new
// state is in place.  Should code run by the fill call in and refill it
// first, the state of the refill that finished last stands.
void refill_re_cache(ReSearch& caches, PyObject* re_module) noexcept {
    ReleasedReCache released;
    empty_re_cache(caches, released);
    unsigned refill = caches.refills;
    CacheState filled = fill_re_cache(caches, re_module);
    if (caches.refills == refill) {
        caches.re_state = filled;
    }
}

// Lets go of a module other than the genuine re once re is bound to
// something that is no module: nothing keeps it alive for later calls.
void forget_stand_in(ReSearch& caches) noexcept {
    if (caches.re_module && caches.re_module != caches.baseline_module) {
        ReleasedReCache released;
        empty_re_cache(caches, released);
    }
}

// The state of the re cache for `re_module` as it stands now: kUnknown when
// it was filled for another module, or when a dictionary it rests on has
// changed since (a change that was in flight at the fill, say).
CacheState current_re_state(const ReSearch& caches, PyObject* re_module) noexcept {
    if (caches.re_state == CacheState::kUnknown || caches.re_module != re_module ||
        !caches.dependency_versions[kReNamespace].matches(caches.re_dependencies[kReNamespace])) {
        return CacheState::kUnknown;
    }
    if (caches.search_is_genuine) {
        for (int index = kCompilerNamespace; index < kReDependencyCount; ++index) {
            if (!caches.dependency_versions[index].matches(caches.re_dependencies[index])) {
                return CacheState::kUnknown;
            }
        }
    }
    return caches.re_state;
}

// For a cache in kValid: its search is the genuine one and neither it nor
// _compile has changed since the fill.
bool genuine_and_unchanged(const ReSearch& caches) noexcept {
    return caches.search_is_genuine && caches.search.unchanged() &&
           caches.compile_helper.unchanged();
}

}  // namespace

namespace {

// What re reads as the character itself, with flags 0: a printable ASCII
// character outside the metacharacters, or any printable ASCII character
// that is no letter or digit after a backslash.
bool is_metacharacter(Py_UCS1 c) noexcept {
    return std::strchr(".^$*+?{}[]\\|()", c) != nullptr;
}
bool is_letter_or_digit(Py_UCS1 c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_printable(Py_UCS1 c) noexcept {
    return c >= 0x20 && c < 0x7f;
}

}  // namespace

bool literal_text(PyObject* pattern, Py_UCS1* text, Py_ssize_t& length) noexcept {
    if (!PyUnicode_IS_ASCII(pattern)) {
        return false;
    }
    const Py_UCS1* characters = PyUnicode_1BYTE_DATA(pattern);
    Py_ssize_t size = PyUnicode_GET_LENGTH(pattern);
    length = 0;
    for (Py_ssize_t index = 0; index < size; ++index) {
        Py_UCS1 c = characters[index];
        if (c == '\\' && index + 1 < size && is_printable(characters[index + 1]) &&
            !is_letter_or_digit(characters[index + 1])) {
            text[length++] = characters[++index];
        } else if (is_printable(c) && !is_metacharacter(c)) {
            text[length++] = c;
        } else {
            return false;
        }
    }
    return true;
}

namespace {

// The unescaped text of `pattern` when it is a plain literal: a new
// reference, or null, with no error set, for any other pattern (or when
// memory ran out: the ordinary call then decides).
PyObject* literal_entry(PyObject* pattern) noexcept {
    Py_ssize_t size = PyUnicode_GET_LENGTH(pattern);
    OwnedRef entry = OwnedRef::steal(PyUnicode_New(size, 127));
    Py_ssize_t length;
    if (!entry || !literal_text(pattern, PyUnicode_1BYTE_DATA(entry.get()), length)) {
        PyErr_Clear();
        return nullptr;
    }
    if (length != size) {
        entry = OwnedRef::steal(PyUnicode_FromKindAndData(
            PyUnicode_1BYTE_KIND, PyUnicode_1BYTE_DATA(entry.get()), length));
        PyErr_Clear();
    }
    return entry.release();
}

// At most this many pattern texts are kept; rows with others call re.search.
constexpr Py_ssize_t kPatternCacheCapacity = 32;

// Keeps `entry` for `pattern` while there is room.  Keeping it only saves
// later work: a failure here costs nothing.
void keep_pattern_entry(ReSearch& caches, PyObject* pattern, PyObject* entry) noexcept {
    if (!caches.patterns) {
        caches.patterns = PyDict_New();
    }
    if (!caches.patterns || (PyDict_GET_SIZE(caches.patterns) < kPatternCacheCapacity &&
                             PyDict_SetItem(caches.patterns, pattern, entry) < 0)) {
        PyErr_Clear();
    }
}

Truth find_literal(PyObject* string, PyObject* text) noexcept {
    Py_ssize_t found_at = PyUnicode_Find(string, text, 0, PY_SSIZE_T_MAX, 1);
    return found_at == -2 ? Truth::kRaised : found_at >= 0 ? Truth::kTrue : Truth::kFalse;
}

SearchWithoutCall as_search(Truth found) noexcept {
    switch (found) {
        case Truth::kTrue:
            return SearchWithoutCall::kFound;
        case Truth::kFalse:
            return SearchWithoutCall::kNotFound;
        default:
            return SearchWithoutCall::kRaised;
    }
}

// A pattern not kept yet.  A plain literal is kept as its text.  Any other
// takes the ordinary call of re.search, so that its exceptions and warnings
// come as re.search gives them; once that call has returned, the compiled
// pattern it used is kept.
[[gnu::cold]] SearchWithoutCall search_first_time(ReSearch& caches, PyObject* pattern,
                                                  PyObject* string) noexcept {
    if (caches.patterns && PyDict_GET_SIZE(caches.patterns) >= kPatternCacheCapacity) {
        return SearchWithoutCall::kCallNeeded;
    }
    OwnedRef text = OwnedRef::steal(literal_entry(pattern));
    if (text) {
        keep_pattern_entry(caches, pattern, text.get());
        return as_search(find_literal(string, text.get()));
    }
    OwnedRef search = OwnedRef::borrow(caches.search.function);
    OwnedRef re_module = OwnedRef::borrow(caches.re_module);
    PyObject* arguments[] = {pattern, string};
    OwnedRef found = OwnedRef::steal(PyObject_Vectorcall(search.get(), arguments, 2, nullptr));
    if (!found) {
        return SearchWithoutCall::kRaised;
    }
    OwnedRef compiled =
        OwnedRef::steal(compiled_pattern_left_by_call(caches, re_module.get(), pattern));
    if (compiled) {
        keep_pattern_entry(caches, pattern, compiled.get());
    }
    return as_search(truth(found.get()));
}

}  // namespace

void watch_dependencies_from_start(const ReSearch& caches, PyObject* re_module) noexcept {
    if (!PyModule_CheckExact(re_module)) {
        return;
    }
    PyObject* re_namespace = PyModule_GetDict(re_module);
    watch_from_start(re_namespace);
    for (ReName helper : {ReName::kCompiler, ReName::kParser, ReName::kSre}) {
        if (PyObject* helper_namespace = exact_module_namespace(re_namespace, caches.name(helper))) {
            watch_from_start(helper_namespace);
        }
    }
    PyErr_Clear();  // of a lookup whose key compared with an odd one
    PyObject* search = dict_entry(re_namespace, caches.name(ReName::kSearch));
    if (search && PyFunction_Check(search)) {
        PyObject* builtins = reinterpret_cast<PyFunctionObject*>(search)->func_builtins;
        if (PyDict_CheckExact(builtins)) {
            watch_from_start(builtins);
        }
    }
    PyErr_Clear();
}

// The compiled pattern that re.search has just used for `pattern`, read
// from re's own cache, where the call left it, as _compile reads it first:
// a new reference, or null with no error set when re's state changed during
// the call or the entry is no compiled pattern.
PyObject* compiled_pattern_left_by_call(ReSearch& caches, PyObject* re_module,
                                        PyObject* pattern) noexcept {
    if (!serves_genuine_search(caches, re_module)) {
        return nullptr;
    }
    OwnedRef compiled_cache = OwnedRef::borrow(
        dict_entry(PyModule_GetDict(re_module), caches.name(ReName::kCompiledCache)));
    if (!compiled_cache || !PyDict_CheckExact(compiled_cache.get())) {
        return nullptr;
    }
    // The key re.search used: (type(pattern), pattern, its default flags).
    OwnedRef key = OwnedRef::steal(PyTuple_Pack(3, reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                                pattern,
                                                PyTuple_GET_ITEM(caches.search.defaults, 0)));
    OwnedRef compiled =
        OwnedRef::borrow(key ? PyDict_GetItemWithError(compiled_cache.get(), key.get()) : nullptr);
    PyErr_Clear();
    // Comparing keys may have run Python code: the state is checked again.
    if (!compiled || !serves_genuine_search(caches, re_module) ||
        Py_TYPE(compiled.get()) != reinterpret_cast<PyTypeObject*>(caches.pattern_type)) {
        return nullptr;
    }
    return compiled.release();
}

PyObject* search_function_of(ReSearch& caches, PyObject* re_module, bool& genuine) noexcept {
    genuine = false;
    if (PyModule_CheckExact(re_module)) {
        CacheState state = current_re_state(caches, re_module);
        if (state == CacheState::kUnknown) {
            refill_re_cache(caches, re_module);
            // What the refill released may have run code that changed it again.
            state = current_re_state(caches, re_module);
        }
        if (state == CacheState::kValid && !caches.search_is_genuine &&
            (caches.search.changed_since_taken() || caches.compile_helper.changed_since_taken()))
            [[unlikely]] {
            // Put back as first seen, say, with no event to tell.
            refill_re_cache(caches, re_module);
            state = current_re_state(caches, re_module);
        }
        if (state == CacheState::kValid) {
            genuine = genuine_and_unchanged(caches);
            return Py_NewRef(caches.search.function);
        }
    } else {
        forget_stand_in(caches);
    }
    return module_attribute(re_module, caches.name(ReName::kSearch));
}

bool serves_genuine_search(const ReSearch& caches, PyObject* re_module) noexcept {
    return PyModule_CheckExact(re_module) &&
           current_re_state(caches, re_module) == CacheState::kValid &&
           genuine_and_unchanged(caches);
}


SearchWithoutCall search_without_call(ReSearch& caches, PyObject* pattern, PyObject* string) noexcept {
    OwnedRef entry;
    if (caches.patterns) {
        entry = OwnedRef::borrow(
            _PyDict_GetItem_KnownHash(caches.patterns, pattern, PyObject_Hash(pattern)));
    }
    if (!entry) {
        return search_first_time(caches, pattern, string);
    }
    if (PyUnicode_CheckExact(entry.get())) {
        return as_search(find_literal(string, entry.get()));
    }
    return as_search(search_compiled(caches, entry.get(), string));
}

Truth search_compiled(const ReSearch& caches, PyObject* compiled, PyObject* string) noexcept {
    OwnedRef method = OwnedRef::borrow(caches.pattern_search);
    PyObject* arguments[] = {compiled, string};
    OwnedRef match = OwnedRef::steal(PyObject_Vectorcall(method.get(), arguments, 2, nullptr));
    return match ? truth(match.get()) : Truth::kRaised;
}

}  // namespace frame
