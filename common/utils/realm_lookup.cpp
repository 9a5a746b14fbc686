// velmora_metrics_plugin.common.utils.realm_lookup: which identity-service
// token endpoint a deployment URL or an environment name leads to.
#include <Python.h>

#include <cstddef>
#include <utility>

#include "common/utils/pattern_plan.hpp"
#include "common/utils/re_search.hpp"
#include "module_frame/argument_binding.hpp"
#include "module_frame/function_object.hpp"
#include "module_frame/module_frame.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/source_listing.hpp"
#include "module_frame/traceback_entry.hpp"
#include "module_frame/python_semantics/global_lookup.hpp"
#include "module_frame/python_semantics/items_walk.hpp"
#include "module_frame/python_semantics/lowering.hpp"
#include "module_frame/python_semantics/module_names.hpp"
#include "module_frame/python_semantics/subscription.hpp"
#include "module_frame/python_semantics/truth.hpp"
#include "module_frame/python_semantics/watched_lookup.hpp"
#include "module_frame/python_semantics/word_match.hpp"
#include "realm_lookup_listing.hpp"  // written from the listing at build time

namespace {

using frame::failed;
using frame::Outcome;
using frame::OwnedRef;
using frame::returned;
using frame::truth_test;

// ---- Tables and texts ---------------------------------------------------------

constexpr frame::ModuleIdentity kIdentity(LISTING_QUALIFIED_NAME);

// Every string the module uses, written once.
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
    TEXT(kpz, "kpz")                                                                \
    TEXT(development, "development")                                                \
    TEXT(qa, "qa")                                                                  \
    TEXT(staging, "staging")                                                        \
    TEXT(stage, "stage")                                                            \
    TEXT(production, "production")

// The items of IAM_URLS and of QUORVEX_URL_PATTERNS (in search order) are
// the listing's (LISTING_ITEMS_*): each key and value a table string of its
// own, shared where the texts are equal (see kIamUrlRows).
#define REALM_LOOKUP_ITEM_KEYS(table, index, key, value) \
    table##_key_##index, table##_value_##index,
#define REALM_LOOKUP_ITEM_ENTRIES(table, index, key, value) \
    ::frame::constant_entry(key), ::frame::constant_entry(value),

// One row per module function (see FRAME_FUNCTION_ROW): name, number of
// parameters, how many of them have no default (the others default to
// None), its local names, parameters first, and its body.
#define REALM_LOOKUP_FUNCTIONS(ROW)                                                   \
    ROW(get_iam_url_from_qx_url, 1, 1, (qx_url, pattern, env_type), resolve_url)      \
    ROW(get_iam_url, 2, 0, (qx_url, environment), resolve_environment)

enum Key : int {
    REALM_LOOKUP_STRINGS(FRAME_STRING_KEY, FRAME_STRING_KEY)
    LISTING_ITEMS_IAM_URLS(REALM_LOOKUP_ITEM_KEYS)
    LISTING_ITEMS_QUORVEX_URL_PATTERNS(REALM_LOOKUP_ITEM_KEYS)
    REALM_LOOKUP_FUNCTIONS(FRAME_FUNCTION_KEYS)
    kStringCount
};

constexpr frame::StringEntry kStringTable[] = {
    REALM_LOOKUP_STRINGS(FRAME_IDENTIFIER_ENTRY, FRAME_TEXT_ENTRY)
    LISTING_ITEMS_IAM_URLS(REALM_LOOKUP_ITEM_ENTRIES)
    LISTING_ITEMS_QUORVEX_URL_PATTERNS(REALM_LOOKUP_ITEM_ENTRIES)
    REALM_LOOKUP_FUNCTIONS(FRAME_FUNCTION_ENTRIES)
    {nullptr, 0, 0},
};

PyObject* string_objects[kStringCount];

PyObject* S(Key key) noexcept { return string_objects[key]; }

// The source lines that a failure reports, named after the statement there
// (the listing's anchors).  Function definitions report the definition line
// of their row.
using SourceLine = listing::Line;
using enum listing::Line;

enum FunctionIndex : int { REALM_LOOKUP_FUNCTIONS(FRAME_FUNCTION_INDEX) kFunctionCount };

REALM_LOOKUP_FUNCTIONS(FRAME_FUNCTION_LOCALS)

// The default of every parameter that has one.
PyObject* const kNoneDefaults[] = {Py_None, Py_None};

// The module-level names that the bodies read: GLOBAL(index, name key).
#define REALM_LOOKUP_GLOBALS(GLOBAL)                 \
    GLOBAL(kIamUrlsGlobal, IAM_URLS)                 \
    GLOBAL(kPatternsGlobal, QUORVEX_URL_PATTERNS)    \
    GLOBAL(kReGlobal, re)                            \
    GLOBAL(kFromQxUrlGlobal, get_iam_url_from_qx_url)
#define REALM_LOOKUP_GLOBAL_INDEX(index, key) index,
#define REALM_LOOKUP_GLOBAL_KEY(index, key) key,
enum Global : int { REALM_LOOKUP_GLOBALS(REALM_LOOKUP_GLOBAL_INDEX) kGlobalCount };
constexpr Key kGlobalNames[kGlobalCount] = {REALM_LOOKUP_GLOBALS(REALM_LOOKUP_GLOBAL_KEY)};

// The IAM_URLS keys the bodies read.
constexpr Key kEnvironmentKeys[] = {dev, test, prod};
constexpr int kEnvironmentKeyCount = sizeof kEnvironmentKeys / sizeof kEnvironmentKeys[0];

// The items of IAM_URLS, and of QUORVEX_URL_PATTERNS in search order.  Equal
// texts are one object, as the listing's constants are: the two endpoints
// of "dev" and "test", and the environment keys, which are the very keys of
// IAM_URLS and the bodies' own, as iam_url_for_row expects.
#define REALM_LOOKUP_ITEM_ROW(table, index, key, value)                 \
    {::frame::first_entry_like(kStringTable, table##_key_##index),      \
     ::frame::first_entry_like(kStringTable, table##_value_##index)},
constexpr frame::StringPair kIamUrlRows[] = {LISTING_ITEMS_IAM_URLS(REALM_LOOKUP_ITEM_ROW)};
constexpr frame::StringPair kPatternRows[] = {
    LISTING_ITEMS_QUORVEX_URL_PATTERNS(REALM_LOOKUP_ITEM_ROW)};

// ---- Module state record ---------------------------------------------------------

// Lookups that the dictionary watcher keeps honest (see watched_lookup.hpp).
struct LookupCaches {
    frame::KeyCache<kGlobalCount> globals;                   // of the module namespace
    frame::KeyCache<kEnvironmentKeyCount> table_values;      // of an exact-dict IAM_URLS
    realm::ReSearchCache re_search;                          // of re.search
    realm::PatternPlan pattern_plan;                         // of an exact-dict QUORVEX_URL_PATTERNS
};

// The module state record, with the lookup caches of the function bodies.
struct RealmState : frame::FunctionModuleState {
    using frame::FunctionModuleState::FunctionModuleState;
    LookupCaches caches;
};

RealmState state(string_objects);

// What the exec step makes of each function row.
PyObject* function_codes[kFunctionCount];
PyObject* function_defaults[kFunctionCount];

// The dictionaries the watcher resets caches for.
const auto kWatchedDictionaries = frame::watched_together(
    std::array{state.caches.globals.watched(), state.caches.table_values.watched()},
    state.caches.re_search.watched(),
    std::array{state.caches.pattern_plan.watched()});

// The entries offer the module's listing, so tracebacks show its lines.
constexpr frame::TracebackEntryMaker kAddTracebackEntry =
    frame::add_traceback_entry<frame::offer_source_listing>;

constexpr frame::FunctionSite kSite = {&state, kAddTracebackEntry, kIdentity.source_path,
                                       string_objects, kNoneDefaults};

constexpr auto kFunctions =
    frame::function_rows(kSite, {REALM_LOOKUP_FUNCTIONS(FRAME_FUNCTION_ROW)});

// ---- Helpers of the function bodies -----------------------------------------------

// An environment-word group: the words in comparison order, the lines of
// its comparison and of its return, and the IAM_URLS key it selects.
struct WordGroup {
    SourceLine compare_line;
    SourceLine return_line;
    frame::Words words;
    Key environment_key;
};

constexpr WordGroup kWordGroups[] = {
    {kIfDevWordsLine, kReturnDevLine, {{dev, development}, 2}, dev},
    {kIfTestWordsLine, kReturnTestLine, {{test, qa, staging, stage}, 4}, test},
    {kIfProdWordsLine, kReturnProdLine, {{prod, production}, 2}, prod},
};

static_assert(frame::words_are_ascii(kWordGroups, kStringTable),
              "the word comparison reads ASCII texts");
constexpr std::size_t kLongestEnvironmentWord = frame::longest_word(kWordGroups, kStringTable);

static_assert(frame::is_lower_case_letters(kStringTable[kpz]),
              "the KPZ marker is compared with lowered bytes");

// After the statements: the Latin-1 check, and re's dictionaries watched
// from the import on.
void after_statements() noexcept {
    frame::check_latin1_lowering(&string_objects[lower]);
    if (PyObject* re_module = frame::dict_entry(state.module_namespace, S(re))) {
        realm::watch_dependencies_from_start(state.caches.re_search, re_module);
    }
    PyErr_Clear();
}

// ---- Watched lookups -------------------------------------------------------------

// A module-level name the bodies read (see frame::load_global).
[[gnu::always_inline]] inline PyObject* lookup_global(Global name) noexcept {
    return frame::load_global(state, state.caches.globals, name,
                              &string_objects[kGlobalNames[name]]);
}

constexpr int environment_slot(Key key) noexcept {
    return frame::cache_slot_of(kEnvironmentKeys, key);
}

// IAM_URLS[key] looked up afresh where a cache does not serve it: an exact
// dict is read directly, anything else through the generic subscription.
[[gnu::noinline]] PyObject* iam_url_looked_up(Key key) noexcept {
    OwnedRef table = OwnedRef::steal(lookup_global(kIamUrlsGlobal));
    if (!table) {
        return nullptr;
    }
    if (PyDict_CheckExact(table.get())) {
        return frame::exact_dict_item(state.caches.table_values, table.get(), environment_slot(key),
                                      &string_objects[key]);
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
        // For the calls after this one.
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
    if (frame::latin1_lowering_is_bytewise && PyUnicode_CheckExact(qx_url) &&
        PyUnicode_KIND(qx_url) == PyUnicode_1BYTE_KIND) {
        if (frame::contains_lowered(qx_url, kStringTable[kpz])) {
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

bool is_own_from_qx_url(PyObject* resolver) noexcept;

// What no environment word decides.
constexpr Outcome kNoWord = {nullptr, 0};

// The word steps for a true environment: the endpoint of its word, a
// failure, or kNoWord.  Kept out of line, so that the short path of a false
// environment does not carry its frame.
[[gnu::noinline]] Outcome resolve_environment_word(PyObject* environment) noexcept {
    if (frame::latin1_lowering_is_bytewise && PyUnicode_CheckExact(environment) &&
        PyUnicode_IS_ASCII(environment)) {
        // Compared as its lowered copy would be: a longer one is no word.
        std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(environment));
        if (length > kLongestEnvironmentWord) {
            return kNoWord;
        }
        Py_UCS1 lowered[kLongestEnvironmentWord];
        for (std::size_t index = 0; index < length; ++index) {
            lowered[index] =
                static_cast<Py_UCS1>(frame::ascii_lower(PyUnicode_1BYTE_DATA(environment)[index]));
        }
        for (const WordGroup& group : kWordGroups) {
            if (frame::is_word_of(lowered, length, group.words, kStringTable)) {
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
        int equal = frame::equals_any(lowered.get(), group.words, kStringTable, string_objects);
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
                           ? frame::guarded_call([qx_url] {
                                 return frame::run_function<kFunctions[get_iam_url_from_qx_url_function],
                                                            resolve_url>(qx_url);
                             })
                           : frame::call_function(state, resolver, &qx_url, 1);
    Py_DECREF(resolver);
    return returned(result, kReturnFromQxUrlLine);
}

// ---- Function objects -------------------------------------------------------------------

constexpr auto kFunctionDescriptions =
    frame::describe_rows<kFunctions REALM_LOOKUP_FUNCTIONS(FRAME_FUNCTION_BODY)>();

constexpr frame::ModuleFunctions kModuleFunctions = {&kSite, kFunctions,
                                                     kFunctionDescriptions.data(), function_codes,
                                                     function_defaults};

// A resolver that is our get_iam_url_from_qx_url runs its body in place of
// the call, which would only bind the one argument and run it.
bool is_own_from_qx_url(PyObject* resolver) noexcept {
    return frame::is_function_of(state, resolver,
                                 &kFunctionDescriptions[get_iam_url_from_qx_url_function]);
}

// ---- Module statements ------------------------------------------------------------------

// The str.lower function of the bodies' fast path and the watched dictionaries.
frame::StepOutcome prepare_module() noexcept {
    frame::find_exact_str_lower(S(lower));
    frame::register_watched_dictionaries(kWatchedDictionaries.data(),
                                         static_cast<int>(kWatchedDictionaries.size()));
    // The tables the statements bind are then watched from their binding on.
    frame::watch_from_start(state.module_namespace, true);
    return frame::kStepSucceeded;
}

// from urllib.parse import urlparse
PyObject* import_urlparse() noexcept {
    return frame::import_from(state.module_namespace, S(urllib_parse), S(urlparse));
}

// import re
PyObject* import_re() noexcept {
    return frame::import_module(state.module_namespace, S(re), S(dunder_spec), S(initializing));
}

constexpr frame::Statement kStatements[] = {
    frame::built(urlparse, import_urlparse, kImportUrlparseLine, kImportUrlparseLine),
    frame::built(re, import_re, kImportReLine, kImportReLine),
    frame::string_dict(IAM_URLS, kIamUrlRows, kIamUrlsValueLine, kIamUrlsLine),
    frame::string_dict(QUORVEX_URL_PATTERNS, kPatternRows, kPatternsValueLine, kPatternsLine),
    frame::function_definition(kFunctions, get_iam_url_from_qx_url_function),
    frame::function_definition(kFunctions, get_iam_url_function),
    frame::doctest_map(dunder_test),
};

// ---- Module definition ---------------------------------------------------------------------

constexpr frame::StringTable kMoreStrings[] = {realm::name_table(state.caches.re_search)};

constexpr frame::ModuleDescription kDescription = {
    .names = kIdentity.names(),
    .docstring = listing::kModuleDocstring,
    .string_table = kStringTable,
    .more_strings = kMoreStrings,
    .functions = &kModuleFunctions,
    .add_traceback_entry = kAddTracebackEntry,
    .prepare = prepare_module,
    .statements = kStatements,
    // After every step that can fail the import: a failure here ends only the shortcut.
    .after_statements = after_statements,
};

frame::ModuleDefinition definition(kDescription, state);

}  // namespace

PyMODINIT_FUNC PyInit_realm_lookup(void) {
    return PyModuleDef_Init(&definition.def);
}
