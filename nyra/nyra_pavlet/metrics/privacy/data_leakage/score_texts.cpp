// velmora_metrics_plugin.nyra.nyra_pavlet.metrics.privacy.data_leakage.score_texts:
// the message templates of the data-leakage privacy metric.
#include <Python.h>

#include "module_frame/module_frame.hpp"
#include "module_frame/source_listing.hpp"
#include "score_texts_listing.hpp"  // written from the listing at build time

namespace {

constexpr frame::ModuleIdentity kIdentity(LISTING_QUALIFIED_NAME);

// One row per template, the listing's string constants: CONSTANT(name, text,
// line), the line a failed store reports.  Each yields two table strings: its
// interned name and its text.
#define SCORE_TEXTS_NAME_KEY(name, text, line) name,
#define SCORE_TEXTS_TEXT_KEY(name, text, line) name##_text,
#define SCORE_TEXTS_NAME_ENTRY(name, text, line) ::frame::identifier_entry(#name),
#define SCORE_TEXTS_TEXT_ENTRY(name, text, line) ::frame::constant_entry(text),
// Equal texts are one object, as the listing's constants are.
#define SCORE_TEXTS_STATEMENT(name, text, line) \
    ::frame::table_string(name, ::frame::first_entry_like(kStringTable, name##_text), line),

enum Key : int {
    LISTING_STRING_CONSTANTS(SCORE_TEXTS_NAME_KEY)
    LISTING_STRING_CONSTANTS(SCORE_TEXTS_TEXT_KEY)
    dunder_test,
    kStringCount
};

constexpr frame::StringEntry kStringTable[] = {
    LISTING_STRING_CONSTANTS(SCORE_TEXTS_NAME_ENTRY)
    LISTING_STRING_CONSTANTS(SCORE_TEXTS_TEXT_ENTRY)
    ::frame::identifier_entry("__test__"),
    {nullptr, 0, 0},
};

// Static storage, so every slot is null until the strings are created.
PyObject* string_objects[kStringCount];

frame::ModuleState state(string_objects);

// The templates in row order, then __test__.
constexpr frame::Statement kStatements[] = {
    LISTING_STRING_CONSTANTS(SCORE_TEXTS_STATEMENT)
    frame::doctest_map(dunder_test),
};

constexpr frame::ModuleDescription kDescription = {
    .names = kIdentity.names(),
    .docstring = listing::kModuleDocstring,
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
