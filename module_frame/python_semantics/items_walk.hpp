// `for first, second in mapping.items():` as the interpreter runs it: the
// walk of the items and the two-value unpacking of each.
#pragma once

#include <Python.h>

#include "module_frame/owned_ref.hpp"

namespace frame {

// `first, second = element`: 0 with two new references, or -1 with the
// host's error set.
int split_pair(PyObject* element, PyObject** first, PyObject** second) noexcept;

// `for key, value in mapping.items():` an exact dict by position, checking
// its size before every step as the dict iterator does; anything else
// through its items().
class ItemsWalk {
public:
    // 0, or -1 with an error set.  `items` is the interned name "items".
    int start(PyObject* mapping, PyObject* items) noexcept;

    // The walk of an exact dict taken up after the entry at PyDict_Next
    // position `position`, as a walk that started when the dict had `size`
    // entries goes on from there.
    void resume(PyObject* dict, Py_ssize_t size, Py_ssize_t position) noexcept {
        mapping_ = OwnedRef::borrow(dict);
        size_ = size;
        position_ = position;
    }

    // 1 with two new references, 0 at the end, -1 with an error set.
    int next(PyObject** key, PyObject** value) noexcept;

private:
    OwnedRef mapping_;
    OwnedRef sequence_;
    OwnedRef iterator_;
    Py_ssize_t size_ = 0;
    Py_ssize_t position_ = 0;
};

}  // namespace frame
