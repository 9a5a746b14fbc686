// velmora_metrics_plugin.common.utils.realm_lookup: which identity-service
// token endpoint a deployment URL or an environment name leads to.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/utils/pattern_plan.hpp"
#include "common/utils/re_search.hpp"
#include "module_frame/argument_binding.hpp"
#include "module_frame/function_object.hpp"
#include "module_frame/module_frame.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/python_semantics.hpp"
#include "module_frame/source_listing.hpp"
#include "module_frame/traceback_entry.hpp"
#include "module_frame/watched_lookup.hpp"

namespace {

using frame::CacheState;
using frame::OwnedRef;
using frame::truth_test;

// ---- Tables and texts ---------------------------------------------------------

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
constexpr frame::ModuleIdentity kIdentity(REALM_LOOKUP_QUALIFIED_NAME);

// Every string the module uses, written once.  Pattern rows follow the
// search order; the deployment hosts are placeholders.
#define REALM_LOOKUP_STRINGS(IDENTIFIER, TEXT)                                      \
    IDENTIFIER(urlparse, "urlparse")                                                \
    IDENTIFIER(re, "re")                                                            \
    IDENTIFIER(IAM_URLS, "IAM_URLS")                                                \
    IDENTIFIER(QUORVEX_URL_PATTERNS, "QUORVEX_URL_PATTERNS")                        \
    IDENTIFIER(dunder_test, "__test__")                                             \
    IDENTIFIER(dev, "dev")                                                          \
    IDENTIFIER(test, "test")                                                        \
    IDENTIFIER(prod, "prod")                                                        \
    IDENTIFIER(qx_url, "qx_url")                                                    \
    IDENTIFIER(environment, "environment")                                          \
    IDENTIFIER(pattern, "pattern")                                                  \
    IDENTIFIER(env_type, "env_type")                                                \
    IDENTIFIER(lower, "lower")                                                      \
    IDENTIFIER(items, "items")                                                      \
    IDENTIFIER(dunder_spec, "__spec__")                                             \
    IDENTIFIER(initializing, "_initializing")                                       \
    TEXT(urllib_parse, "urllib.parse")                                              \
    TEXT(module_name, REALM_LOOKUP_QUALIFIED_NAME)                                  \
    TEXT(source_path, kIdentity.source_path)                                        \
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
    TEXT(velmora_prod, R"(\.vcloud\.quorvex\.example)")

// One row per module function: name, definition line, docstring, number of
// parameters, how many of them have no default (the others default to
// None), and its local names, parameters first.
#define REALM_LOOKUP_FUNCTIONS(ROW)                                                         \
    ROW(get_iam_url_from_qx_url, 55, kFromQxUrlDoc, 1, 1, (qx_url, pattern, env_type))      \
    ROW(get_iam_url, 107, kGetIamUrlDoc, 2, 0, (qx_url, environment))

// Each function yields three table strings: its interned name, its docstring
// and its key in __test__, "name (line N)" as the doctest finder writes it.
#define REALM_LOOKUP_FUNCTION_KEYS(name, line, doc, parameters, required, locals) \
    name, name##_doc, name##_test_key,
#define REALM_LOOKUP_FUNCTION_ENTRIES(name, line, doc, parameters, required, locals)   \
    ::frame::identifier_entry(#name), ::frame::text_entry(doc),                        \
        ::frame::text_entry(#name " (line " #line ")"),

enum Key : int {
    REALM_LOOKUP_STRINGS(FRAME_STRING_KEY, FRAME_STRING_KEY)
    REALM_LOOKUP_FUNCTIONS(REALM_LOOKUP_FUNCTION_KEYS)
    kStringCount
};

constexpr frame::StringEntry kStringTable[] = {
    REALM_LOOKUP_STRINGS(FRAME_IDENTIFIER_ENTRY, FRAME_TEXT_ENTRY)
    REALM_LOOKUP_FUNCTIONS(REALM_LOOKUP_FUNCTION_ENTRIES)
    {nullptr, 0, 0},
};

PyObject* string_objects[kStringCount];

PyObject* S(Key key) noexcept { return string_objects[key]; }

// The source lines that a failure reports, named after the statement there.
// Function definitions report the definition line of their row.
enum SourceLine : int {
    kModuleLine = 1,                // the module as a whole: its __test__ map
    kImportUrlparseLine = 14,       // from urllib.parse import urlparse
    kImportReLine = 15,             // import re
    kIamUrlsAssignLine = 19,        // IAM_URLS = {
    kIamUrlsDictLine = 20,          //     "dev": ...
    kPatternsAssignLine = 27,       // QUORVEX_URL_PATTERNS = {
    kPatternsDictLine = 29,         //     r"\.aws\.dev\.quorvex\.example": "dev",
    kIfNotQxUrlLine = 87,           // if not qx_url:
    kReturnProdForNoUrlLine = 89,   //     return IAM_URLS["prod"]
    kIfKpzLine = 92,                // if "kpz" in qx_url.lower():
    kPatternLoopLine = 98,          // for pattern, env_type in QUORVEX_URL_PATTERNS.items():
    kIfSearchLine = 99,             //     if re.search(pattern, qx_url):
    kReturnRowUrlLine = 100,        //         return IAM_URLS[env_type]
    kReturnProdForNoMatchLine = 104,  // return IAM_URLS["prod"]
    kIfEnvironmentLine = 133,       // if environment:
    kLowerEnvironmentLine = 134,    //     environment = environment.lower()
    kIfDevWordsLine = 135,          //     if environment in ("dev", "development"):
    kReturnDevLine = 136,           //         return IAM_URLS["dev"]
    kIfTestWordsLine = 137,         //     if environment in ("test", "qa", "staging", "stage"):
    kReturnTestLine = 138,          //         return IAM_URLS["test"]
    kIfProdWordsLine = 139,         //     if environment in ("prod", "production"):
    kReturnProdLine = 140,          //         return IAM_URLS["prod"]
    kReturnFromQxUrlLine = 143,     // return get_iam_url_from_qx_url(qx_url)
};

#define REALM_LOOKUP_FUNCTION_INDEX(name, line, doc, parameters, required, locals) name##_function,
enum FunctionIndex : int { REALM_LOOKUP_FUNCTIONS(REALM_LOOKUP_FUNCTION_INDEX) kFunctionCount };

#define REALM_LOOKUP_LIST(...) __VA_ARGS__
#define REALM_LOOKUP_FUNCTION_LOCALS(name, line, doc, parameters, required, locals) \
    constexpr int name##_locals[] = {REALM_LOOKUP_LIST locals};
REALM_LOOKUP_FUNCTIONS(REALM_LOOKUP_FUNCTION_LOCALS)

// The default of every parameter that has one.
PyObject* const kNoneDefaults[] = {Py_None, Py_None};

constexpr int kMaxLocals = 4;

struct FunctionRow {
    Key name;
    int definition_line;
    const char* traceback_name;  // static text, as add_traceback_entry needs
    Key docstring_key;
    Key test_key;
    const int* local_names;      // Keys, parameters first
    int local_count;
    frame::Signature signature;
};

#define REALM_LOOKUP_FUNCTION_ROW(name, line, doc, parameters, required, locals)              \
    {name, line, REALM_LOOKUP_QUALIFIED_NAME "." #name, name##_doc, name##_test_key,       \
     name##_locals, sizeof name##_locals / sizeof name##_locals[0],                            \
     {#name, string_objects, name##_locals, parameters, required, kNoneDefaults}},

constexpr FunctionRow kFunctions[kFunctionCount] = {REALM_LOOKUP_FUNCTIONS(REALM_LOOKUP_FUNCTION_ROW)};

consteval bool rows_are_consistent() {
    int functions_with_defaults = 0;
    for (const FunctionRow& row : kFunctions) {
        Py_ssize_t defaults = row.signature.parameter_count - row.signature.required;
        if (row.signature.parameter_count > row.local_count || row.local_count > kMaxLocals ||
            defaults > static_cast<Py_ssize_t>(sizeof kNoneDefaults / sizeof kNoneDefaults[0])) {
            return false;
        }
        functions_with_defaults += defaults > 0;
    }
    return functions_with_defaults <= 1;  // the record has one defaults tuple
}
static_assert(rows_are_consistent());

// The module-level names that the bodies read, and the IAM_URLS keys.
enum Global : int { kIamUrlsGlobal, kPatternsGlobal, kReGlobal, kFromQxUrlGlobal, kGlobalCount };
constexpr Key kGlobalNames[kGlobalCount] = {IAM_URLS, QUORVEX_URL_PATTERNS, re,
                                            get_iam_url_from_qx_url};
constexpr Key kEnvironmentKeys[] = {dev, test, prod};
constexpr int kEnvironmentKeyCount = sizeof kEnvironmentKeys / sizeof kEnvironmentKeys[0];

// (pattern, environment key) rows of QUORVEX_URL_PATTERNS in search order.
constexpr Key kPatternRows[][2] = {
    {aws_dev_product, dev},   {aws_dev_console, dev},   {aws_qa_product, test},
    {aws_qa_console, test},   {aws_stg_product, prod},  {aws_stg_console, prod},
    {aws_prod_product, prod}, {aws_prod_console, prod}, {velmora_dev, dev},
    {velmora_stg, test},      {velmora_prod, prod},
};

// ---- Module state record ---------------------------------------------------------

// Lookups that the dictionary watcher keeps honest (see watched_lookup.hpp).
struct LookupCaches {
    frame::KeyCache<kGlobalCount> globals;                   // of the module namespace
    frame::KeyCache<kEnvironmentKeyCount> table_values;      // of an exact-dict IAM_URLS
    realm::ReSearchCache re_search;                          // of re.search
    realm::PatternPlan pattern_plan;                         // of an exact-dict QUORVEX_URL_PATTERNS
};

// The module state record, with the lookup caches of the function bodies and
// what the function objects carry.
struct RealmState : frame::ModuleState {
    using frame::ModuleState::ModuleState;
    LookupCaches caches;
    PyObject* defaults_tuple = nullptr;                 // of the one row with defaults
    PyObject* function_codes[kFunctionCount] = {};      // in row order
};

RealmState state(string_objects);

// The lists one after another, in one array.
template <std::size_t... kCounts>
constexpr std::array<frame::WatchedDictionary, (kCounts + ...)> joined(
    const std::array<frame::WatchedDictionary, kCounts>&... lists) noexcept {
    std::array<frame::WatchedDictionary, (kCounts + ...)> whole{};
    auto end = whole.begin();
    ((end = std::copy(lists.begin(), lists.end(), end)), ...);
    return whole;
}

// The dictionaries the watcher resets caches for.
const auto kWatchedDictionaries = joined(
    std::array{state.caches.globals.watched(), state.caches.table_values.watched()},
    state.caches.re_search.watched(),
    std::array{state.caches.pattern_plan.watched()});

// The entries offer the module's listing, so tracebacks show its lines.
constexpr frame::TracebackEntryMaker kAddTracebackEntry =
    frame::add_traceback_entry<frame::offer_source_listing>;

void add_traceback_entry(FunctionIndex function, int line) noexcept {
    kAddTracebackEntry(state, kFunctions[function].traceback_name, line, kIdentity.source_path);
}

// ---- Helpers of the function bodies -----------------------------------------------

// An environment-word group: the words in comparison order, the lines of
// its comparison and of its return, and the IAM_URLS key it selects.
struct WordGroup {
    SourceLine compare_line;
    SourceLine return_line;
    Key words[4];
    int word_count;
    Key environment_key;
};

constexpr WordGroup kWordGroups[] = {
    {kIfDevWordsLine, kReturnDevLine, {dev, development}, 2, dev},
    {kIfTestWordsLine, kReturnTestLine, {test, qa, staging, stage}, 4, test},
    {kIfProdWordsLine, kReturnProdLine, {prod, production}, 2, prod},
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

consteval std::size_t longest_environment_word() {
    std::size_t longest = 0;
    for (const WordGroup& group : kWordGroups) {
        for (int index = 0; index < group.word_count; ++index) {
            std::size_t length = kStringTable[group.words[index]].size - 1u;
            longest = length > longest ? length : longest;
        }
    }
    return longest;
}
constexpr std::size_t kLongestEnvironmentWord = longest_environment_word();

// Whether the ASCII characters given are one of the group's words.
bool is_word_of(const Py_UCS1* characters, std::size_t length, const WordGroup& group) noexcept {
    for (int index = 0; index < group.word_count; ++index) {
        const frame::StringEntry& word = kStringTable[group.words[index]];
        if (word.size - 1u == length && std::memcmp(characters, word.text, length) == 0) {
            return true;
        }
    }
    return false;
}

// 1 at the first word of the group that `value` equals, 0 if none, -1 with an
// error.  An exact str is equal when its characters are the word's (identity
// included); anything else is identical to the word or goes through the
// host's == and the truth of its result.
int equals_any(PyObject* value, const WordGroup& group) noexcept {
    if (PyUnicode_CheckExact(value)) {
        // The words are ASCII, so only an ASCII string can have their
        // characters; it is compared with the words' texts in the table.
        return PyUnicode_IS_ASCII(value) &&
               is_word_of(PyUnicode_1BYTE_DATA(value),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)), group);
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

// ---- Lower-casing without the copy --------------------------------------------------

// Whether the host's str.lower maps each Latin-1 character to one character,
// an ASCII one to its ASCII lower case and no other into ASCII.  Then, for a
// str of the 1-byte kind, the ASCII characters of its lowered copy are its
// own ASCII-lowered bytes at the same positions, and the bodies answer from
// those; wider strings can lower into ASCII (U+0130, U+212A) and are lowered.
// Checked once at import, so a host whose case tables differ is served by
// the method calls.
bool latin1_lowering_is_bytewise = false;

constexpr Py_UCS4 ascii_lower(Py_UCS4 character) noexcept {
    return character - 'A' < 26u ? character + ('a' - 'A') : character;
}

// Sets latin1_lowering_is_bytewise.  A failure (no memory) leaves it false
// and no error set: the import goes on without the shortcut.
void check_latin1_lowering() noexcept {
    constexpr Py_ssize_t kLatin1Count = 256;
    OwnedRef characters = OwnedRef::steal(PyUnicode_New(kLatin1Count, kLatin1Count - 1));
    if (!characters) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t code = 0; code < kLatin1Count; ++code) {
        PyUnicode_1BYTE_DATA(characters.get())[code] = static_cast<Py_UCS1>(code);
    }
    OwnedRef lowered = OwnedRef::steal(frame::call_lower(characters.get(), &string_objects[lower]));
    if (!lowered) {
        PyErr_Clear();
        return;
    }
    if (!PyUnicode_CheckExact(lowered.get()) || PyUnicode_GET_LENGTH(lowered.get()) != kLatin1Count) {
        return;
    }
    int kind = PyUnicode_KIND(lowered.get());
    const void* data = PyUnicode_DATA(lowered.get());
    for (Py_UCS4 code = 0; code < kLatin1Count; ++code) {
        Py_UCS4 found = PyUnicode_READ(kind, data, code);
        if (code < 0x80 ? found != ascii_lower(code) : found < 0x80) {
            return;
        }
    }
    latin1_lowering_is_bytewise = true;
}

consteval bool is_lower_case_letters(const frame::StringEntry& entry) {
    for (const char* c = entry.text; *c; ++c) {
        if (*c < 'a' || *c > 'z') {
            return false;
        }
    }
    return true;
}
static_assert(is_lower_case_letters(kStringTable[kpz]), "the KPZ marker is compared with lowered bytes");

// Sixteen bytes compared lane by lane, with the compiler's vector extension
// (SSE2 on x86-64, plain words elsewhere); a comparison sets a lane to all
// ones where it holds.
using ByteLanes = Py_UCS1 __attribute__((vector_size(16)));
using LaneMask = signed char __attribute__((vector_size(16)));
constexpr std::size_t kLaneCount = sizeof(ByteLanes);

// Whether the needle, of lower-case ASCII letters, occurs in lowered form at
// one of the sixteen starts from `at`, all of whose bytes are in the string.
// A byte with bit 5 set equals a lower-case letter exactly when the byte is
// that letter or its capital.
bool occurs_lowered_in_lanes(const Py_UCS1* at, const frame::StringEntry& needle) noexcept {
    LaneMask matched = ~LaneMask{};
    for (std::size_t index = 0; index + 1 < needle.size; ++index) {
        ByteLanes bytes;
        std::memcpy(&bytes, at + index, sizeof bytes);
        matched &= (bytes | 0x20) == static_cast<Py_UCS1>(needle.text[index]);
    }
    std::uint64_t halves[2];
    std::memcpy(halves, &matched, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// `needle in value.lower()` for an exact str of the 1-byte kind and a needle
// of lower-case ASCII letters, read from the bytes (see
// latin1_lowering_is_bytewise), sixteen starts at a time; the last group
// ends at the last start, overlapping the one before it.
bool contains_lowered(PyObject* value, const frame::StringEntry& needle) noexcept {
    const Py_UCS1* characters = PyUnicode_1BYTE_DATA(value);
    const std::size_t needle_length = needle.size - 1u;
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
    if (length < needle_length) {
        return false;
    }
    const std::size_t start_count = length - needle_length + 1;
    if (start_count >= kLaneCount) {
        const std::size_t last_group = start_count - kLaneCount;
        for (std::size_t start = 0; start < last_group; start += kLaneCount) {
            if (occurs_lowered_in_lanes(characters + start, needle)) {
                return true;
            }
        }
        return occurs_lowered_in_lanes(characters + last_group, needle);
    }
    for (std::size_t start = 0; start < start_count; ++start) {
        std::size_t index = 0;
        while (index < needle_length &&
               (characters[start + index] | 0x20) == static_cast<Py_UCS1>(needle.text[index])) {
            ++index;
        }
        if (index == needle_length) {
            return true;
        }
    }
    return false;
}

// ---- Watched lookups -------------------------------------------------------------

// The namespace may be about to be another one (a new import after a failed
// one): nothing cached so far applies to it.
void forget_lookups() noexcept {
    LookupCaches& caches = state.caches;
    caches.globals.state = CacheState::kUnknown;
    caches.table_values.state = CacheState::kUnknown;
    caches.re_search.re_state = CacheState::kUnknown;
    caches.pattern_plan.state = CacheState::kUnknown;
}

// Returns a new reference to a module-level name, falling back to the
// built-ins; null with the namespace's error, or NameError if neither has it.
// Names found among the built-ins are not cached.
[[gnu::always_inline]] inline PyObject* lookup_global(Global name) noexcept {
    PyObject* value = state.caches.globals.cached(state.module_namespace, name);
    if (value) {
        return Py_NewRef(value);
    }
    PyObject* key = S(kGlobalNames[name]);
    value = state.caches.globals.fill(state.module_namespace, name, key);
    if (value) {
        return Py_NewRef(value);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return frame::lookup_builtin_global(state, key);
}

constexpr int environment_slot(Key key) noexcept {
    for (int slot = 0; slot < kEnvironmentKeyCount; ++slot) {
        if (kEnvironmentKeys[slot] == key) {
            return slot;
        }
    }
    return -1;
}

// table[key] for an exact dict and an environment key: a new reference, or
// null with KeyError or the dictionary's error.
[[gnu::always_inline]] inline PyObject* exact_table_item(PyObject* table, Key key) noexcept {
    int slot = environment_slot(key);
    PyObject* value = state.caches.table_values.cached(table, slot);
    if (value) {
        return Py_NewRef(value);
    }
    value = state.caches.table_values.fill(table, slot, S(key));
    if (value) {
        return Py_NewRef(value);
    }
    if (!PyErr_Occurred()) {
        PyErr_SetObject(PyExc_KeyError, S(key));
    }
    return nullptr;
}

// IAM_URLS[key] looked up afresh where a cache does not serve it: an exact
// dict is read directly, anything else through the generic subscription.
[[gnu::noinline]] PyObject* iam_url_looked_up(Key key) noexcept {
    OwnedRef table = OwnedRef::steal(lookup_global(kIamUrlsGlobal));
    if (!table) {
        return nullptr;
    }
    if (PyDict_CheckExact(table.get())) {
        return exact_table_item(table.get(), key);
    }
    return PyObject_GetItem(table.get(), S(key));
}

// IAM_URLS[key] for one of the fixed environment keys.  When both lookups
// are served by caches, nothing runs between them, and the table needs no
// reference of its own.
[[gnu::always_inline]] inline PyObject* iam_url_for(Key key) noexcept {
    const LookupCaches& caches = state.caches;
    PyObject* table = caches.globals.cached(state.module_namespace, kIamUrlsGlobal);
    PyObject* value = table ? caches.table_values.cached(table, environment_slot(key)) : nullptr;
    return value ? Py_NewRef(value) : iam_url_looked_up(key);
}

// IAM_URLS[env_type] for a row's environment key (borrowed): one of the
// fixed keys as such, any other through the host's generic subscription.
PyObject* iam_url_for_row(PyObject* env_type) noexcept {
    for (Key key : kEnvironmentKeys) {
        if (env_type == S(key)) {
            return iam_url_for(key);
        }
    }
    // Held: looking up IAM_URLS may run code that releases it.
    OwnedRef held = OwnedRef::borrow(env_type);
    OwnedRef table = OwnedRef::steal(lookup_global(kIamUrlsGlobal));
    if (!table) {
        return nullptr;
    }
    return PyObject_GetItem(table.get(), held.get());
}

// ---- Function bodies --------------------------------------------------------------

// What a step of a body gives back: a new reference, or null with an error
// set and the line of the failing statement (returned in registers).
struct Outcome {
    PyObject* value;
    int failed_line;
};

// `return value` at `line`: the value (a new reference, or null after a failure).
Outcome returned(PyObject* value, int line) noexcept {
    return {value, value ? 0 : line};
}

Outcome failed(int line) noexcept {
    return {nullptr, line};
}

// `re.search` as a row finds it: a new reference, or null with an error set.
// `genuine` as search_function_of tells it.
PyObject* row_search_function(bool& genuine) noexcept {
    OwnedRef re_module = OwnedRef::steal(lookup_global(kReGlobal));
    if (!re_module) {
        return nullptr;
    }
    return realm::search_function_of(state.caches.re_search, re_module.get(), genuine);
}

// re.search(pattern, qx_url) of one row with the search found for it,
// truth-tested: 1, 0, or -1 with an error set.
int search_row(PyObject* search, bool genuine, PyObject* pattern, PyObject* qx_url) noexcept {
    if (genuine && PyUnicode_CheckExact(pattern) && PyUnicode_CheckExact(qx_url)) {
        int matched = realm::search_without_call(state.caches.re_search, pattern, qx_url);
        if (matched != realm::kOrdinaryCall) {
            return matched;
        }
    }
    PyObject* arguments[] = {pattern, qx_url};
    OwnedRef found = OwnedRef::steal(PyObject_Vectorcall(search, arguments, 2, nullptr));
    return found ? truth_test(found.get()) : -1;
}

// The plan that answers the whole walk for `qx_url`, an exact str, or null.
// It answers when every lookup the walk's first row makes is served by a
// cache whose version tags hold, so that none of them would run Python code:
// QUORVEX_URL_PATTERNS is the table the plan holds the rows of, and unless
// the table is empty, re is an exact module whose search is the genuine
// one.  From there to the end of the scan no Python code runs, so nothing
// changes between rows, and the first row in table order whose text occurs
// in the URL is the row the walk would stop at.  Only the caches are read:
// a refill, which may release objects and so run code, is left to the walk.
const realm::PatternPlan* plan_answering_walk() noexcept {
    const LookupCaches& caches = state.caches;
    PyObject* names = state.module_namespace;
    const realm::PatternPlan& plan = caches.pattern_plan;
    if (!caches.globals.serves(names) || !caches.globals.values[kPatternsGlobal] ||
        !realm::plan_holds_rows_of(plan, caches.globals.values[kPatternsGlobal])) {
        return nullptr;
    }
    if (plan.row_count == 0) {
        return &plan;  // the walk ends before it resolves re
    }
    PyObject* re_module = caches.globals.values[kReGlobal];
    return re_module && realm::serves_genuine_search(caches.re_search, re_module) ? &plan : nullptr;
}

// The walk's answer from the plan.  Every URL kind is scanned (see
// first_row_found).
Outcome resolve_by_plan(const realm::PatternPlan& plan, PyObject* qx_url) noexcept {
    int row = realm::first_row_found(plan, qx_url);
    if (row == plan.row_count) {
        return returned(iam_url_for(prod), kReturnProdForNoMatchLine);
    }
    return returned(iam_url_for_row(plan.rows[row].value), kReturnRowUrlLine);
}

// `for pattern, env_type in QUORVEX_URL_PATTERNS.items(): if re.search(...)`,
// row by row, with every lookup made afresh where no cache serves it.
Outcome walk_patterns(PyObject* qx_url) noexcept {
    OwnedRef table = OwnedRef::steal(lookup_global(kPatternsGlobal));
    if (!table) {
        return failed(kPatternLoopLine);
    }
    if (PyDict_CheckExact(table.get()) && PyUnicode_CheckExact(qx_url)) {
        // For the calls after this one; before the walk, since releasing an
        // old table may run code.
        realm::prepare_plan(state.caches.pattern_plan, table.get());
    }
    frame::ItemsWalk walk;
    if (walk.start(table.get(), S(items)) < 0) {
        return failed(kPatternLoopLine);
    }
    for (;;) {
        PyObject* pattern;
        PyObject* env_type;
        int more = walk.next(&pattern, &env_type);
        if (more < 0) {
            return failed(kPatternLoopLine);
        }
        if (more == 0) {
            break;
        }
        OwnedRef pattern_owner = OwnedRef::steal(pattern);
        OwnedRef env_type_owner = OwnedRef::steal(env_type);
        bool genuine = false;
        OwnedRef search = OwnedRef::steal(row_search_function(genuine));
        if (!search) {
            return failed(kIfSearchLine);
        }
        int matched = search_row(search.get(), genuine, pattern, qx_url);
        if (matched < 0) {
            return failed(kIfSearchLine);
        }
        if (matched) {
            return returned(iam_url_for_row(env_type), kReturnRowUrlLine);
        }
    }
    return returned(iam_url_for(prod), kReturnProdForNoMatchLine);
}

// Steps from the pattern table on, for a true URL without the KPZ marker.
Outcome resolve_by_patterns(PyObject* qx_url) noexcept {
    if (PyUnicode_CheckExact(qx_url)) {
        if (const realm::PatternPlan* plan = plan_answering_walk()) {
            return resolve_by_plan(*plan, qx_url);
        }
    }
    return walk_patterns(qx_url);
}

// Steps from the KPZ test on, for a true URL; kept out of line so that the
// short path of a false URL does not carry its frame.
[[gnu::noinline]] Outcome resolve_true_url(PyObject* qx_url) noexcept {
    if (latin1_lowering_is_bytewise && PyUnicode_CheckExact(qx_url) &&
        PyUnicode_KIND(qx_url) == PyUnicode_1BYTE_KIND) {
        if (contains_lowered(qx_url, kStringTable[kpz])) {
            return {Py_None, 0};  // as Py_RETURN_NONE: None is immortal on every supported host
        }
        return resolve_by_patterns(qx_url);
    }
    PyObject* lowered = frame::call_lower(qx_url, &string_objects[lower]);
    if (!lowered) {
        return failed(kIfKpzLine);
    }
    int contains = PyUnicode_CheckExact(lowered) ? PyUnicode_Contains(lowered, S(kpz))
                                                 : PySequence_Contains(lowered, S(kpz));
    Py_DECREF(lowered);
    if (contains < 0) {
        return failed(kIfKpzLine);
    }
    if (contains) {
        return {Py_None, 0};  // as Py_RETURN_NONE: None is immortal on every supported host
    }
    return resolve_by_patterns(qx_url);
}

Outcome resolve_url(PyObject* qx_url) noexcept {
    int truth = truth_test(qx_url);
    if (truth > 0) {
        return resolve_true_url(qx_url);
    }
    if (truth == 0) {
        return returned(iam_url_for(prod), kReturnProdForNoUrlLine);
    }
    return failed(kIfNotQxUrlLine);
}

PyObject* from_qx_url_body(PyObject* qx_url) noexcept;
bool is_own_from_qx_url(PyObject* resolver) noexcept;

// What no environment word decides.
constexpr Outcome kNoWord = {nullptr, 0};

// The word steps for a true environment: the endpoint of its word, a
// failure, or kNoWord.  Kept out of line, so that the short path of a false
// environment does not carry its frame.
[[gnu::noinline]] Outcome resolve_environment_word(PyObject* environment) noexcept {
    if (latin1_lowering_is_bytewise && PyUnicode_CheckExact(environment) &&
        PyUnicode_IS_ASCII(environment)) {
        // Compared as its lowered copy would be: a longer one is no word.
        std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(environment));
        if (length > kLongestEnvironmentWord) {
            return kNoWord;
        }
        Py_UCS1 lowered[kLongestEnvironmentWord];
        for (std::size_t index = 0; index < length; ++index) {
            lowered[index] = static_cast<Py_UCS1>(ascii_lower(PyUnicode_1BYTE_DATA(environment)[index]));
        }
        for (const WordGroup& group : kWordGroups) {
            if (is_word_of(lowered, length, group)) {
                return returned(iam_url_for(group.environment_key), group.return_line);
            }
        }
        return kNoWord;
    }
    OwnedRef lowered = OwnedRef::steal(frame::call_lower(environment, &string_objects[lower]));
    if (!lowered) {
        return failed(kLowerEnvironmentLine);
    }
    for (const WordGroup& group : kWordGroups) {
        int equal = equals_any(lowered.get(), group);
        if (equal < 0) {
            return failed(group.compare_line);
        }
        if (equal) {
            return returned(iam_url_for(group.environment_key), group.return_line);
        }
    }
    return kNoWord;
}

Outcome resolve_environment(PyObject* qx_url, PyObject* environment) noexcept {
    int truth = truth_test(environment);
    if (truth < 0) {
        return failed(kIfEnvironmentLine);
    }
    if (truth) {
        Outcome word = resolve_environment_word(environment);
        if (word.value || word.failed_line) {
            return word;
        }
    }
    PyObject* resolver = lookup_global(kFromQxUrlGlobal);
    if (!resolver) {
        return failed(kReturnFromQxUrlLine);
    }
    PyObject* result = is_own_from_qx_url(resolver)
                           ? frame::guarded_call([qx_url] { return from_qx_url_body(qx_url); })
                           : frame::call_function(state, resolver, &qx_url, 1);
    Py_DECREF(resolver);
    return returned(result, kReturnFromQxUrlLine);
}

// The bodies: a new reference, or null with an error set and a traceback entry.
PyObject* with_traceback_entry(FunctionIndex function, Outcome outcome) noexcept {
    if (outcome.failed_line) {
        add_traceback_entry(function, outcome.failed_line);
    }
    return outcome.value;
}

PyObject* from_qx_url_body(PyObject* qx_url) noexcept {
    return with_traceback_entry(get_iam_url_from_qx_url_function, resolve_url(qx_url));
}

PyObject* get_iam_url_body(PyObject* qx_url, PyObject* environment) noexcept {
    return with_traceback_entry(get_iam_url_function, resolve_environment(qx_url, environment));
}

// ---- Argument handlers -----------------------------------------------------------------

// A failed binding reports the definition line, as the host does.
PyObject* binding_failed(FunctionIndex function) noexcept {
    add_traceback_entry(function, kFunctions[function].definition_line);
    return nullptr;
}

template <auto body, std::size_t... kIndex>
PyObject* run_body(PyObject* const* bound, std::index_sequence<kIndex...>) noexcept {
    return body(bound[kIndex]...);
}

// Any call but the usual one: keywords, or a wrong positional count.  Kept
// out of line, so that the usual call's entry stays short.
template <FunctionIndex kFunction, auto body>
[[gnu::noinline]] PyObject* bind_and_run(PyObject* const* args, Py_ssize_t npositional,
                                         PyObject* kwnames) noexcept {
    constexpr std::size_t kParameterCount = kFunctions[kFunction].signature.parameter_count;
    PyObject* bound[kParameterCount];
    if (frame::bind_arguments(kFunctions[kFunction].signature, args, npositional, kwnames, bound) < 0) {
        return binding_failed(kFunction);
    }
    return run_body<body>(bound, std::make_index_sequence<kParameterCount>{});
}

// Binds the arguments to the row's signature (borrowed) and runs the body.
template <FunctionIndex kFunction, auto body>
PyObject* argument_handler(PyObject* /*self*/, PyObject* const* args, Py_ssize_t npositional,
                           PyObject* kwnames) noexcept {
    constexpr std::size_t kParameterCount = kFunctions[kFunction].signature.parameter_count;
    PyObject* bound[kParameterCount];
    if (frame::bind_positional(kFunctions[kFunction].signature, args, npositional, kwnames, bound)) {
        return run_body<body>(bound, std::make_index_sequence<kParameterCount>{});
    }
    return bind_and_run<kFunction, body>(args, npositional, kwnames);
}

// In row order.
constexpr frame::ArgumentHandler kHandlers[kFunctionCount] = {
    argument_handler<get_iam_url_from_qx_url_function, from_qx_url_body>,
    argument_handler<get_iam_url_function, get_iam_url_body>,
};

#define REALM_LOOKUP_FUNCTION_DESCRIPTION(name, line, doc, parameters, required, locals)   \
    {#name, frame::vectorcall_entry<kHandlers[name##_function]>, doc},
constexpr frame::FunctionDescription kFunctionDescriptions[kFunctionCount] = {
    REALM_LOOKUP_FUNCTIONS(REALM_LOOKUP_FUNCTION_DESCRIPTION)};

// A resolver that is our get_iam_url_from_qx_url runs its body in place of
// the call, which would only bind the one argument and run it.
bool is_own_from_qx_url(PyObject* resolver) noexcept {
    return frame::is_function_of(state, resolver,
                                 &kFunctionDescriptions[get_iam_url_from_qx_url_function]);
}

// ---- Module statements ------------------------------------------------------------------

// The defaults tuple and the code objects that the function objects carry,
// the str.lower function of the bodies' fast path, the names re.search
// reads, and the watched dictionaries.
int prepare_functions(frame::ModuleState& /*the record: state*/) noexcept {
    forget_lookups();
    if (realm::create_names(state.caches.re_search) < 0) {
        return -1;
    }
    frame::find_exact_str_lower(S(lower));
    frame::register_watched_dictionaries(kWatchedDictionaries.data(),
                                         static_cast<int>(kWatchedDictionaries.size()));
    OwnedRef scratch = OwnedRef::steal(PyDict_New());
    if (!scratch) {
        return -1;
    }
    for (int index = 0; index < kFunctionCount; ++index) {
        const FunctionRow& row = kFunctions[index];
        Py_ssize_t default_count = row.signature.parameter_count - row.signature.required;
        if (default_count > 0) {
            PyObject* defaults = PyTuple_New(default_count);
            if (!defaults) {
                return -1;
            }
            for (Py_ssize_t slot = 0; slot < default_count; ++slot) {
                PyTuple_SET_ITEM(defaults, slot, Py_NewRef(row.signature.defaults[slot]));
            }
            Py_XSETREF(state.defaults_tuple, defaults);
        }
        PyObject* local_names[kMaxLocals];
        for (int slot = 0; slot < row.local_count; ++slot) {
            local_names[slot] = string_objects[row.local_names[slot]];
        }
        PyObject* code = frame::create_function_code(
            state,
            {
                .argument_count = static_cast<int>(row.signature.parameter_count),
                .local_names = local_names,
                .local_count = row.local_count,
                .flags = CO_OPTIMIZED | CO_NEWLOCALS,
                .first_line = row.definition_line,
                .function_name = S(row.name),
                .source_path = S(source_path),
            },
            scratch.get());
        if (!code) {
            return -1;
        }
        Py_XSETREF(state.function_codes[index], code);
    }
    return 0;
}

// from urllib.parse import urlparse
PyObject* import_urlparse() noexcept {
    return frame::import_from(state.module_namespace, S(urllib_parse), S(urlparse));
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
PyObject* import_re() noexcept {
    OwnedRef module = OwnedRef::steal(PyImport_GetModule(S(re)));
    if (module && (module.get() == Py_None || still_initializing(module.get()))) {
        module = OwnedRef();
    }
    PyErr_Clear();
    if (!module) {
        OwnedRef locals = OwnedRef::steal(PyDict_New());
        if (!locals) {
            return nullptr;
        }
        module = OwnedRef::steal(
            PyImport_ImportModuleLevelObject(S(re), state.module_namespace, locals.get(), nullptr, 0));
    }
    return module.release();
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

template <FunctionIndex kFunction>
PyObject* define_function() noexcept {
    PyObject* function = frame::create_function_object(
        state, &kFunctionDescriptions[kFunction], S(kFunctions[kFunction].name), S(module_name),
        state.module_namespace, state.function_codes[kFunction]);
    if (function && kFunctions[kFunction].signature.required < kFunctions[kFunction].signature.parameter_count) {
        frame::attach_defaults(function, state.defaults_tuple);  // before anyone can see it
    }
    return function;
}

PyObject* build_doctest_map() noexcept {
    OwnedRef map = OwnedRef::steal(PyDict_New());
    if (!map) {
        return nullptr;
    }
    for (const FunctionRow& row : kFunctions) {
        if (PyDict_SetItem(map.get(), S(row.test_key), S(row.docstring_key)) < 0) {
            return nullptr;
        }
    }
    return map.release();
}

constexpr int kFromQxUrlLine = kFunctions[get_iam_url_from_qx_url_function].definition_line;
constexpr int kGetIamUrlLine = kFunctions[get_iam_url_function].definition_line;

constexpr frame::Statement kStatements[] = {
    {urlparse, import_urlparse, kImportUrlparseLine, kImportUrlparseLine},
    {re, import_re, kImportReLine, kImportReLine},
    {IAM_URLS, build_iam_urls, kIamUrlsDictLine, kIamUrlsAssignLine},
    {QUORVEX_URL_PATTERNS, build_patterns, kPatternsDictLine, kPatternsAssignLine},
    {get_iam_url_from_qx_url, define_function<get_iam_url_from_qx_url_function>, kFromQxUrlLine,
     kFromQxUrlLine},
    {get_iam_url, define_function<get_iam_url_function>, kGetIamUrlLine, kGetIamUrlLine},
    {dunder_test, build_doctest_map, kModuleLine, kModuleLine},
};

// ---- Module definition ---------------------------------------------------------------------

constexpr frame::ModuleDescription kDescription = {
    .names = kIdentity.names(),
    .string_table = kStringTable,
    .obtain_function_type = frame::obtain_function_type,
    .prepare_functions = prepare_functions,
    .add_traceback_entry = kAddTracebackEntry,
    .statements = kStatements,
    // After every step that can fail the import: a failure here ends only the shortcut.
    .after_statements = check_latin1_lowering,
};

frame::ModuleDefinition definition = {
    frame::make_module_def(kIdentity.short_name, kModuleDoc),
    &kDescription,
    &state,
};

}  // namespace

PyMODINIT_FUNC PyInit_realm_lookup(void) {
    return PyModuleDef_Init(&definition.def);
}
