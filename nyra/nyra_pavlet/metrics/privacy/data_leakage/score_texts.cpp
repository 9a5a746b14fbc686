// velmora_metrics_plugin.nyra.nyra_pavlet.metrics.privacy.data_leakage.score_texts:
// the message templates of the data-leakage privacy metric.
#include <Python.h>

#include "module_frame/module_frame.hpp"

namespace {

#define SCORE_TEXTS_QUALIFIED_NAME \
    "velmora_metrics_plugin.nyra.nyra_pavlet.metrics.privacy.data_leakage.score_texts"
#define SCORE_TEXTS_SOURCE_PATH \
    "velmora_metrics_plugin/nyra/nyra_pavlet/metrics/privacy/data_leakage/score_texts"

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
#define SCORE_TEXTS_TEXT_KEY(name, text, line) name##_text,
#define SCORE_TEXTS_NAME_ENTRY(name, text, line) ::frame::identifier_entry(#name),
#define SCORE_TEXTS_TEXT_ENTRY(name, text, line) ::frame::text_entry(text),
#define SCORE_TEXTS_STATEMENT(name, text, line) {name, name##_text, line},

enum Key : int {
    SCORE_TEXTS_TEMPLATES(SCORE_TEXTS_NAME_KEY)
    SCORE_TEXTS_TEMPLATES(SCORE_TEXTS_TEXT_KEY)
    dunder_test,
    kStringCount
};

constexpr frame::StringEntry kStringTable[] = {
    SCORE_TEXTS_TEMPLATES(SCORE_TEXTS_NAME_ENTRY)
    SCORE_TEXTS_TEMPLATES(SCORE_TEXTS_TEXT_ENTRY)
    ::frame::identifier_entry("__test__"),
    {nullptr, 0, 0},
};

struct TemplateStatement {
    Key name;
    Key text;
    int line;
};

constexpr TemplateStatement kStatements[] = {SCORE_TEXTS_TEMPLATES(SCORE_TEXTS_STATEMENT)};

PyObject* string_objects[kStringCount];

frame::ModuleState state(string_objects);

// The module as a whole: the line its __test__ map reports.
enum SourceLine : int { kModuleLine = 1 };

int run_statements(frame::ModuleState& /*the record: state*/) noexcept {
    for (const TemplateStatement& statement : kStatements) {
        if (PyDict_SetItem(state.module_namespace, state.string(statement.name),
                           state.string(statement.text)) < 0) {
            return statement.line;
        }
    }
    PyObject* doctest_map = PyDict_New();
    if (!doctest_map) {
        return kModuleLine;
    }
    int stored = PyDict_SetItem(state.module_namespace, state.string(dunder_test), doctest_map);
    Py_DECREF(doctest_map);
    return stored < 0 ? kModuleLine : 0;
}

constexpr frame::ModuleDescription kDescription = {
    .qualified_name = SCORE_TEXTS_QUALIFIED_NAME,
    .source_path = SCORE_TEXTS_SOURCE_PATH,
    .init_name = "init " SCORE_TEXTS_QUALIFIED_NAME,
    .reinitialisation_message =
        "Module 'score_texts' has already been imported. Re-initialisation is not supported.",
    .compiled_major = PY_MAJOR_VERSION,
    .compiled_minor = PY_MINOR_VERSION,
    .string_table = kStringTable,
    .has_module_functions = false,
    .prepare_functions = nullptr,
    .run_statements = run_statements,
};

frame::ModuleDefinition definition = {
    frame::make_module_def("score_texts", nullptr),
    &kDescription,
    &state,
};

}  // namespace

PyMODINIT_FUNC PyInit_score_texts(void) {
    return PyModuleDef_Init(&definition.def);
}
