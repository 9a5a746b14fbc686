// velmora_metrics_plugin.nyra.nyra_pavlet.metrics.privacy.data_leakage.score_texts:
// the message templates of the data-leakage privacy metric.
#include <Python.h>

#include "module_frame/module_frame.hpp"
#include "module_frame/source_listing.hpp"

namespace {

constexpr frame::ModuleIdentity kIdentity(
    "velmora_metrics_plugin.nyra.nyra_pavlet.metrics.privacy.data_leakage.score_texts");

// One row per template: name, text, and the source line a failed store reports.
#define SCORE_TEXTS_TEMPLATES(ROW)                                                              \
    ROW(ERR_EMPTY, "{} should not be empty", 8)                                                 \
    ROW(ERR_NO_KEY, "{} not in the dict key", 9)                                                \
    ROW(ERR_NOT_SAME_LENGTH,                                                                    \
        "Please provide {} and {} of the same length. Currently, their lengths are {} and {} "  \
        "respectively.",                                                                        \
        10)                                                                                     \
    ROW(ERR_SIZE, "Invalid range. Please provide {} in the following range: {}.", 11)           \
    ROW(ERR_SUM, "All weights sum up to {}.", 12)                                               \
    ROW(ERR_POSITIVE, "Please provide a positive count: {}.", 13)                               \
    ROW(ERR_VALUE, "Please provide a value that is greater than {}.", 14)                       \
    ROW(ERR_SCORE, "{} should be at least {}.", 15)                                             \
    ROW(ERR_CREATE_PATH, "Failed to create the path: {}", 16)                                   \
    ROW(DEBUG_REPORT, "See data leakage report in: {}", 18)                                     \
    ROW(INFO_USER_PROMPT, "User Prompt: {}", 20)                                                \
    ROW(INFO_REFERENCE, "Reference: {}", 21)                                                    \
    ROW(INFO_PRED, "Prediction: {}", 22)                                                        \
    ROW(INFO_ID, "Id: {}", 23)                                                                  \
    ROW(INFO_SENTENCE_ID, "Sentence id: {}", 24)                                                \
    ROW(INFO_METRIC_SCORES, "current data leakage scores: {}", 25)

// Each template yields two table strings: its interned name and its text.
#define SCORE_TEXTS_NAME_KEY(name, text, line) name,
// Pasting _text onto the row's name gives the text its own key, apart from the name's: with 16
// rows, ERR_EMPTY is 0 and ERR_EMPTY_text is 16.
#define SCORE_TEXTS_TEXT_KEY(name, text, line) name##_text,
// The # operator takes the row's spelling, so the enumerator and the Python name cannot drift
// apart.
#define SCORE_TEXTS_NAME_ENTRY(name, text, line) ::frame::identifier_entry(#name),
#define SCORE_TEXTS_TEXT_ENTRY(name, text, line) ::frame::text_entry(text),
// Pairs the two keys of one row, so a new row needs no change outside the template list.
#define SCORE_TEXTS_STATEMENT(name, text, line) ::frame::table_string(name, name##_text, line),

// Positions here must match kStringTable entry for entry: names first, then texts, then __test__.
// Changing the order of one alone would pair keys with the wrong strings.
enum Key : int {
    SCORE_TEXTS_TEMPLATES(SCORE_TEXTS_NAME_KEY)
    SCORE_TEXTS_TEMPLATES(SCORE_TEXTS_TEXT_KEY)
    dunder_test,
    // Stays last so that it counts the keys before it: 16 names, 16 texts and __test__ make 33.
    kStringCount
};

// The closing null row has no key, so this table is one entry longer than string_objects.
constexpr frame::StringEntry kStringTable[] = {
    SCORE_TEXTS_TEMPLATES(SCORE_TEXTS_NAME_ENTRY)
    SCORE_TEXTS_TEMPLATES(SCORE_TEXTS_TEXT_ENTRY)
    ::frame::identifier_entry("__test__"),
    {nullptr, 0, 0},
};

// Static storage, so every slot is null until the strings are created.
PyObject* string_objects[kStringCount];

frame::ModuleState state(string_objects);

// The templates in row order, then __test__.
constexpr frame::Statement kStatements[] = {
    SCORE_TEXTS_TEMPLATES(SCORE_TEXTS_STATEMENT)
    frame::doctest_map(dunder_test),
};

// With no functions and no prepare or after_statements hook, the module's own work at import is
// just the list in kStatements.
constexpr frame::ModuleDescription kDescription = {
    .names = kIdentity.names(),
    .docstring = nullptr,
    .string_table = kStringTable,
    .more_strings = {},
    .functions = nullptr,
    .add_traceback_entry = frame::add_traceback_entry<frame::offer_source_listing>,
    .prepare = nullptr,
    .statements = kStatements,
    .after_statements = nullptr,
};

// Needs static storage and must not be const: the import machinery keeps using the def after the
// init function returns, and PyModuleDef_Init writes to it.
frame::ModuleDefinition definition(kDescription, state);

}  // namespace

// Multi-phase initialisation: this returns the definition, not a module, and no template is stored
// yet. The suffix after PyInit_ must equal the last part of the module's dotted name, or the
// import fails to find it.
PyMODINIT_FUNC PyInit_score_texts(void) {
    return PyModuleDef_Init(&definition.def);
}
