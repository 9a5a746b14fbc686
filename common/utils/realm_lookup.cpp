// velmora_metrics_plugin.common.utils.realm_lookup: which identity-service
// token endpoint a deployment URL or an environment name leads to.
#include <Python.h>

#include <cstring>

#include "module_frame/argument_binding.hpp"
#include "module_frame/function_object.hpp"
#include "module_frame/module_frame.hpp"
#include "module_frame/owned_ref.hpp"

namespace {

using frame::OwnedRef;

// ---- Constants ----------------------------------------------------------------

constexpr char kModuleDoc[] =
    "\n"
    "Utility module for mapping IAM URLs based on environment.\n"
    "This module provides functions to determine the correct IAM authentication URL\n"
    "based on the Quorvex URL or environment configuration.\n";

constexpr char kFromQxUrlDoc[] =
    "\n"
    "    Determine the appropriate IAM URL based on the Quorvex URL.\n"
    "    \n"
    "    This function maps different Velmora Cloud and AWS environments to their corresponding\n"
    "    IAM authentication endpoints using pattern matching on the Quorvex URL.\n"
    "    \n"
    "    Supported environments:\n"
    "    - AWS DEV: *.aws.dev.quorvex.example, *.aws.dev.qxconsole.example -> test IAM\n"
    "    - AWS QA: *.aws.qa.quorvex.example, *.aws.qa.qxconsole.example -> test IAM\n"
    "    - AWS STG: *.aws.stg.quorvex.example, *.console.aws.stg.qxconsole.example -> prod IAM\n"
    "    - AWS PROD: *.aws.quorvex.example, *.console.aws.qxconsole.example -> prod IAM\n"
    "    - Velmora DEV: *.vcloud.dev.quorvex.example -> dev IAM\n"
    "    - Velmora STG: *.vcloud.stg.quorvex.example -> test IAM\n"
    "    - Velmora PROD: *.vcloud.quorvex.example -> prod IAM\n"
    "    \n"
    "    Args:\n"
    "        qx_url (str): The Quorvex URL from system credentials\n"
    "        \n"
    "    Returns:\n"
    "        str: The appropriate IAM URL for authentication, or None for KPZ environments\n"
    "        \n"
    "    Examples:\n"
    "        >>> get_iam_url_from_qx_url(\"https://t1234.euwest.vcloud.quorvex.example\")\n"
    "        'https://iam.velmora.example/identity/token'\n"
    "        \n"
    "        >>> get_iam_url_from_qx_url(\"https://t1234.us-east-1.aws.qa.quorvex.example\")\n"
    "        'https://iam.test.velmora.example/identity/token'\n"
    "        \n"
    "        >>> get_iam_url_from_qx_url(\"https://t1234.vcloud.dev.quorvex.example\")\n"
    "        'https://iam.test.velmora.example/identity/token'\n"
    "    ";

constexpr char kGetIamUrlDoc[] =
    "\n"
    "    Get the IAM URL based on either the Quorvex URL or explicit environment name.\n"
    "    \n"
    "    This is a convenience function that allows specifying the environment either\n"
    "    through the Quorvex URL or an explicit environment name.\n"
    "    \n"
    "    Args:\n"
    "        qx_url (str, optional): The Quorvex URL from system credentials\n"
    "        environment (str, optional): Explicit environment name\n"
    "            (e.g., 'dev', 'test', 'prod')\n"
    "            \n"
    "    Returns:\n"
    "        str: The appropriate IAM URL for authentication\n"
    "        \n"
    "    Examples:\n"
    "        >>> get_iam_url(environment='dev')\n"
    "        'https://iam.test.velmora.example/identity/token'\n"
    "        \n"
    "        >>> get_iam_url(environment='prod')\n"
    "        'https://iam.velmora.example/identity/token'\n"
    "        \n"
    "        >>> get_iam_url(qx_url='https://t1234.euwest.vcloud.quorvex.example')\n"
    "        'https://iam.velmora.example/identity/token'\n"
    "    ";

#define REALM_LOOKUP_QUALIFIED_NAME "velmora_metrics_plugin.common.utils.realm_lookup"
#define REALM_LOOKUP_SOURCE_PATH "velmora_metrics_plugin/common/utils/realm_lookup"

// Every string the module uses, written once.  Pattern rows follow the
// search order; the deployment hosts are placeholders.
#define REALM_LOOKUP_STRINGS(IDENTIFIER, TEXT)                                      \
    IDENTIFIER(urlparse, "urlparse")                                                \
    IDENTIFIER(re, "re")                                                            \
    IDENTIFIER(IAM_URLS, "IAM_URLS")                                                \
    IDENTIFIER(QUORVEX_URL_PATTERNS, "QUORVEX_URL_PATTERNS")                        \
    IDENTIFIER(get_iam_url_from_qx_url, "get_iam_url_from_qx_url")                  \
    IDENTIFIER(get_iam_url, "get_iam_url")                                          \
    IDENTIFIER(dunder_test, "__test__")                                             \
    IDENTIFIER(dev, "dev")                                                          \
    IDENTIFIER(test, "test")                                                        \
    IDENTIFIER(prod, "prod")                                                        \
    IDENTIFIER(qx_url, "qx_url")                                                    \
    IDENTIFIER(environment, "environment")                                          \
    IDENTIFIER(pattern, "pattern")                                                  \
    IDENTIFIER(env_type, "env_type")                                                \
    IDENTIFIER(lower, "lower")                                                      \
    IDENTIFIER(search, "search")                                                    \
    IDENTIFIER(items, "items")                                                      \
    IDENTIFIER(dunder_spec, "__spec__")                                             \
    IDENTIFIER(initializing, "_initializing")                                       \
    IDENTIFIER(compile_helper, "_compile")                                          \
    IDENTIFIER(Pattern, "Pattern")                                                  \
    IDENTIFIER(dunder_file, "__file__")                                             \
    IDENTIFIER(re_compiler, "_compiler")                                            \
    IDENTIFIER(re_parser, "_parser")                                                \
    IDENTIFIER(sre, "_sre")                                                         \
    TEXT(urllib_parse, "urllib.parse")                                              \
    TEXT(module_name, REALM_LOOKUP_QUALIFIED_NAME)                                  \
    TEXT(source_path, REALM_LOOKUP_SOURCE_PATH)                                     \
    TEXT(kpz, "kpz")                                                                \
    TEXT(development, "development")                                                \
    TEXT(qa, "qa")                                                                  \
    TEXT(staging, "staging")                                                        \
    TEXT(stage, "stage")                                                            \
    TEXT(production, "production")                                                  \
    TEXT(test_token_endpoint, "https://iam.test.velmora.example/identity/token")    \
    TEXT(production_token_endpoint, "https://iam.velmora.example/identity/token")   \
    TEXT(aws_dev_product, R"(\.aws\.dev\.quorvex\.example)")                        \
    TEXT(aws_dev_console, R"(\.aws\.dev\.qxconsole\.example)")                      \
    TEXT(aws_qa_product, R"(\.aws\.qa\.quorvex\.example)")                          \
    TEXT(aws_qa_console, R"(\.aws\.qa\.qxconsole\.example)")                        \
    TEXT(aws_stg_product, R"(\.aws\.stg\.quorvex\.example)")                        \
    TEXT(aws_stg_console, R"(\.console\.aws\.stg\.qxconsole\.example)")             \
    TEXT(aws_prod_product, R"(\.aws\.quorvex\.example)")                            \
    TEXT(aws_prod_console, R"(\.console\.aws\.qxconsole\.example)")                 \
    TEXT(velmora_dev, R"(\.vcloud\.dev\.quorvex\.example)")                         \
    TEXT(velmora_stg, R"(\.vcloud\.stg\.quorvex\.example)")                         \
    TEXT(velmora_prod, R"(\.vcloud\.quorvex\.example)")                             \
    TEXT(from_qx_url_doc, kFromQxUrlDoc)                                            \
    TEXT(get_iam_url_doc, kGetIamUrlDoc)                                            \
    TEXT(from_qx_url_test_key, "get_iam_url_from_qx_url (line 55)")                 \
    TEXT(get_iam_url_test_key, "get_iam_url (line 107)")

enum Key : int { REALM_LOOKUP_STRINGS(FRAME_STRING_KEY, FRAME_STRING_KEY) kStringCount };

constexpr frame::StringEntry kStringTable[] = {
    REALM_LOOKUP_STRINGS(FRAME_IDENTIFIER_ENTRY, FRAME_TEXT_ENTRY){nullptr, 0, 0},
};

PyObject* string_objects[kStringCount];

enum FunctionIndex : int { kFromQxUrl, kGetIamUrl, kFunctionCount };
PyObject* function_codes[kFunctionCount];

// The module-level names that the bodies read, and the IAM_URLS keys.
enum Global : int { kIamUrlsGlobal, kPatternsGlobal, kReGlobal, kFromQxUrlGlobal, kGlobalCount };
constexpr Key kGlobalNames[kGlobalCount] = {IAM_URLS, QUORVEX_URL_PATTERNS, re,
                                            get_iam_url_from_qx_url};
constexpr Key kEnvironmentKeys[] = {dev, test, prod};
constexpr int kEnvironmentKeyCount = sizeof kEnvironmentKeys / sizeof kEnvironmentKeys[0];

// What a cache knows about the dictionary it serves: nothing since its last
// event, that it may be served from, or that it must not be (a key that is
// not an exact str could compare equal by its own rules, which no event tracks).
enum class CacheState : unsigned char { kUnknown, kValid, kUncacheable };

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

// Dictionaries whose changes can alter what re.search does: re's namespace,
// those of the modules it compiles with, and its functions' built-ins.
enum ReDependency : int { kReNamespace, kCompilerNamespace, kParserNamespace, kSreNamespace,
                          kReBuiltins, kReDependencyCount };

// Lookups that the dictionary watcher keeps honest.  Every watched change
// sets the state of the cache it concerns back to kUnknown before the change
// is made, so a cache in kValid holds exactly what a fresh lookup would find.
// Borrowed pointers are read only in kValid, while their dictionary, which
// keeps them alive, is unchanged.
struct LookupCaches {
    static constexpr int kWatcherNotAdded = -2;
    static constexpr int kNoWatcher = -1;
    int watcher_id = kWatcherNotAdded;

    // Module namespace entries (borrowed; null: not yet looked up, or absent).
    CacheState namespace_state = CacheState::kUnknown;
    PyObject* globals[kGlobalCount] = {};

    // The three environment keys of an exact-dict IAM_URLS (borrowed).
    CacheState table_state = CacheState::kUnknown;
    PyObject* table = nullptr;  // identity only; its deallocation is an event
    PyObject* table_values[kEnvironmentKeyCount] = {};

    // re.search of an exact module bound as re (strong references).
    CacheState re_state = CacheState::kUnknown;
    PyObject* re_module = nullptr;
    PyObject* re_dependencies[kReDependencyCount] = {};  // borrowed, identity only
    FunctionSnapshot search;
    // Set when search is the host's own re.search, whose whole body is
    // `_compile(pattern, flags).search(string)`, and _compile is re's own.
    bool search_is_genuine = false;
    FunctionSnapshot compile_helper;
    PyObject* pattern_type = nullptr;
    PyObject* pattern_search = nullptr;  // the search method descriptor of pattern_type
    // The re module first seen with a genuine search, and copies of its
    // dependencies as they were then (strong references, kept for good).
    PyObject* baseline_module = nullptr;
    PyObject* baseline[kReDependencyCount] = {};
    // Pattern text (exact str) to its unescaped text (exact str) when it is a
    // plain literal, or else to what _compile(pattern, 0) returned.  Filled
    // only while re_state is kValid and emptied with it.
    PyObject* patterns = nullptr;
};

// The module state record, with the lookup caches of the function bodies.
struct RealmState : frame::ModuleState {
    using frame::ModuleState::ModuleState;
    LookupCaches caches;
};

RealmState state(string_objects, function_codes);

PyObject* S(Key key) noexcept { return string_objects[key]; }

// (pattern, environment key) rows of QUORVEX_URL_PATTERNS in search order.
constexpr Key kPatternRows[][2] = {
    {aws_dev_product, dev},   {aws_dev_console, dev},   {aws_qa_product, test},
    {aws_qa_console, test},   {aws_stg_product, prod},  {aws_stg_console, prod},
    {aws_prod_product, prod}, {aws_prod_console, prod}, {velmora_dev, dev},
    {velmora_stg, test},      {velmora_prod, prod},
};

constexpr char kFromQxUrlTraceName[] = REALM_LOOKUP_QUALIFIED_NAME ".get_iam_url_from_qx_url";
constexpr char kGetIamUrlTraceName[] = REALM_LOOKUP_QUALIFIED_NAME ".get_iam_url";
constexpr int kFromQxUrlLine = 55;
constexpr int kGetIamUrlLine = 107;

void add_entry(const char* function_name, int line) noexcept {
    frame::add_traceback_entry(state, function_name, line, REALM_LOOKUP_SOURCE_PATH);
}

// ---- Helpers of the function bodies -----------------------------------------------

// True and False/None answer without a call, and so does an exact str (its
// truth is its length; the type cannot be changed); anything else asks the host.
int truth_test(PyObject* value) noexcept {
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    if (PyUnicode_CheckExact(value)) {
        return PyUnicode_GET_LENGTH(value) != 0;
    }
    return PyObject_IsTrue(value);
}

// The C function behind str.lower, taken from the type at import.  The str
// type is immutable, so for an exact str calling it directly runs what the
// method call would run, without looking the method up at every call.
PyCFunction exact_str_lower = nullptr;

void find_exact_str_lower() noexcept {
    PyObject* descriptor = PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), S(lower));
    if (!descriptor) {
        PyErr_Clear();  // every call then takes the general method call
        return;
    }
    if (Py_IS_TYPE(descriptor, &PyMethodDescr_Type)) {
        PyMethodDef* method = reinterpret_cast<PyMethodDescrObject*>(descriptor)->d_method;
        if (method->ml_flags == METH_NOARGS) {
            exact_str_lower = method->ml_meth;
        }
    }
    Py_DECREF(descriptor);
}

// value.lower(): a new reference, or null with an error set.
PyObject* call_lower(PyObject* value) noexcept {
    if (exact_str_lower && PyUnicode_CheckExact(value)) {
        return exact_str_lower(value, nullptr);
    }
    return PyObject_CallMethodNoArgs(value, S(lower));
}

// An environment-word group: the words in comparison order, the line that a
// failing comparison reports and the IAM_URLS key it selects.
struct WordGroup {
    int compare_line;
    Key words[4];
    int word_count;
    Key environment_key;
};

constexpr WordGroup kWordGroups[] = {
    {135, {dev, development}, 2, dev},
    {137, {test, qa, staging, stage}, 4, test},
    {139, {prod, production}, 2, prod},
};

consteval bool environment_words_are_ascii() {
    for (const WordGroup& group : kWordGroups) {
        for (int index = 0; index < group.word_count; ++index) {
            for (const char* c = kStringTable[group.words[index]].text; *c; ++c) {
                if (static_cast<unsigned char>(*c) >= 0x80) {
                    return false;
                }
            }
        }
    }
    return true;
}
static_assert(environment_words_are_ascii(), "the word comparison reads ASCII texts");

// 1 at the first word of the group that `value` equals, 0 if none, -1 with an
// error.  An exact str is equal when its characters are the word's (identity
// included); anything else is identical to the word or goes through the
// host's == and the truth of its result.
int equals_any(PyObject* value, const WordGroup& group) noexcept {
    if (PyUnicode_CheckExact(value)) {
        // The words are ASCII, so only an ASCII string can have their
        // characters; it is compared with the words' texts in the table.
        if (!PyUnicode_IS_ASCII(value)) {
            return 0;
        }
        std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
        const Py_UCS1* characters = PyUnicode_1BYTE_DATA(value);
        for (int index = 0; index < group.word_count; ++index) {
            const frame::StringEntry& word = kStringTable[group.words[index]];
            if (word.size - 1u == length && std::memcmp(characters, word.text, length) == 0) {
                return 1;
            }
        }
        return 0;
    }
    for (int index = 0; index < group.word_count; ++index) {
        PyObject* word = S(group.words[index]);
        if (value == word) {
            return 1;
        }
        PyObject* outcome = PyObject_RichCompare(value, word, Py_EQ);
        if (!outcome) {
            return -1;
        }
        int equal = truth_test(outcome);
        Py_DECREF(outcome);
        if (equal != 0) {
            return equal;
        }
    }
    return 0;
}

// Attribute `name` (an interned table string) of `owner`.  An exact module
// answers from its own dictionary when the name is there, since the module
// type, which cannot be changed, defines no attribute of these names; the
// dictionary is then read with the name's stored hash.
PyObject* module_attribute(PyObject* owner, Key name) noexcept {
    if (PyModule_CheckExact(owner)) {
        PyObject* found =
            _PyDict_GetItem_KnownHash(PyModule_GetDict(owner), S(name), frame::stored_hash(S(name)));
        if (found) {
            return Py_NewRef(found);
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    return PyObject_GetAttr(owner, S(name));
}

// ---- Watched lookups -------------------------------------------------------------

// Runs before every change of a watched dictionary.  Only forgets: it never
// raises, releases nothing and so can never reach Python code.
int on_watched_dict_event(PyDict_WatchEvent /*event*/, PyObject* dict, PyObject* /*key*/,
                          PyObject* /*new_value*/) noexcept {
    LookupCaches& caches = state.caches;
    if (dict == state.module_namespace) {
        caches.namespace_state = CacheState::kUnknown;
    }
    if (dict == caches.table) {
        caches.table_state = CacheState::kUnknown;
    }
    for (PyObject* dependency : caches.re_dependencies) {
        if (dict == dependency) {
            caches.re_state = CacheState::kUnknown;
        }
    }
    return 0;
}

// The namespace may be about to be another one (a new import after a failed
// one): nothing cached so far applies to it.
void forget_lookups() noexcept {
    LookupCaches& caches = state.caches;
    caches.namespace_state = CacheState::kUnknown;
    caches.table_state = CacheState::kUnknown;
    caches.re_state = CacheState::kUnknown;
}

// Adds the watcher at the first fill.  With no free slot every lookup stays
// uncached.
bool have_watcher() noexcept {
    int& id = state.caches.watcher_id;
    if (id == LookupCaches::kWatcherNotAdded) {
        id = PyDict_AddWatcher(on_watched_dict_event);
        if (id < 0) {
            PyErr_Clear();
            id = LookupCaches::kNoWatcher;
        }
    }
    return id >= 0;
}

// Watches an exact dict and tells whether it can be served from a cache:
// kValid when every key is an exact str, kUncacheable otherwise; kUnknown
// when it cannot be watched.
CacheState watch(PyObject* dict) noexcept {
    if (!have_watcher() || PyDict_Watch(state.caches.watcher_id, dict) < 0) {
        PyErr_Clear();
        return CacheState::kUnknown;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return CacheState::kUncacheable;
        }
    }
    return CacheState::kValid;
}

bool namespace_cache_ready() noexcept {
    LookupCaches& caches = state.caches;
    if (caches.namespace_state == CacheState::kUnknown) {
        caches.namespace_state = watch(state.module_namespace);
        for (PyObject*& value : caches.globals) {
            value = nullptr;
        }
    }
    return caches.namespace_state == CacheState::kValid;
}

// Returns a new reference to a module-level name, falling back to the
// built-ins; null with the namespace's error, or NameError if neither has it.
// Names found among the built-ins are not cached.
PyObject* lookup_global(Global name) noexcept {
    LookupCaches& caches = state.caches;
    bool cacheable = namespace_cache_ready();
    if (cacheable && caches.globals[name]) {
        return Py_NewRef(caches.globals[name]);
    }
    PyObject* key = S(kGlobalNames[name]);
    PyObject* value =
        _PyDict_GetItem_KnownHash(state.module_namespace, key, frame::stored_hash(key));
    if (value) {
        if (cacheable) {
            caches.globals[name] = value;
        }
        return Py_NewRef(value);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return frame::lookup_builtin_global(state, key);
}

int environment_slot(Key key) noexcept {
    for (int slot = 0; slot < kEnvironmentKeyCount; ++slot) {
        if (kEnvironmentKeys[slot] == key) {
            return slot;
        }
    }
    return -1;
}

bool table_cache_ready(PyObject* table) noexcept {
    LookupCaches& caches = state.caches;
    if (caches.table != table || caches.table_state == CacheState::kUnknown) {
        caches.table = table;
        caches.table_state = watch(table);
        for (PyObject*& value : caches.table_values) {
            value = nullptr;
        }
    }
    return caches.table_state == CacheState::kValid;
}

// table[key] for an exact dict and an environment key: a new reference, or
// null with KeyError or the dictionary's error.
PyObject* exact_table_item(PyObject* table, Key key) noexcept {
    LookupCaches& caches = state.caches;
    int slot = environment_slot(key);
    bool cacheable = table_cache_ready(table);
    if (cacheable && caches.table_values[slot]) {
        return Py_NewRef(caches.table_values[slot]);
    }
    PyObject* value = _PyDict_GetItem_KnownHash(table, S(key), frame::stored_hash(S(key)));
    if (value) {
        if (cacheable) {
            caches.table_values[slot] = value;
        }
        return Py_NewRef(value);
    }
    if (!PyErr_Occurred()) {
        PyErr_SetObject(PyExc_KeyError, S(key));
    }
    return nullptr;
}

// IAM_URLS[key] for one of the fixed environment keys: an exact dict is read
// directly, anything else through the generic subscription.
PyObject* iam_url_for(Key key) noexcept {
    OwnedRef table = OwnedRef::steal(lookup_global(kIamUrlsGlobal));
    if (!table) {
        return nullptr;
    }
    if (PyDict_CheckExact(table.get())) {
        return exact_table_item(table.get(), key);
    }
    return PyObject_GetItem(table.get(), S(key));
}

// IAM_URLS[env_type] for a row's environment key, with the host's generic
// subscription unless it is one of the fixed keys and the table an exact dict.
PyObject* iam_url_for_row(PyObject* env_type) noexcept {
    OwnedRef table = OwnedRef::steal(lookup_global(kIamUrlsGlobal));
    if (!table) {
        return nullptr;
    }
    if (PyDict_CheckExact(table.get())) {
        for (Key key : kEnvironmentKeys) {
            if (env_type == S(key)) {
                return exact_table_item(table.get(), key);
            }
        }
    }
    return PyObject_GetItem(table.get(), env_type);
}

// A borrowed entry of an exact-str-keyed dictionary, or null (no error).
PyObject* dict_entry(PyObject* dict, Key name) noexcept {
    return _PyDict_GetItem_KnownHash(dict, S(name), frame::stored_hash(S(name)));
}

PyObject* exact_module_namespace(PyObject* dict, Key name) noexcept {
    PyObject* module = dict_entry(dict, name);
    return module && PyModule_CheckExact(module) ? PyModule_GetDict(module) : nullptr;
}

// A function of re's own source file and namespace, under the expected name,
// with its parameters and defaults as the host ships them.
bool is_re_function(PyObject* function, PyObject* re_namespace, Key name, int argument_count,
                    bool default_flags) noexcept {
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
    PyObject* source = dict_entry(re_namespace, dunder_file);
    return code->co_argcount == argument_count && code->co_kwonlyargcount == 0 &&
           !(code->co_flags & (CO_VARARGS | CO_VARKEYWORDS)) && source &&
           PyUnicode_CheckExact(source) && PyUnicode_Compare(code->co_filename, source) == 0 &&
           PyUnicode_Compare(code->co_name, S(name)) == 0;
}

// The search method of the host's compiled-pattern type, taken when the type
// cannot be changed; null otherwise.
PyObject* find_pattern_search(PyObject* pattern_type) noexcept {
    if (!pattern_type || !PyType_CheckExact(pattern_type) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(pattern_type),
                           Py_TPFLAGS_IMMUTABLETYPE)) {
        return nullptr;
    }
    PyObject* method = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(pattern_type), S(search));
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
        if (_PyDict_GetItem_KnownHash(baseline, key, frame::stored_hash(key)) != value) {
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
Baseline compare_with_baseline(PyObject* re_module) noexcept {
    LookupCaches& caches = state.caches;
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
CacheState fill_re_cache(PyObject* re_module) noexcept {
    LookupCaches& caches = state.caches;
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
    PyObject* search = outcome == CacheState::kValid ? dict_entry(re_namespace, Key::search)
                                                     : nullptr;
    if (!search) {
        return outcome == CacheState::kUnknown ? outcome : CacheState::kUncacheable;
    }
    caches.search.function = Py_NewRef(search);

    // The compiled-pattern search stands in for re.search only when the
    // whole chain is the host's and every dictionary it reads is watched.
    PyObject* compile_helper = dict_entry(re_namespace, Key::compile_helper);
    if (!is_re_function(search, re_namespace, Key::search, 3, true) || !compile_helper ||
        !is_re_function(compile_helper, re_namespace, Key::compile_helper, 2, false)) {
        return CacheState::kValid;
    }
    auto* search_function = reinterpret_cast<PyFunctionObject*>(search);
    auto* compile_function = reinterpret_cast<PyFunctionObject*>(compile_helper);
    PyObject* builtins = search_function->func_builtins;
    if (compile_function->func_builtins != builtins || !PyDict_CheckExact(builtins)) {
        return CacheState::kValid;
    }
    caches.re_dependencies[kCompilerNamespace] = exact_module_namespace(re_namespace, re_compiler);
    caches.re_dependencies[kParserNamespace] = exact_module_namespace(re_namespace, re_parser);
    caches.re_dependencies[kSreNamespace] = exact_module_namespace(re_namespace, sre);
    caches.re_dependencies[kReBuiltins] = builtins;
    for (int index = kCompilerNamespace; index < kReDependencyCount; ++index) {
        PyObject* dependency = caches.re_dependencies[index];
        if (!dependency || watch(dependency) != CacheState::kValid) {
            return CacheState::kValid;
        }
    }
    PyObject* pattern_type = dict_entry(re_namespace, Pattern);
    PyObject* pattern_search = find_pattern_search(pattern_type);
    if (!pattern_search) {
        return CacheState::kValid;
    }
    switch (compare_with_baseline(re_module)) {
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

// `search` of the object bound as re: a new reference, or null with an error
// set.  `genuine` tells whether it is the host's own re.search, unchanged, so
// that the row may search with the compiled pattern.
PyObject* search_function_of(PyObject* re_module, bool& genuine) noexcept {
    LookupCaches& caches = state.caches;
    genuine = false;
    if (PyModule_CheckExact(re_module)) {
        if (caches.re_module != re_module || caches.re_state == CacheState::kUnknown) {
            caches.re_state = fill_re_cache(re_module);
        }
        if (caches.re_state == CacheState::kValid) {
            genuine = caches.search_is_genuine && caches.search.unchanged() &&
                      caches.compile_helper.unchanged();
            return Py_NewRef(caches.search.function);
        }
    }
    return module_attribute(re_module, Key::search);
}

// A plain literal: `\.` and ASCII letters and digits, nothing else.  Its
// unescaped text is then written to `text` (which has room for the pattern).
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

// What the pattern cache keeps for `pattern`: the unescaped text of a plain
// literal, or else _compile(pattern, 0).  A new reference, or null: with an
// error set when the compile raised something other than an Exception, with
// none when the row must take the ordinary call of re.search (a pattern that
// does not compile, a full cache, a fill that failed).
PyObject* make_pattern_entry(PyObject* pattern) noexcept {
    LookupCaches& caches = state.caches;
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
constexpr int kOrdinaryCall = 2;

// The row's search for the genuine, unchanged re.search, an exact-str pattern
// and an exact-str URL: 1 when the pattern is found, 0 when not, -1 with an
// error set, or kOrdinaryCall when the row must call re.search after all.
int search_without_call(PyObject* pattern, PyObject* url) noexcept {
    LookupCaches& caches = state.caches;
    OwnedRef entry;
    if (caches.patterns) {
        entry = OwnedRef::borrow(
            _PyDict_GetItem_KnownHash(caches.patterns, pattern, PyObject_Hash(pattern)));
    }
    if (!entry) {
        if (caches.patterns && PyDict_GET_SIZE(caches.patterns) >= kPatternCacheCapacity) {
            return kOrdinaryCall;
        }
        entry = OwnedRef::steal(make_pattern_entry(pattern));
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

// Splits one element of an items() result into exactly two new references.
int split_pair(PyObject* element, PyObject** first, PyObject** second) noexcept {
    if (PyTuple_CheckExact(element)) {
        Py_ssize_t size = PyTuple_GET_SIZE(element);
        if (size != 2) {
            if (size > 2) {
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            } else {
                PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", size,
                             size == 1 ? "" : "s");
            }
            return -1;
        }
        *first = Py_NewRef(PyTuple_GET_ITEM(element, 0));
        *second = Py_NewRef(PyTuple_GET_ITEM(element, 1));
        return 0;
    }
    OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(element));
    if (!iterator) {
        return -1;
    }
    PyObject* values[2] = {nullptr, nullptr};
    Py_ssize_t taken = 0;
    for (; taken < 2; ++taken) {
        values[taken] = PyIter_Next(iterator.get());
        if (!values[taken]) {
            break;
        }
    }
    if (taken < 2) {
        Py_XDECREF(values[0]);
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", taken,
                         taken == 1 ? "" : "s");
        }
        return -1;
    }
    PyObject* extra = PyIter_Next(iterator.get());
    if (extra || PyErr_Occurred()) {
        if (extra) {
            Py_DECREF(extra);
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        Py_DECREF(values[0]);
        Py_DECREF(values[1]);
        return -1;
    }
    *first = values[0];
    *second = values[1];
    return 0;
}

// Walks the pattern table as (pattern, environment key) pairs: an exact dict
// by position, checking its size before every step; anything else through
// its items().
class PatternWalk {
public:
    // 0, or -1 with an error set.
    int start(PyObject* table) noexcept {
        table_ = OwnedRef::borrow(table);
        if (PyDict_CheckExact(table)) {
            size_ = PyDict_GET_SIZE(table);
            return 0;
        }
        OwnedRef items = OwnedRef::steal(PyObject_CallMethodNoArgs(table, S(Key::items)));
        if (!items) {
            return -1;
        }
        if (PyList_CheckExact(items.get()) || PyTuple_CheckExact(items.get())) {
            sequence_ = std::move(items);
            return 0;
        }
        iterator_ = OwnedRef::steal(PyObject_GetIter(items.get()));
        return iterator_ ? 0 : -1;
    }

    // 1 with two new references, 0 at the end, -1 with an error set.
    int next(PyObject** pattern, PyObject** env_type) noexcept {
        if (!sequence_ && !iterator_) {
            if (PyDict_GET_SIZE(table_.get()) != size_) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
            PyObject* key;    // borrowed
            PyObject* value;  // borrowed
            if (!PyDict_Next(table_.get(), &position_, &key, &value)) {
                return 0;
            }
            *pattern = Py_NewRef(key);
            *env_type = Py_NewRef(value);
            return 1;
        }
        OwnedRef element;
        if (sequence_) {
            PyObject* sequence = sequence_.get();
            Py_ssize_t size = PyList_CheckExact(sequence) ? PyList_GET_SIZE(sequence)
                                                          : PyTuple_GET_SIZE(sequence);
            if (position_ >= size) {
                return 0;
            }
            element = OwnedRef::borrow(PyList_CheckExact(sequence)
                                           ? PyList_GET_ITEM(sequence, position_)
                                           : PyTuple_GET_ITEM(sequence, position_));
            ++position_;
        } else {
            element = OwnedRef::steal(PyIter_Next(iterator_.get()));
            if (!element) {
                return PyErr_Occurred() ? -1 : 0;
            }
        }
        return split_pair(element.get(), pattern, env_type) < 0 ? -1 : 1;
    }

private:
    OwnedRef table_;
    OwnedRef sequence_;
    OwnedRef iterator_;
    Py_ssize_t size_ = 0;
    Py_ssize_t position_ = 0;
};

// ---- get_iam_url_from_qx_url --------------------------------------------------------

// re.search(pattern, qx_url) of one row, truth-tested: 1, 0, or -1 with an
// error set.
int search_row(PyObject* pattern, PyObject* qx_url) noexcept {
    OwnedRef re_module = OwnedRef::steal(lookup_global(kReGlobal));
    if (!re_module) {
        return -1;
    }
    bool genuine;
    OwnedRef search = OwnedRef::steal(search_function_of(re_module.get(), genuine));
    if (!search) {
        return -1;
    }
    if (genuine && PyUnicode_CheckExact(pattern) && PyUnicode_CheckExact(qx_url)) {
        int matched = search_without_call(pattern, qx_url);
        if (matched != kOrdinaryCall) {
            return matched;
        }
    }
    PyObject* arguments[] = {pattern, qx_url};
    OwnedRef found = OwnedRef::steal(PyObject_Vectorcall(search.get(), arguments, 2, nullptr));
    return found ? truth_test(found.get()) : -1;
}

// Steps from the pattern table on, for a true URL without the KPZ marker.
// Returns a new reference, or null with an error set; `line` is then the
// line of the failing statement.
PyObject* resolve_by_patterns(PyObject* qx_url, int& line) noexcept {
    line = 98;
    OwnedRef table = OwnedRef::steal(lookup_global(kPatternsGlobal));
    PatternWalk walk;
    if (!table || walk.start(table.get()) < 0) {
        return nullptr;
    }
    for (;;) {
        line = 98;
        PyObject* pattern;
        PyObject* env_type;
        int more = walk.next(&pattern, &env_type);
        if (more < 0) {
            return nullptr;
        }
        if (more == 0) {
            break;
        }
        OwnedRef pattern_owner = OwnedRef::steal(pattern);
        OwnedRef env_type_owner = OwnedRef::steal(env_type);
        line = 99;
        int matched = search_row(pattern_owner.get(), qx_url);
        if (matched < 0) {
            return nullptr;
        }
        if (matched) {
            line = 100;
            return iam_url_for_row(env_type);
        }
    }
    line = 104;
    return iam_url_for(prod);
}

// Steps from the KPZ test on, for a true URL; kept out of line so that the
// short path of a false URL does not carry its frame.  Returns a new
// reference, or null with an error set; `line` is then the failing line.
[[gnu::noinline]] PyObject* resolve_true_url(PyObject* qx_url, int& line) noexcept {
    line = 92;
    PyObject* lowered = call_lower(qx_url);
    if (!lowered) {
        return nullptr;
    }
    int contains = PyUnicode_CheckExact(lowered) ? PyUnicode_Contains(lowered, S(kpz))
                                                 : PySequence_Contains(lowered, S(kpz));
    Py_DECREF(lowered);
    if (contains < 0) {
        return nullptr;
    }
    if (contains) {
        Py_RETURN_NONE;
    }
    return resolve_by_patterns(qx_url, line);
}

// Returns a new reference, or null with an error set and a traceback entry.
PyObject* from_qx_url_body(PyObject* /*self*/, PyObject* qx_url) noexcept {
    int line = 87;
    PyObject* result = nullptr;
    int truth = truth_test(qx_url);
    if (truth > 0) {
        result = resolve_true_url(qx_url, line);
    } else if (truth == 0) {
        line = 89;
        result = iam_url_for(prod);
    }
    if (!result) {
        add_entry(kFromQxUrlTraceName, line);
    }
    return result;
}

PyObject** const kFromQxUrlParameters[] = {&string_objects[qx_url], nullptr};

PyObject* from_qx_url_entry(PyObject* self, PyObject* const* args, Py_ssize_t npositional,
                            PyObject* kwnames) noexcept {
    constexpr const char* kName = "get_iam_url_from_qx_url";
    PyObject* bound[1] = {nullptr};
    Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkeywords == 0) {
        if (npositional != 1) {
            frame::report_positional_count(kName, true, 1, 1, npositional);
            goto error;
        }
        bound[0] = Py_NewRef(args[0]);
    } else {
        if (npositional >= 2) {
            frame::report_positional_count(kName, true, 1, 1, npositional);
            goto error;
        }
        if (npositional == 1) {
            bound[0] = Py_NewRef(args[0]);
        }
        if (frame::parse_keyword_arguments(kwnames, args + npositional, kFromQxUrlParameters,
                                           bound, npositional, nkeywords, kName) < 0) {
            goto error;
        }
        if (!bound[0]) {
            frame::report_positional_count(kName, true, 1, 1, 0);
            goto error;
        }
    }
    {
        PyObject* result = from_qx_url_body(self, bound[0]);
        Py_DECREF(bound[0]);
        return result;
    }
error:
    Py_XDECREF(bound[0]);
    add_entry(kFromQxUrlTraceName, kFromQxUrlLine);
    return nullptr;
}

// ---- get_iam_url ----------------------------------------------------------------------

PyObject* get_iam_url_body(PyObject* /*self*/, PyObject* qx_url, PyObject* environment) noexcept {
    int line = 133;
    PyObject* result = nullptr;
    int truth = truth_test(environment);
    if (truth < 0) {
        goto error;
    }
    if (truth) {
        line = 134;
        OwnedRef lowered = OwnedRef::steal(call_lower(environment));
        if (!lowered) {
            goto error;
        }
        for (const WordGroup& group : kWordGroups) {
            line = group.compare_line;
            int equal = equals_any(lowered.get(), group);
            if (equal < 0) {
                goto error;
            }
            if (equal) {
                line = group.compare_line + 1;
                result = iam_url_for(group.environment_key);
                if (!result) {
                    goto error;
                }
                return result;
            }
        }
    }

    line = 143;
    {
        PyObject* resolver = lookup_global(kFromQxUrlGlobal);
        if (!resolver) {
            goto error;
        }
        result = frame::call_function(state, resolver, &qx_url, 1);
        Py_DECREF(resolver);
        if (!result) {
            goto error;
        }
        return result;
    }

error:
    add_entry(kGetIamUrlTraceName, line);
    return nullptr;
}

PyObject** const kGetIamUrlParameters[] = {&string_objects[qx_url], &string_objects[environment],
                                           nullptr};

PyObject* get_iam_url_entry(PyObject* self, PyObject* const* args, Py_ssize_t npositional,
                            PyObject* kwnames) noexcept {
    constexpr const char* kName = "get_iam_url";
    PyObject* bound[2] = {nullptr, nullptr};
    Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (npositional > 2) {
        frame::report_positional_count(kName, false, 0, 2, npositional);
        goto error;
    }
    for (Py_ssize_t index = 0; index < npositional; ++index) {
        bound[index] = Py_NewRef(args[index]);
    }
    if (nkeywords > 0 &&
        frame::parse_keyword_arguments(kwnames, args + npositional, kGetIamUrlParameters, bound,
                                       npositional, nkeywords, kName) < 0) {
        goto error;
    }
    // Defaults live here, not in __defaults__.
    for (PyObject*& value : bound) {
        if (!value) {
            value = Py_NewRef(Py_None);
        }
    }
    {
        PyObject* result = get_iam_url_body(self, bound[0], bound[1]);
        Py_DECREF(bound[0]);
        Py_DECREF(bound[1]);
        return result;
    }
error:
    Py_XDECREF(bound[0]);
    Py_XDECREF(bound[1]);
    add_entry(kGetIamUrlTraceName, kGetIamUrlLine);
    return nullptr;
}

constexpr frame::FunctionDescription kFromQxUrlDescription = {
    "get_iam_url_from_qx_url", from_qx_url_entry, frame::kFastCallWithKeywords, kFromQxUrlDoc};
constexpr frame::FunctionDescription kGetIamUrlDescription = {
    "get_iam_url", get_iam_url_entry, frame::kFastCallWithKeywords, kGetIamUrlDoc};
// Function objects always call through the vector call.
static_assert(kFromQxUrlDescription.calling_convention == frame::kFastCallWithKeywords &&
              kGetIamUrlDescription.calling_convention == frame::kFastCallWithKeywords);

// ---- Module statements ------------------------------------------------------------------

// The defaults tuple and the code objects that the function objects carry,
// and the str.lower function of the bodies' fast path.
int prepare_functions(frame::ModuleState& record) noexcept {
    find_exact_str_lower();
    PyObject* defaults = PyTuple_Pack(2, Py_None, Py_None);
    if (!defaults) {
        return -1;
    }
    Py_XSETREF(record.defaults_tuple, defaults);
    OwnedRef scratch = OwnedRef::steal(PyDict_New());
    if (!scratch) {
        return -1;
    }
    PyObject* from_qx_url_locals[] = {S(qx_url), S(pattern), S(env_type)};
    PyObject* code = frame::create_function_code(record, 1, 0, 0, from_qx_url_locals, 3,
                                                 CO_OPTIMIZED | CO_NEWLOCALS, kFromQxUrlLine,
                                                 S(get_iam_url_from_qx_url), S(source_path),
                                                 scratch.get());
    if (!code) {
        return -1;
    }
    Py_XSETREF(record.function_codes[kFromQxUrl], code);
    PyObject* get_iam_url_locals[] = {S(qx_url), S(environment)};
    code = frame::create_function_code(record, 2, 0, 0, get_iam_url_locals, 2,
                                       CO_OPTIMIZED | CO_NEWLOCALS, kGetIamUrlLine, S(get_iam_url),
                                       S(source_path), scratch.get());
    if (!code) {
        return -1;
    }
    Py_XSETREF(record.function_codes[kGetIamUrl], code);
    return 0;
}

// from urllib.parse import urlparse
int import_urlparse(PyObject* globals) noexcept {
    OwnedRef module;
    {
        OwnedRef fromlist = OwnedRef::steal(PyList_New(1));
        if (!fromlist) {
            return -1;
        }
        PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(S(urlparse)));
        OwnedRef locals = OwnedRef::steal(PyDict_New());
        if (!locals) {
            return -1;
        }
        module = OwnedRef::steal(PyImport_ImportModuleLevelObject(S(urllib_parse), globals,
                                                                  locals.get(), fromlist.get(), 0));
    }
    if (!module) {
        return -1;
    }
    getattrofunc read = Py_TYPE(module.get())->tp_getattro;
    OwnedRef value = OwnedRef::steal(read ? read(module.get(), S(urlparse))
                                          : PyObject_GetAttr(module.get(), S(urlparse)));
    if (!value) {
        // Only absence is an ImportError; any other error of the read (a
        // MemoryError, a module __getattr__ that raised) passes unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        // A submodule of that name counts, as for any from-import.
        PyErr_Clear();
        const char* module_name = PyModule_GetName(module.get());
        if (module_name) {
            OwnedRef full_name =
                OwnedRef::steal(PyUnicode_FromFormat("%s.%U", module_name, S(urlparse)));
            if (!full_name) {
                return -1;
            }
            value = OwnedRef::steal(PyImport_GetModule(full_name.get()));
            if (!value && PyErr_Occurred()) {
                return -1;
            }
        }
    }
    if (!value) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", S(urlparse));
        return -1;
    }
    return PyDict_SetItem(globals, S(urlparse), value.get());
}

// True when the module's __spec__ marks it as still being executed by an import.
bool still_initializing(PyObject* module) noexcept {
    OwnedRef spec = OwnedRef::steal(PyObject_GetAttr(module, S(dunder_spec)));
    if (!spec) {
        return false;
    }
    OwnedRef flag = OwnedRef::steal(PyObject_GetAttr(spec.get(), S(initializing)));
    if (!flag) {
        return false;
    }
    return truth_test(flag.get()) > 0;
}

// import re: a fully executed module straight from the module table.  A None
// entry blocks the import; the import system reports that.
int import_re(PyObject* globals) noexcept {
    OwnedRef module = OwnedRef::steal(PyImport_GetModule(S(re)));
    if (module && (module.get() == Py_None || still_initializing(module.get()))) {
        module = OwnedRef();
    }
    PyErr_Clear();
    if (!module) {
        OwnedRef locals = OwnedRef::steal(PyDict_New());
        if (!locals) {
            return -1;
        }
        module = OwnedRef::steal(
            PyImport_ImportModuleLevelObject(S(re), globals, locals.get(), nullptr, 0));
        if (!module) {
            return -1;
        }
    }
    return PyDict_SetItem(globals, S(re), module.get());
}

// Binds `value` (a new reference, or null after a failure) under `name`.
// Returns 0, or the source line to report.
int bind(PyObject* globals, Key name, PyObject* value, int build_line, int bind_line) noexcept {
    OwnedRef owned = OwnedRef::steal(value);
    if (!owned) {
        return build_line;
    }
    return PyDict_SetItem(globals, S(name), owned.get()) < 0 ? bind_line : 0;
}

PyObject* build_iam_urls() noexcept {
    OwnedRef table = OwnedRef::steal(PyDict_New());
    if (!table || PyDict_SetItem(table.get(), S(dev), S(test_token_endpoint)) < 0 ||
        PyDict_SetItem(table.get(), S(test), S(test_token_endpoint)) < 0 ||
        PyDict_SetItem(table.get(), S(prod), S(production_token_endpoint)) < 0) {
        return nullptr;
    }
    return table.release();
}

PyObject* build_patterns() noexcept {
    constexpr Py_ssize_t kRows = sizeof kPatternRows / sizeof kPatternRows[0];
    OwnedRef table = OwnedRef::steal(_PyDict_NewPresized(kRows));
    if (!table) {
        return nullptr;
    }
    for (const auto& row : kPatternRows) {
        if (PyDict_SetItem(table.get(), S(row[0]), S(row[1])) < 0) {
            return nullptr;
        }
    }
    return table.release();
}

PyObject* define_function(const frame::FunctionDescription& description, Key name,
                          FunctionIndex index, PyObject* defaults) noexcept {
    PyObject* function = frame::create_function_object(state, &description, S(name), S(module_name),
                                                       state.module_namespace,
                                                       state.function_codes[index]);
    if (function && defaults) {
        frame::attach_defaults(function, defaults);  // before anyone can see it
    }
    return function;
}

PyObject* build_doctest_map() noexcept {
    OwnedRef map = OwnedRef::steal(PyDict_New());
    if (!map || PyDict_SetItem(map.get(), S(from_qx_url_test_key), S(from_qx_url_doc)) < 0 ||
        PyDict_SetItem(map.get(), S(get_iam_url_test_key), S(get_iam_url_doc)) < 0) {
        return nullptr;
    }
    return map.release();
}

int run_statements(frame::ModuleState& record) noexcept {
    forget_lookups();
    PyObject* globals = record.module_namespace;
    if (import_urlparse(globals) < 0) {
        return 14;
    }
    if (import_re(globals) < 0) {
        return 15;
    }
    int line;
    if ((line = bind(globals, IAM_URLS, build_iam_urls(), 20, 19)) ||
        (line = bind(globals, QUORVEX_URL_PATTERNS, build_patterns(), 29, 27)) ||
        (line = bind(globals, get_iam_url_from_qx_url,
                     define_function(kFromQxUrlDescription, get_iam_url_from_qx_url, kFromQxUrl,
                                     nullptr),
                     kFromQxUrlLine, kFromQxUrlLine)) ||
        (line = bind(globals, get_iam_url,
                     define_function(kGetIamUrlDescription, get_iam_url, kGetIamUrl,
                                     record.defaults_tuple),
                     kGetIamUrlLine, kGetIamUrlLine)) ||
        (line = bind(globals, dunder_test, build_doctest_map(), 1, 1))) {
        return line;
    }
    return 0;
}

// ---- Module definition ---------------------------------------------------------------------

constexpr frame::ModuleDescription kDescription = {
    .qualified_name = REALM_LOOKUP_QUALIFIED_NAME,
    .source_path = REALM_LOOKUP_SOURCE_PATH,
    .init_name = "init " REALM_LOOKUP_QUALIFIED_NAME,
    .reinitialisation_message =
        "Module 'realm_lookup' has already been imported. Re-initialisation is not supported.",
    .compiled_major = PY_MAJOR_VERSION,
    .compiled_minor = PY_MINOR_VERSION,
    .string_table = kStringTable,
    .has_module_functions = true,
    .prepare_functions = prepare_functions,
    .run_statements = run_statements,
};

frame::ModuleDefinition definition = {
    frame::make_module_def("realm_lookup", kModuleDoc),
    &kDescription,
    &state,
};

}  // namespace

PyMODINIT_FUNC PyInit_realm_lookup(void) {
    return PyModuleDef_Init(&definition.def);
}
