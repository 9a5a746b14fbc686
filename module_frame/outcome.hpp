// How a step that can fail says where: `failed_line` is 0 when it succeeded,
// else the source line of the failing statement, with the exception pending.
// Steps that give a value give an Outcome, the others a StepOutcome.  Steps
// that name no line of their own give a bool (false with the exception
// pending), and their caller says which line the failure reports.
#pragma once

#include <Python.h>

namespace frame {

// A failure outside every statement (making the module's functions, or a
// step of the module's own before its statements) reports the first line.
inline constexpr int kModuleLine = 1;

// A new reference, or null with an error set (returned in registers).
struct Outcome {
    PyObject* value;
    int failed_line;
};

// `return value` at `line`: the value, a new reference or null after a failure.
inline Outcome returned(PyObject* value, int line) noexcept {
    return {value, value ? 0 : line};
}

inline Outcome failed(int line) noexcept {
    return {nullptr, line};
}

// A step that gives no value.
struct [[nodiscard]] StepOutcome {
    int failed_line;

    constexpr bool succeeded() const noexcept { return failed_line == 0; }
};

inline constexpr StepOutcome kStepSucceeded = {0};

constexpr StepOutcome step_failed(int line) noexcept {
    return {line};
}

}  // namespace frame
