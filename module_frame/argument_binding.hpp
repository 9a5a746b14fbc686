// Argument binding shared by the argument handlers of module functions: the
// signature record of each function, bind_positional() for the usual call and
// bind_arguments() for any call, with its keyword matcher.
#pragma once

#include <Python.h>

namespace frame {

// What binding needs to know of a function: positional-or-keyword parameters
// only, the first `required` without default, the rest with `defaults`.
// Parameter names are the module's interned table strings, read through the
// record's string slots, which are filled at import, after the record is made.
struct Signature {
    static constexpr int kMaxParameters = 8;

    const char* name;                // as messages print it
    const int* parameter_keys;       // string keys, one per parameter
    Py_ssize_t parameter_count;      // the maximum positional count
    Py_ssize_t required;             // the minimum positional count
    PyObject* const* defaults;       // parameter_count - required values
    // The string slot of each parameter's name, from the keys.
    PyObject* const* parameter_slots[kMaxParameters] = {};

    PyObject* parameter_name(Py_ssize_t index) const noexcept { return *parameter_slots[index]; }
};

// Sets the TypeError for a wrong number of positional arguments.
void report_positional_count(const Signature& signature, Py_ssize_t given) noexcept;

// Binds the keyword arguments from `first` on, with every rule of the keyword
// matcher; the out-of-line part of parse_keyword_arguments.  False with an
// error set.
bool bind_remaining_keywords(const Signature& signature, PyObject* kwnames,
                            PyObject* const* kwvalues, PyObject** bound, Py_ssize_t npositional,
                            Py_ssize_t first, Py_ssize_t nkeywords) noexcept;

// Index of the parameter from `first` on that is `keyword` itself (the
// interned name, the usual case), or the parameter count when none is.
inline Py_ssize_t find_identical_parameter(const Signature& signature, PyObject* keyword,
                                           Py_ssize_t first) noexcept {
    Py_ssize_t index = first;
    while (index < signature.parameter_count && signature.parameter_name(index) != keyword) {
        ++index;
    }
    return index;
}

// Binds keyword arguments into `bound` (slots below `npositional` are
// already filled), borrowed as bind_arguments binds them.  False with a
// TypeError (or a comparison's error) set.  Names that are the interned
// parameter names themselves bind here; the first other name hands the rest
// to bind_remaining_keywords.
[[gnu::always_inline]] inline bool parse_keyword_arguments(const Signature& signature,
                                                           PyObject* kwnames,
                                                           PyObject* const* kwvalues,
                                                           PyObject** bound, Py_ssize_t npositional,
                                                           Py_ssize_t nkeywords) noexcept {
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = find_identical_parameter(signature, keyword, npositional);
        if (index == signature.parameter_count || bound[index]) {
            return bind_remaining_keywords(signature, kwnames, kwvalues, bound, npositional, k,
                                           nkeywords);
        }
        bound[index] = kwvalues[k];
    }
    return true;
}

// The usual call, positional arguments only and enough of them: binds them
// as bind_arguments does and returns true; false, binding nothing, for any
// other call.
[[gnu::always_inline]] inline bool bind_positional(const Signature& signature, PyObject* const* args,
                                                   Py_ssize_t npositional, PyObject* kwnames,
                                                   PyObject** bound) noexcept {
    if (kwnames || npositional < signature.required || npositional > signature.parameter_count) {
        return false;
    }
    for (Py_ssize_t index = 0; index < npositional; ++index) {
        bound[index] = args[index];
    }
    for (Py_ssize_t index = npositional; index < signature.parameter_count; ++index) {
        bound[index] = signature.defaults[index - signature.required];
    }
    return true;
}

// Binds a vector call's arguments to the signature's parameters: fills
// `bound` (one slot per parameter) and returns true, or returns false with
// an error set.  The values are borrowed from the call's arguments and from
// the defaults, which live as long as the module: the body that receives
// them takes its own references (run_function).  Allocates nothing.  Always inlined, so that a constant
// signature folds its loops.
[[gnu::always_inline]] inline bool bind_arguments(const Signature& signature,
                                                  PyObject* const* args, Py_ssize_t npositional,
                                                  PyObject* kwnames, PyObject** bound) noexcept {
    if (bind_positional(signature, args, npositional, kwnames, bound)) {
        return true;
    }
    Py_ssize_t count = signature.parameter_count;
    Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (npositional > count ||
        (nkeywords == 0 && npositional < signature.required)) {
        report_positional_count(signature, npositional);
        return false;
    }
    // Loops over every parameter, so that a constant count unrolls them.
    for (Py_ssize_t index = 0; index < count; ++index) {
        bound[index] = index < npositional ? args[index] : nullptr;
    }
    if (nkeywords > 0 && !parse_keyword_arguments(signature, kwnames, args + npositional, bound,
                                                  npositional, nkeywords)) {
        return false;
    }
    for (Py_ssize_t index = 0; index < count; ++index) {
        if (bound[index]) {
            continue;
        }
        if (index < signature.required) {
            report_positional_count(signature, npositional);
            return false;
        }
        // Defaults live here, not in __defaults__.
        bound[index] = signature.defaults[index - signature.required];
    }
    return true;
}

}  // namespace frame
