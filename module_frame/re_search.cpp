#include "module_frame/re_search.hpp"

namespace frame {
namespace {

PyObject* exact_module_namespace(PyObject* dict, PyObject* name) noexcept {
    PyObject* module = dict_entry(dict, name);
    return module && PyModule_CheckExact(module) ? PyModule_GetDict(module) : nullptr;
}

// A function of re's own source file and namespace, under the expected name,
// with its parameters and defaults as the host ships them.
bool is_re_function(const ReSearchCache& caches, PyObject* function, PyObject* re_namespace,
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
PyObject* find_pattern_search(const ReSearchCache& caches, PyObject* pattern_type) noexcept {
    if (!pattern_type || !PyType_CheckExact(pattern_type) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(pattern_type),
                           Py_TPFLAGS_IMMUTABLETYPE)) {
        return nullptr;
    }
    PyObject* method = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(pattern_type),
                                       caches.name(ReName::kSearch));
    return method && Py_IS_TYPE(method, &PyMethodDescr_Type) ? method : nullptr;
}

// Whether the dictionaries that re.search depends on hold what they held
// when first seen: the same keys, bound to the very same objects.  A change
// since then that has been undone counts as none.
enum class Baseline { kSame, kDiffers, kUnavailable };

// The interactive prompt rebinds builtins._ after each result; re never reads it.
bool ignored_entry(int dependency, PyObject* key) noexcept {
    return dependency == kReBuiltins && PyUnicode_GET_LENGTH(key) == 1 &&
           PyUnicode_READ_CHAR(key, 0) == '_';
}

bool same_entries(int dependency, PyObject* dict, PyObject* baseline) noexcept {
    Py_ssize_t position = 0;
    Py_ssize_t compared = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (ignored_entry(dependency, key)) {
            continue;
        }
        // Every key of both is an exact str, so no lookup here runs Python code.
        if (dict_entry(baseline, key) != value) {
            return false;
        }
        ++compared;
    }
    position = 0;
    while (PyDict_Next(baseline, &position, &key, &value)) {
        if (ignored_entry(dependency, key)) {
            continue;
        }
        --compared;
    }
    return compared == 0;
}

// Takes the baseline at the first look at `re_module` (watched, exact-str
// keys only), and compares with it afterwards.
Baseline compare_with_baseline(ReSearchCache& caches, PyObject* re_module) noexcept {
    if (!caches.baseline_module) {
        PyObject* copies[kReDependencyCount] = {};
        for (int index = 0; index < kReDependencyCount; ++index) {
            copies[index] = PyDict_Copy(caches.re_dependencies[index]);
            if (!copies[index]) {
                PyErr_Clear();
                for (PyObject*& copy : copies) {
                    Py_CLEAR(copy);
                }
                return Baseline::kUnavailable;
            }
        }
        caches.baseline_module = Py_NewRef(re_module);
        for (int index = 0; index < kReDependencyCount; ++index) {
            caches.baseline[index] = copies[index];
        }
        return Baseline::kSame;
    }
    if (caches.baseline_module != re_module) {
        return Baseline::kDiffers;
    }
    for (int index = 0; index < kReDependencyCount; ++index) {
        if (!same_entries(index, caches.re_dependencies[index], caches.baseline[index])) {
            return Baseline::kDiffers;
        }
    }
    return Baseline::kSame;
}

// Fills the re cache for `re_module`, an exact module; kValid when its
// namespace is cacheable and holds search.  Runs no Python code.
CacheState fill_re_cache(ReSearchCache& caches, PyObject* re_module) noexcept {
    Py_XSETREF(caches.re_module, Py_NewRef(re_module));
    caches.search.clear();
    caches.compile_helper.clear();
    caches.search_is_genuine = false;
    Py_CLEAR(caches.pattern_type);
    Py_CLEAR(caches.pattern_search);
    Py_CLEAR(caches.patterns);
    for (PyObject*& dependency : caches.re_dependencies) {
        dependency = nullptr;
    }

    PyObject* re_namespace = PyModule_GetDict(re_module);
    caches.re_dependencies[kReNamespace] = re_namespace;
    CacheState outcome = watch(re_namespace);
    PyObject* search = outcome == CacheState::kValid ? dict_entry(re_namespace, caches.name(ReName::kSearch))
                                                     : nullptr;
    if (!search) {
        return outcome == CacheState::kUnknown ? outcome : CacheState::kUncacheable;
    }
    caches.search.function = Py_NewRef(search);

    // The compiled-pattern search stands in for re.search only when the
    // whole chain is the host's and every dictionary it reads is watched.
    PyObject* compile_helper = dict_entry(re_namespace, caches.name(ReName::kCompileHelper));
    if (!is_re_function(caches, search, re_namespace, caches.name(ReName::kSearch), 3, true) || !compile_helper ||
        !is_re_function(caches, compile_helper, re_namespace, caches.name(ReName::kCompileHelper), 2,
                        false)) {
        return CacheState::kValid;
    }
    auto* search_function = reinterpret_cast<PyFunctionObject*>(search);
    auto* compile_function = reinterpret_cast<PyFunctionObject*>(compile_helper);
    PyObject* builtins = search_function->func_builtins;
    if (compile_function->func_builtins != builtins || !PyDict_CheckExact(builtins)) {
        return CacheState::kValid;
    }
    caches.re_dependencies[kCompilerNamespace] = exact_module_namespace(re_namespace, caches.name(ReName::kCompiler));
    caches.re_dependencies[kParserNamespace] = exact_module_namespace(re_namespace, caches.name(ReName::kParser));
    caches.re_dependencies[kSreNamespace] = exact_module_namespace(re_namespace, caches.name(ReName::kSre));
    caches.re_dependencies[kReBuiltins] = builtins;
    for (int index = kCompilerNamespace; index < kReDependencyCount; ++index) {
        PyObject* dependency = caches.re_dependencies[index];
        if (!dependency || watch(dependency) != CacheState::kValid) {
            return CacheState::kValid;
        }
    }
    PyObject* pattern_type = dict_entry(re_namespace, caches.name(ReName::kPatternType));
    PyObject* pattern_search = find_pattern_search(caches, pattern_type);
    if (!pattern_search) {
        return CacheState::kValid;
    }
    switch (compare_with_baseline(caches, re_module)) {
        case Baseline::kDiffers:
            return CacheState::kValid;
        case Baseline::kUnavailable:
            return CacheState::kUnknown;  // the next call tries again
        case Baseline::kSame:
            break;
    }
    caches.search.take(search);
    caches.compile_helper.take(compile_helper);
    caches.pattern_type = Py_NewRef(pattern_type);
    caches.pattern_search = Py_NewRef(pattern_search);
    caches.search_is_genuine = true;
    return CacheState::kValid;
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
        if (c == '\\' && index + 1 < size && characters[index + 1] == '.') {
            text[length++] = '.';
            ++index;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            text[length++] = c;
        } else {
            return false;
        }
    }
    return true;
}

namespace {

// What the pattern cache keeps for `pattern`: the unescaped text of a plain
// literal, or else _compile(pattern, 0).  A new reference, or null: with an
// error set when the compile raised something other than an Exception, with
// none when the row must take the ordinary call of re.search (a pattern that
// does not compile, a full cache, a fill that failed).
PyObject* make_pattern_entry(ReSearchCache& caches, PyObject* pattern) noexcept {
    Py_ssize_t size = PyUnicode_GET_LENGTH(pattern);
    OwnedRef entry = OwnedRef::steal(PyUnicode_New(size, 127));
    if (!entry) {
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t length;
    if (literal_text(pattern, PyUnicode_1BYTE_DATA(entry.get()), length)) {
        if (length != size) {
            entry = OwnedRef::steal(
                PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, PyUnicode_1BYTE_DATA(entry.get()),
                                          length));
            if (!entry) {
                PyErr_Clear();
                return nullptr;
            }
        }
        return entry.release();
    }
    OwnedRef compile_helper = OwnedRef::borrow(caches.compile_helper.function);
    OwnedRef no_flags = OwnedRef::steal(PyLong_FromLong(0));
    if (!no_flags) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* arguments[] = {pattern, no_flags.get()};
    entry = OwnedRef::steal(PyObject_Vectorcall(compile_helper.get(), arguments, 2, nullptr));
    if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return nullptr;
        }
        PyErr_Clear();  // the ordinary call raises it again, from re.search
        return nullptr;
    }
    // The compile ran Python code: it stands only if nothing it read changed.
    if (caches.re_state != CacheState::kValid || !caches.search_is_genuine ||
        caches.compile_helper.function != compile_helper.get() ||
        !caches.compile_helper.unchanged() ||
        Py_TYPE(entry.get()) != reinterpret_cast<PyTypeObject*>(caches.pattern_type)) {
        return nullptr;
    }
    return entry.release();
}

// At most this many pattern texts are kept; rows with others call re.search.
constexpr Py_ssize_t kPatternCacheCapacity = 32;

}  // namespace

PyObject* search_function_of(ReSearchCache& caches, PyObject* re_module, bool& genuine) noexcept {
    genuine = false;
    if (PyModule_CheckExact(re_module)) {
        if (caches.re_module != re_module || caches.re_state == CacheState::kUnknown) {
            caches.re_state = fill_re_cache(caches, re_module);
        }
        if (caches.re_state == CacheState::kValid) {
            genuine = caches.search_is_genuine && caches.search.unchanged() &&
                      caches.compile_helper.unchanged();
            return Py_NewRef(caches.search.function);
        }
    }
    return module_attribute(re_module, caches.name(ReName::kSearch));
}


int search_without_call(ReSearchCache& caches, PyObject* pattern, PyObject* url) noexcept {
    OwnedRef entry;
    if (caches.patterns) {
        entry = OwnedRef::borrow(
            _PyDict_GetItem_KnownHash(caches.patterns, pattern, PyObject_Hash(pattern)));
    }
    if (!entry) {
        if (caches.patterns && PyDict_GET_SIZE(caches.patterns) >= kPatternCacheCapacity) {
            return kOrdinaryCall;
        }
        entry = OwnedRef::steal(make_pattern_entry(caches, pattern));
        if (!entry) {
            return PyErr_Occurred() ? -1 : kOrdinaryCall;
        }
        // Keeping it only saves later work: a failure here costs nothing.
        if (!caches.patterns) {
            caches.patterns = PyDict_New();
        }
        if (!caches.patterns || PyDict_SetItem(caches.patterns, pattern, entry.get()) < 0) {
            PyErr_Clear();
        }
    }
    if (PyUnicode_CheckExact(entry.get())) {
        Py_ssize_t found_at = PyUnicode_Find(url, entry.get(), 0, PY_SSIZE_T_MAX, 1);
        return found_at == -2 ? -1 : found_at >= 0;
    }
    OwnedRef method = OwnedRef::borrow(caches.pattern_search);
    PyObject* arguments[] = {entry.get(), url};
    OwnedRef match = OwnedRef::steal(PyObject_Vectorcall(method.get(), arguments, 2, nullptr));
    return match ? truth_test(match.get()) : -1;
}

}  // namespace frame
