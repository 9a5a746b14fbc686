// velmora_metrics_plugin.common.utils.realm_lookup: which identity-service
// token endpoint a deployment URL or an environment name leads to.
#include <Python.h>

#include <cstddef>
#include <utility>

#include "module_frame/argument_binding.hpp"
#include "module_frame/function_object.hpp"
#include "module_frame/module_frame.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/source_listing.hpp"
#include "module_frame/traceback_entry.hpp"
#include "module_frame/python_semantics/global_lookup.hpp"
#include "module_frame/python_semantics/global_call.hpp"
#include "module_frame/python_semantics/lowering.hpp"
#include "module_frame/python_semantics/module_names.hpp"
#include "module_frame/python_semantics/row_search.hpp"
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

// One row per module function (see FRAME_FUNCTION_ROW): name, number of
// parameters, how many of them have no default (the others default to
// None), its local names, parameters first, and its body.
#define REALM_LOOKUP_FUNCTIONS(ROW)                                                   \
    ROW(get_iam_url_from_qx_url, 1, 1, (qx_url, pattern, env_type), resolve_url)      \
    ROW(get_iam_url, 2, 0, (qx_url, environment), resolve_environment)

enum Key : int {
    REALM_LOOKUP_STRINGS(FRAME_STRING_KEY, FRAME_STRING_KEY)
    LISTING_ITEMS_IAM_URLS(FRAME_ITEM_KEYS)
    LISTING_ITEMS_QUORVEX_URL_PATTERNS(FRAME_ITEM_KEYS)
    REALM_LOOKUP_FUNCTIONS(FRAME_FUNCTION_KEYS)
    kStringCount
};

constexpr frame::StringEntry kStringTable[] = {
    REALM_LOOKUP_STRINGS(FRAME_IDENTIFIER_ENTRY, FRAME_TEXT_ENTRY)
    LISTING_ITEMS_IAM_URLS(FRAME_ITEM_ENTRIES)
    LISTING_ITEMS_QUORVEX_URL_PATTERNS(FRAME_ITEM_ENTRIES)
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

// The module-level names that the bodies read.
#define REALM_LOOKUP_GLOBALS(GLOBAL)                  \
    GLOBAL(kIamUrlsGlobal, IAM_URLS)                  \
    GLOBAL(kPatternsGlobal, QUORVEX_URL_PATTERNS)     \
    GLOBAL(kReGlobal, re)                             \
    GLOBAL(kFromQxUrlGlobal, get_iam_url_from_qx_url)
enum Global : int { REALM_LOOKUP_GLOBALS(FRAME_SLOT_ENUMERATOR) kGlobalCount };

// The environment keys, in the order of get_iam_url's word groups: the
// group of each key's words selects it.
#define REALM_LOOKUP_ENVIRONMENTS(KEY) KEY(kDevKey, dev) KEY(kTestKey, test) KEY(kProdKey, prod)
enum Environment : int { REALM_LOOKUP_ENVIRONMENTS(FRAME_SLOT_ENUMERATOR) kEnvironmentCount };

// The items of IAM_URLS, and of QUORVEX_URL_PATTERNS in search order: the
// two endpoints of "dev" and "test" are one object, and the environment keys
// are the very keys of IAM_URLS and the bodies' own, as
// LiteralKeyItems::item_for expects.
constexpr frame::StringPair kIamUrlRows[] = {LISTING_ITEMS_IAM_URLS(FRAME_ITEM_PAIR)};
constexpr frame::StringPair kPatternRows[] = {LISTING_ITEMS_QUORVEX_URL_PATTERNS(FRAME_ITEM_PAIR)};

// ---- Module state record ---------------------------------------------------------

// The module state record, with what the bodies' statements keep between
// calls (each kept honest by the dictionary watcher, see watched_lookup.hpp).
struct RealmState : frame::FunctionModuleState {
    using frame::FunctionModuleState::FunctionModuleState;
    frame::ModuleGlobals<kGlobalCount> globals{*this, {REALM_LOOKUP_GLOBALS(FRAME_SLOT_STRING)}};
    // IAM_URLS[...] with the environment keys.
    frame::LiteralKeyItems<kEnvironmentCount> endpoints{
        kIamUrlsGlobal, {REALM_LOOKUP_ENVIRONMENTS(FRAME_SLOT_STRING)}};
    // The walk of QUORVEX_URL_PATTERNS.
    frame::RowSearch rows;
    // How "kpz" is spelt before lowering, scanned for with the rows.
    frame::MarkerSpelling kpz_spelling;
};

RealmState state(string_objects);

// What the exec step makes of each function row.
PyObject* function_codes[kFunctionCount];
PyObject* function_defaults[kFunctionCount];

// The dictionaries the watcher resets caches for.
const auto kWatchedDictionaries =
    frame::watched_together(state.globals.watched(), state.endpoints.watched(), state.rows.watched());

// The entries offer the module's listing, so tracebacks show its lines.
constexpr frame::TracebackEntryMaker kAddTracebackEntry =
    frame::add_traceback_entry<frame::offer_source_listing>;

constexpr frame::FunctionSite kSite = {&state, kAddTracebackEntry, kIdentity.source_path,
                                       string_objects, kNoneDefaults};

constexpr auto kFunctions =
    frame::function_rows(kSite, {REALM_LOOKUP_FUNCTIONS(FRAME_FUNCTION_ROW)});

// ---- The statements' facts ------------------------------------------------------------

// `for pattern, env_type in QUORVEX_URL_PATTERNS.items(): if re.search(pattern, qx_url):`
constexpr frame::RowSearchStatement kPatternSearch = {kPatternsGlobal, kReGlobal, kPatternLoopLine,
                                                      kIfSearchLine, &string_objects[items]};

// `environment = environment.lower()`, then its three `if environment in (...)`,
// in the order of the environment keys they select.
constexpr frame::WordGroups<kEnvironmentCount, 4> kEnvironmentWords = {
    {{{dev, development}, 2, kIfDevWordsLine},
     {{test, qa, staging, stage}, 4, kIfTestWordsLine},
     {{prod, production}, 2, kIfProdWordsLine}},
    kLowerEnvironmentLine,
};
static_assert(kEnvironmentWords.words_fit(kStringTable), "the words are short ASCII texts");
constexpr frame::LoweredWordTest kEnvironmentWordTest(kEnvironmentWords, kStringTable);
constexpr int kWordReturnLines[kEnvironmentCount] = {kReturnDevLine, kReturnTestLine,
                                                     kReturnProdLine};

static_assert(frame::is_lower_case_letters(kStringTable[kpz]),
              "the KPZ marker is looked for in the URL's own units");

// After the statements: the lowering checks, and re's dictionaries watched
// from the import on.
void after_statements() noexcept {
    frame::check_lowering(&string_objects[lower]);
    if (frame::latin1_lowering_is_bytewise) {
        state.kpz_spelling = frame::spelling_of(kStringTable[kpz]);
        state.rows.plan.marker = &state.kpz_spelling;
    }
    if (PyObject* re_module = frame::dict_entry(state.module_namespace, S(re))) {
        frame::watch_dependencies_from_start(state.rows.re, re_module);
    }
    PyErr_Clear();
}

// ---- Function bodies --------------------------------------------------------------

Outcome resolve_true_url(PyObject* qx_url) noexcept;

Outcome resolve_url(PyObject* qx_url) noexcept {
    // if not qx_url: return IAM_URLS["prod"]
    switch (frame::truth(qx_url)) {
        case frame::Truth::kRaised:
            return failed(kIfNotQxUrlLine);
        case frame::Truth::kFalse:
            return returned(state.endpoints.item(state.globals, kProdKey), kReturnProdForNoUrlLine);
        case frame::Truth::kTrue:
            return resolve_true_url(qx_url);
    }
    return failed(kIfNotQxUrlLine);
}

// The statements from the KPZ test on, for a true URL; kept out of line, so
// that the short path of a false URL does not carry its frame.
[[gnu::noinline]] Outcome resolve_true_url(PyObject* qx_url) noexcept {
    // One scan of the URL for the next two statements, when the table's plan answers.
    frame::RowScan ahead = frame::scan_ahead(state.rows, state.globals, kPatternSearch, qx_url);
    // if "kpz" in qx_url.lower(): return None
    frame::Truth has_kpz = ahead.marker_scanned
                           ? (ahead.marked ? frame::Truth::kTrue : frame::Truth::kFalse)
                           : frame::lowered_contains(qx_url, kStringTable[kpz], &string_objects[kpz],
                                                     &string_objects[lower]);
    switch (has_kpz) {
        case frame::Truth::kRaised:
            return failed(kIfKpzLine);
        case frame::Truth::kTrue:
            return {Py_None, 0};  // as Py_RETURN_NONE: None is immortal on every supported host
        case frame::Truth::kFalse:
            break;
    }
    // for pattern, env_type in QUORVEX_URL_PATTERNS.items():
    //     if re.search(pattern, qx_url): return IAM_URLS[env_type]
    frame::RowMatch row = frame::search_rows(state.rows, state.globals, kPatternSearch, qx_url, ahead);
    switch (row.kind) {
        case frame::RowMatch::Kind::kFailed:
            return failed(row.failed_line);
        case frame::RowMatch::Kind::kFound:
            return returned(state.endpoints.item_for(state.globals, row.value.get()),
                            kReturnRowUrlLine);
        case frame::RowMatch::Kind::kNone:
            break;
    }
    // return IAM_URLS["prod"]
    return returned(state.endpoints.item(state.globals, kProdKey), kReturnProdForNoMatchLine);
}

// The description of our own get_iam_url_from_qx_url (defined with the function objects).
const frame::FunctionDescription* from_qx_url_description() noexcept;

Outcome resolve_environment(PyObject* qx_url, PyObject* environment) noexcept {
    // if environment:
    switch (frame::truth(environment)) {
        case frame::Truth::kRaised:
            return failed(kIfEnvironmentLine);
        case frame::Truth::kTrue: {
            // environment = environment.lower()
            // if environment in (...): return IAM_URLS[...], for each group in turn
            frame::WordMatch word = kEnvironmentWordTest.match(environment, string_objects,
                                                               &string_objects[lower]);
            if (word.kind == frame::WordMatch::Kind::kFailed) {
                return failed(word.failed_line);
            }
            if (word.kind == frame::WordMatch::Kind::kGroup) {
                return returned(state.endpoints.item(state.globals, word.group),
                                kWordReturnLines[word.group]);
            }
            break;
        }
        case frame::Truth::kFalse:
            break;
    }
    // return get_iam_url_from_qx_url(qx_url)
    PyObject* result = frame::call_global<frame::run_function<kFunctions[get_iam_url_from_qx_url_function],
                                                              resolve_url, PyObject*>>(
        state, state.globals, kFromQxUrlGlobal, from_qx_url_description(), qx_url);
    return returned(result, kReturnFromQxUrlLine);
}

// ---- Function objects -------------------------------------------------------------------

constexpr auto kFunctionDescriptions =
    frame::describe_rows<kFunctions REALM_LOOKUP_FUNCTIONS(FRAME_FUNCTION_BODY)>();

const frame::FunctionDescription* from_qx_url_description() noexcept {
    return &kFunctionDescriptions[get_iam_url_from_qx_url_function];
}

constexpr frame::ModuleFunctions kModuleFunctions = {&kSite, kFunctions,
                                                     kFunctionDescriptions.data(), function_codes,
                                                     function_defaults};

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

constexpr frame::StringTable kMoreStrings[] = {frame::name_table(state.rows.re)};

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
