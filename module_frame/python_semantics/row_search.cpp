// The parts of a row search that are not templates over a module's globals:
// one row's search, and what the plan keeps of a row's first search.
#include "module_frame/python_semantics/row_search.hpp"

namespace frame {

bool answers_still(const RowSearch& search, const DictVersion& namespace_version) noexcept {
#if FRAME_DICT_VERSION_TAG
    // Slot 0 is the module namespace and slot 1 the table, as plan_answers stores them. The table
    // is held to the version the plan took.
    if (!namespace_version.matches(search.answer_dictionaries[0]) ||
        !search.plan.version.matches(search.answer_dictionaries[1])) {
        return false;
    }
    for (int index = 0; index < kReDependencyCount; ++index) {
        if (!search.re.dependency_versions[index].matches(search.re.re_dependencies[index])) {
            return false;
        }
    }
#else
    (void)namespace_version;  // an event of any of them resets `answering`
#endif
    return PyModule_CheckExact(search.answer_re_module) && search.re.search.unchanged() &&
           search.re.compile_helper.unchanged();
}

Truth search_row(RowSearch& search, PyObject* function, bool genuine, PyObject* pattern,
                 PyObject* string) noexcept {
    // Only exact strings take the shortcut; a str subclass, a function that is not genuine or
    // kCallNeeded falls through to the ordinary call below.
    if (genuine && PyUnicode_CheckExact(pattern) && PyUnicode_CheckExact(string)) {
        switch (search_without_call(search.re, pattern, string)) {
            case SearchWithoutCall::kFound:
                return Truth::kTrue;
            case SearchWithoutCall::kNotFound:
                return Truth::kFalse;
            case SearchWithoutCall::kRaised:
                return Truth::kRaised;
            case SearchWithoutCall::kCallNeeded:
                break;
        }
    }
    // The result is owned here just long enough to be truth-tested; null means the call raised and
    // its exception stays pending.
    PyObject* arguments[] = {pattern, string};
    OwnedRef found = OwnedRef::steal(PyObject_Vectorcall(function, arguments, 2, nullptr));
    return found ? truth(found.get()) : Truth::kRaised;
}

void keep_compiled(RowSearch& search, PyObject* re_module, int row, PyObject* pattern) noexcept {
    RowPlan& plan = search.plan;
    // One patterns_refill stamps all rows, so older patterns must go before it is advanced below,
    // or compiled_of would serve them as current.
    release_stale_patterns(plan, search.re.refills);
    PlanRow& planned = plan.rows[row];
    // A row already filled is left alone, since overwriting it would lose its strong reference.
    if (planned.literal || planned.pattern != pattern || planned.compiled) {
        return;
    }
    PyObject* compiled = compiled_pattern_left_by_call(search.re, re_module, pattern);
    if (!compiled) {
        // The row stays empty, so the next scan that reaches it walks from there again.
        return;
    }
    planned.compiled = compiled;
    plan.patterns_refill = search.re.refills;
    ++plan.compiled_count;
}

}  // namespace frame
