/*
 * Walks the key and value pairs of a mapping. ItemsWalk::start picks one of three sources and
 * records it by which member is set: sequence_, iterator_, or neither for an exact dict. Each call
 * of next takes one element from that source, and elements not read straight from a dict go
 * through split_pair. start must succeed before next is called, and one object serves one walk,
 * since start does not reset position_.
 */
#include "module_frame/python_semantics/items_walk.hpp"

#include <utility>

namespace frame {

int split_pair(PyObject* element, PyObject** first, PyObject** second) noexcept {
    // The tuple's size is known up front, so a wrong length is reported before any reference is
    // taken.
    if (PyTuple_CheckExact(element)) {
        Py_ssize_t size = PyTuple_GET_SIZE(element);
        if (size != 2) {
            if (size > 2) {
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            } else {
                PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", size,
                             size == 1 ? "" : "s");
            }
            return -1;
        }
        *first = Py_NewRef(PyTuple_GET_ITEM(element, 0));
        *second = Py_NewRef(PyTuple_GET_ITEM(element, 1));
        return 0;
    }
    OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(element));
    if (!iterator) {
        return -1;
    }
    PyObject* values[2] = {nullptr, nullptr};
    Py_ssize_t taken = 0;
    for (; taken < 2; ++taken) {
        values[taken] = PyIter_Next(iterator.get());
        if (!values[taken]) {
            break;
        }
    }
    if (taken < 2) {
        // At most the first value is held here: taken is 0 or 1, and the slot that stopped the
        // loop is null.
        Py_XDECREF(values[0]);
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", taken,
                         taken == 1 ? "" : "s");
        }
        return -1;
    }
    PyObject* extra = PyIter_Next(iterator.get());
    if (extra || PyErr_Occurred()) {
        if (extra) {
            // Released before the error is set, so that a finalizer it triggers runs with no
            // exception pending.
            Py_DECREF(extra);
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        Py_DECREF(values[0]);
        Py_DECREF(values[1]);
        return -1;
    }
    *first = values[0];
    *second = values[1];
    return 0;
}

int ItemsWalk::start(PyObject* mapping, PyObject* items_name) noexcept {
    // The walk holds its own reference, so the mapping survives if the loop body drops the
    // caller's.
    mapping_ = OwnedRef::borrow(mapping);
    if (PyDict_CheckExact(mapping)) {
        size_ = PyDict_GET_SIZE(mapping);
        return 0;
    }
    OwnedRef items = OwnedRef::steal(PyObject_CallMethodNoArgs(mapping, items_name));
    if (!items) {
        return -1;
    }
    if (PyList_CheckExact(items.get()) || PyTuple_CheckExact(items.get())) {
        sequence_ = std::move(items);
        return 0;
    }
    iterator_ = OwnedRef::steal(PyObject_GetIter(items.get()));
    return iterator_ ? 0 : -1;
}

int ItemsWalk::next(PyObject** key, PyObject** value) noexcept {
    if (!sequence_ && !iterator_) {
        if (PyDict_GET_SIZE(mapping_.get()) != size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        PyObject* found_key;    // borrowed
        PyObject* found_value;  // borrowed
        // PyDict_Next advances position_ itself; for a dict it is an opaque cursor, not an index.
        if (!PyDict_Next(mapping_.get(), &position_, &found_key, &found_value)) {
            return 0;
        }
        *key = Py_NewRef(found_key);
        *value = Py_NewRef(found_value);
        return 1;
    }
    OwnedRef element;
    if (sequence_) {
        PyObject* sequence = sequence_.get();
        Py_ssize_t size = PyList_CheckExact(sequence) ? PyList_GET_SIZE(sequence)
                                                      : PyTuple_GET_SIZE(sequence);
        if (position_ >= size) {
            return 0;
        }
        // The element is held because unpacking it can run code that removes it from the list.
        element = OwnedRef::borrow(PyList_CheckExact(sequence) ? PyList_GET_ITEM(sequence, position_)
                                                               : PyTuple_GET_ITEM(sequence, position_));
        ++position_;
    } else {
        element = OwnedRef::steal(PyIter_Next(iterator_.get()));
        if (!element) {
            return PyErr_Occurred() ? -1 : 0;
        }
    }
    // split_pair's 0 for success becomes 1 here, as 0 from next means the end.
    return split_pair(element.get(), key, value) < 0 ? -1 : 1;
}

}  // namespace frame
