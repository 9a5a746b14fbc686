#include "module_frame/python_semantics/re_search.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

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

// Units of work a call spends on a baseline in the making, some 60
// instructions each: a name recorded or a namespace entry visited is one,
// the bindings of a name take kBindingWork.
constexpr int kBaselineWorkPerCall = 24;
constexpr int kBindingWork = 8;
constexpr int kFirstNameSlots = 512;  // the host's chain reads some 230 names
constexpr int kMostChainNames = INT16_MAX;  // slots hold an index + 1
constexpr int kFirstChainCapacity = 256;

std::size_t slot_of(PyObject* name, int slot_mask) noexcept {
    // Names are interned: one object per text, told apart by address.
    auto address = reinterpret_cast<std::uintptr_t>(name) >> 4;
    return static_cast<std::size_t>(address * 0x9E3779B97F4A7C15u >> 32) &
           static_cast<std::size_t>(slot_mask);
}

// Doubles the table of name slots: false when memory ran out.
bool grow_name_slots(ReBaseline& baseline) noexcept {
    int slot_count = 2 * (baseline.slot_mask + 1);
    auto* slots = static_cast<std::uint16_t*>(PyMem_Calloc(slot_count, sizeof(std::uint16_t)));
    if (!slots) {
        return false;
    }
    for (int index = 0; index < baseline.chain_count; ++index) {
        std::size_t slot = slot_of(baseline.chain[index].name, slot_count - 1);
        while (slots[slot] != 0) {
            slot = (slot + 1) & static_cast<std::size_t>(slot_count - 1);
        }
        slots[slot] = static_cast<std::uint16_t>(index + 1);
    }
    PyMem_Free(baseline.name_slots);
    baseline.name_slots = slots;
    baseline.slot_mask = slot_count - 1;
    return true;
}

// Adds `name` to the chain's names unless it is there: false when memory ran
// out.  Exact str only, so that no lookup of a name can run Python code.
bool record_name(ReBaseline& baseline, PyObject* name) noexcept {
    if (!PyUnicode_CheckExact(name)) {
        return true;
    }
    std::size_t slot = slot_of(name, baseline.slot_mask);
    for (int index; (index = baseline.name_slots[slot]) != 0;
         slot = (slot + 1) & static_cast<std::size_t>(baseline.slot_mask)) {
        if (baseline.chain[index - 1].name == name) {
            return true;
        }
    }
    if (baseline.chain_count == kMostChainNames) {
        return false;  // as if memory ran out: the baseline is never complete
    }
    if (2 * (baseline.chain_count + 1) > baseline.slot_mask + 1) {
        return grow_name_slots(baseline) && record_name(baseline, name);
    }
    if (baseline.chain_count == baseline.chain_capacity) {
        ChainBinding* chain = PyMem_Resize(baseline.chain, ChainBinding, 2 * baseline.chain_capacity);
        if (!chain) {
            return false;
        }
        baseline.chain = chain;
        baseline.chain_capacity *= 2;
    }
    (void)PyObject_Hash(name);  // stored in the str, for the lookups by known hash
    baseline.chain[baseline.chain_count] = {Py_NewRef(name), {}};
    baseline.name_slots[slot] = static_cast<std::uint16_t>(++baseline.chain_count);
    return true;
}

// One step of the walk through the names of one namespace entry (or of the
// code of search and _compile): the names that earlier steps recorded are
// skipped by count, and `budget` more are recorded, so that a large
// function is walked over several calls.
struct NamespaceWalk {
    ReBaseline& baseline;
    PyObject* globals;  // the functions walked are those of this namespace
    int skip;           // names of the entry recorded by earlier steps
    int budget;         // names this step may still record
    int done = 0;       // names this step went through
    bool failed = false;  // memory ran out
};

// Walks the names that `code` and the code nested in it use: globals,
// built-ins and attribute names alike.  False when the step stops in it.
bool walk_code_names(NamespaceWalk& walk, PyObject* code) noexcept {
    auto* code_object = reinterpret_cast<PyCodeObject*>(code);
    PyObject* code_names = code_object->co_names;
    Py_ssize_t size = PyTuple_GET_SIZE(code_names);
    if (walk.skip >= size) {
        walk.skip -= static_cast<int>(size);
    } else {
        for (Py_ssize_t index = walk.skip; index < size; ++index, ++walk.done, --walk.budget) {
            if (walk.budget <= 0) {
                return false;
            }
            if (!record_name(walk.baseline, PyTuple_GET_ITEM(code_names, index))) {
                walk.failed = true;
                return false;
            }
        }
        walk.skip = 0;
    }
    PyObject* constants = code_object->co_consts;
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(constants); ++index) {
        PyObject* constant = PyTuple_GET_ITEM(constants, index);
        if (PyCode_Check(constant) && !walk_code_names(walk, constant)) {
            return false;
        }
    }
    return true;
}

int walk_function_names(PyObject* object, void* walking) noexcept {
    auto* walk = static_cast<NamespaceWalk*>(walking);
    if (!PyFunction_Check(object) || PyFunction_GET_GLOBALS(object) != walk->globals) {
        return 0;
    }
    return walk_code_names(*walk, PyFunction_GET_CODE(object)) ? 0 : -1;
}

// Walks the names used by one value of a helper module's namespace: a
// function bound there, the methods of a class, and the functions that a
// class attribute holds (a property's accessors).  False when the step stops in it.
bool walk_entry_names(NamespaceWalk& walk, PyObject* value) noexcept {
    if (walk_function_names(value, &walk) < 0) {
        return false;
    }
    if (!PyType_Check(value) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(value), Py_TPFLAGS_HEAPTYPE)) {
        return true;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* attribute;
    while (PyDict_Next(reinterpret_cast<PyTypeObject*>(value)->tp_dict, &position, &key,
                       &attribute)) {
        traverseproc referents = Py_TYPE(attribute)->tp_traverse;
        if (walk_function_names(attribute, &walk) < 0 ||
            (!PyFunction_Check(attribute) && referents &&
             referents(attribute, walk_function_names, &walk) != 0)) {
            return false;
        }
    }
    return true;
}

// Walks the code of search and _compile, then the namespaces of _compiler
// and _parser, on from where the walk stands while `budget` lasts, spending
// it (a name recorded and an entry visited cost one each): false when memory
// ran out (the step is then taken again next time; what it recorded stays).
bool walk_chain(ReBaseline& baseline, int& budget) noexcept {
    while (baseline.walk != ReBaseline::kWalked && budget > 0) {
        bool chain_code = baseline.walk == ReBaseline::kChainCode;
        PyObject* walked_namespace =
            chain_code ? nullptr
                       : baseline.dependencies[baseline.walk == ReBaseline::kCompilerFunctions
                                                   ? kCompilerNamespace
                                                   : kParserNamespace];
        Py_ssize_t position = baseline.walk_position;
        PyObject* key;
        PyObject* value = nullptr;
        if (!chain_code && !PyDict_Next(walked_namespace, &position, &key, &value)) {
            baseline.walk = baseline.walk + 1;
            baseline.walk_position = 0;
            continue;
        }
        NamespaceWalk walk{baseline, walked_namespace, baseline.entry_done, budget};
        bool finished = chain_code ? walk_code_names(walk, baseline.search_code) &&
                                         walk_code_names(walk, baseline.compile_code)
                                   : walk_entry_names(walk, value);
        if (walk.failed) {
            return false;
        }
        budget = walk.budget - 1;
        baseline.entry_done = finished ? 0 : baseline.entry_done + walk.done;
        if (finished && chain_code) {
            baseline.re_name_count = baseline.chain_count;
            baseline.walk = ReBaseline::kCompilerFunctions;
        } else if (finished) {
            baseline.walk_position = position;
        }
    }
    return true;
}

// Takes, while `budget` lasts, what the dependencies bind the recorded
// names to (re's namespace only those of search and _compile).
void bind_chain_names(ReBaseline& baseline, int& budget) noexcept {
    for (; baseline.bound_count < baseline.chain_count && budget > 0; ++baseline.bound_count) {
        ChainBinding& entry = baseline.chain[baseline.bound_count];
        for (int index = baseline.bound_count < baseline.re_name_count ? kReNamespace
                                                                       : kCompilerNamespace;
             index < kReDependencyCount; ++index) {
            entry.values[index] = Py_XNewRef(dict_entry(baseline.dependencies[index], entry.name));
        }
        budget -= kBindingWork;
    }
}

// The blocks the making fills, made at its first step: false when memory ran out.
bool have_making_blocks(ReBaseline& baseline) noexcept {
    if (!baseline.name_slots) {
        baseline.name_slots =
            static_cast<std::uint16_t*>(PyMem_Calloc(kFirstNameSlots, sizeof(std::uint16_t)));
        if (!baseline.name_slots) {
            return false;
        }
        baseline.slot_mask = kFirstNameSlots - 1;
    }
    if (!baseline.chain) {
        baseline.chain = PyMem_New(ChainBinding, kFirstChainCapacity);
        if (!baseline.chain) {
            return false;
        }
        baseline.chain_capacity = kFirstChainCapacity;
    }
    return true;
}

// Makes the baseline on while `budget` lasts; complete once every name is
// recorded and bound.  False when memory ran out.
bool make_baseline(ReBaseline& baseline, int budget) noexcept {
    if (!have_making_blocks(baseline) || !walk_chain(baseline, budget)) {
        return false;
    }
    if (baseline.walk == ReBaseline::kWalked) {
        bind_chain_names(baseline, budget);
        if (baseline.bound_count == baseline.chain_count) {
            PyMem_Free(baseline.name_slots);
            baseline.name_slots = nullptr;
            baseline.progress = ReBaseline::Progress::kComplete;
        }
    }
    return true;
}

// The dictionaries it is made from are still as first seen.  The first
// event of any of them completes it; on a host with tags a change in flight
// at the first look lands with none, which their tags tell.
bool as_first_seen(const ReBaseline& baseline) noexcept {
    for (int index = 0; index < kReDependencyCount; ++index) {
        if (!baseline.versions[index].matches(baseline.dependencies[index])) {
            return false;
        }
    }
    return true;
}

// Told of every watched change before it is made: the first one of a
// dictionary a baseline in the making reads completes it from what that
// dictionary still holds.  Releases nothing: advance_baseline does.
void complete_before_change(void* context, PyObject* dict) noexcept {
    ReBaseline& baseline = static_cast<ReSearch*>(context)->baseline;
    if (baseline.progress != ReBaseline::Progress::kMaking ||
        std::find(std::begin(baseline.dependencies), std::end(baseline.dependencies), dict) ==
            std::end(baseline.dependencies)) {
        return;
    }
    if (!as_first_seen(baseline) || !make_baseline(baseline, INT_MAX) ||
        baseline.progress != ReBaseline::Progress::kComplete) {
        baseline.progress = ReBaseline::Progress::kLost;  // nothing is served from it
    }
}

// Empties what the making held, and everything when the baseline is lost,
// into `released`.
template <int kCapacity>
void hand_over_making(ReBaseline& baseline, ReleasedAfterRefill<kCapacity>& released) noexcept {
    PyMem_Free(baseline.name_slots);
    baseline.name_slots = nullptr;
    for (PyObject*& dependency : baseline.dependencies) {
        released.take(dependency);
    }
}

// Releases a baseline's names and bindings: the caller has put its state in place.
void release_chain(ChainBinding* chain, int chain_count) noexcept {
    for (int index = 0; index < chain_count; ++index) {
        Py_DECREF(chain[index].name);
        for (PyObject* value : chain[index].values) {
            Py_XDECREF(value);
        }
    }
    PyMem_Free(chain);
}

// Forgets a lost baseline (kLost stays: nothing is served from it again).
void forget_baseline(ReBaseline& baseline) noexcept {
    ReleasedAfterRefill<3 + kReDependencyCount> released;
    hand_over_making(baseline, released);
    released.take(baseline.module);
    released.take(baseline.search_code);
    released.take(baseline.compile_code);
    int held = std::exchange(baseline.chain_count, 0);  // values not yet bound are null
    ChainBinding* chain = std::exchange(baseline.chain, nullptr);
    baseline.chain_capacity = baseline.bound_count = baseline.re_name_count = 0;
    release_chain(chain, held);
}

// Starts the baseline at the first look at a genuine chain (the dependencies
// all watched, with exact-str keys only): takes the module, both codes and
// the dictionaries with their versions; the rest follows (make_baseline).
// False when no listener can be added: the next look tries again.
bool begin_baseline(ReSearch& caches, PyObject* re_module, PyObject* search,
                    PyObject* compile_helper) noexcept {
    if (!listen_to_changes(complete_before_change, &caches)) {
        return false;
    }
    ReBaseline& baseline = caches.baseline;
    baseline.module = Py_NewRef(re_module);
    baseline.search_code = Py_NewRef(PyFunction_GET_CODE(search));
    baseline.compile_code = Py_NewRef(PyFunction_GET_CODE(compile_helper));
    for (int index = 0; index < kReDependencyCount; ++index) {
        baseline.dependencies[index] = Py_NewRef(caches.re_dependencies[index]);
        baseline.versions[index] = caches.dependency_versions[index];
    }
    baseline.untouched = CacheState::kValid;
    baseline.progress = ReBaseline::Progress::kMaking;
    return true;
}

// Every name recorded bound in `dependency` (its index) as then.  Every key
// of it is an exact str, so no lookup here runs Python code.
bool same_bindings(const ReBaseline& baseline, int dependency, PyObject* dict) noexcept {
    int count = dependency == kReNamespace ? baseline.re_name_count : baseline.chain_count;
    for (int index = 0; index < count; ++index) {
        const ChainBinding& binding = baseline.chain[index];
        if (dict_entry(dict, binding.name) != binding.values[dependency]) {
            return false;
        }
    }
    return true;
}

// Starts the baseline at the first look at a genuine chain, and compares
// with it afterwards.
[[gnu::noinline]] Baseline compare_with_baseline(ReSearch& caches, PyObject* re_module,
                                                 PyObject* search,
                                                 PyObject* compile_helper) noexcept {
    ReBaseline& baseline = caches.baseline;
    if (baseline.progress == ReBaseline::Progress::kNone) {
        return begin_baseline(caches, re_module, search, compile_helper) ? Baseline::kSame
                                                                         : Baseline::kUnavailable;
    }
    if (baseline.progress == ReBaseline::Progress::kLost || baseline.module != re_module ||
        PyFunction_GET_CODE(search) != baseline.search_code ||
        PyFunction_GET_CODE(compile_helper) != baseline.compile_code) {
        return Baseline::kDiffers;
    }
    if (baseline.progress == ReBaseline::Progress::kMaking) {
        // No event of its dictionaries yet: they hold what they held then.
        bool same = as_first_seen(baseline) &&
                    std::equal(std::begin(caches.re_dependencies), std::end(caches.re_dependencies),
                               std::begin(baseline.dependencies));
        return same ? Baseline::kSame : Baseline::kDiffers;
    }
    for (int index = 0; index < kReDependencyCount; ++index) {
        if (!same_bindings(baseline, index, caches.re_dependencies[index])) {
            return Baseline::kDiffers;
        }
    }
    return Baseline::kSame;
}

// Whether search and _compile are re's own functions, unchanged, sharing one
// exact dict of built-ins.
bool chain_functions_genuine(const ReSearch& caches, PyObject* re_namespace, PyObject* search,
                             PyObject* compile_helper) noexcept {
    if (!is_re_function(caches, search, re_namespace, caches.name(ReName::kSearch), 3, true) ||
        !compile_helper ||
        !is_re_function(caches, compile_helper, re_namespace, caches.name(ReName::kCompileHelper),
                        2, false)) {
        return false;
    }
    PyObject* builtins = reinterpret_cast<PyFunctionObject*>(search)->func_builtins;
    return reinterpret_cast<PyFunctionObject*>(compile_helper)->func_builtins == builtins &&
           PyDict_CheckExact(builtins);
}

// Takes and watches the dictionaries the chain reads besides re's
// namespace.  False when one is missing or cannot be served from (the
// chain is then no genuine one: `outcome` kValid), or a change of it is in
// flight (`outcome` kUnknown: the next call looks again).
bool watch_chain_dependencies(ReSearch& caches, PyObject* re_namespace, PyObject* search,
                              CacheState& outcome) noexcept {
    caches.re_dependencies[kCompilerNamespace] =
        Py_XNewRef(exact_module_namespace(re_namespace, caches.name(ReName::kCompiler)));
    caches.re_dependencies[kParserNamespace] =
        Py_XNewRef(exact_module_namespace(re_namespace, caches.name(ReName::kParser)));
    caches.re_dependencies[kSreNamespace] =
        Py_XNewRef(exact_module_namespace(re_namespace, caches.name(ReName::kSre)));
    caches.re_dependencies[kReBuiltins] =
        Py_NewRef(reinterpret_cast<PyFunctionObject*>(search)->func_builtins);
    for (int index = kCompilerNamespace; index < kReDependencyCount; ++index) {
        PyObject* dependency = caches.re_dependencies[index];
        CacheState watched = dependency ? watch(dependency, caches.dependency_versions[index])
                                        : CacheState::kUncacheable;
        if (watched != CacheState::kValid) {
            outcome = watched == CacheState::kUnknown ? watched : CacheState::kValid;
            return false;
        }
    }
    return true;
}

// The rest of the fill once re's namespace holds search: whether the chain
// is the host's, unchanged since the first look, so that the compiled-pattern
// search stands in for re.search.  Everything read is held across the
// allocations that the baseline makes.
CacheState fill_genuine_chain(ReSearch& caches, PyObject* re_module, PyObject* search,
                              unsigned refill) noexcept {
    PyObject* re_namespace = caches.re_dependencies[kReNamespace];
    OwnedRef compile_helper =
        OwnedRef::borrow(dict_entry(re_namespace, caches.name(ReName::kCompileHelper)));
    if (compile_helper && Py_IS_TYPE(compile_helper.get(), &PyFunction_Type)) {
        caches.compile_helper.take(compile_helper.get());
    }
    CacheState outcome = CacheState::kValid;
    if (!chain_functions_genuine(caches, re_namespace, search, compile_helper.get()) ||
        !watch_chain_dependencies(caches, re_namespace, search, outcome)) {
        return outcome;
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
    return fill_genuine_chain(caches, re_module, search, refill);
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
    if (caches.re_module && caches.re_module != caches.baseline.module) {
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


void advance_baseline_slowly(ReSearch& caches) noexcept {
    ReBaseline& baseline = caches.baseline;
    if (baseline.progress == ReBaseline::Progress::kMaking) {
        if (!as_first_seen(baseline)) {
            baseline.progress = ReBaseline::Progress::kLost;
        } else {
            (void)make_baseline(baseline, kBaselineWorkPerCall);  // out of memory: next call
        }
    }
    if (baseline.progress == ReBaseline::Progress::kComplete) {
        ReleasedAfterRefill<kReDependencyCount> released;
        hand_over_making(baseline, released);
    } else if (baseline.progress == ReBaseline::Progress::kLost) {
        forget_baseline(baseline);
    }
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
