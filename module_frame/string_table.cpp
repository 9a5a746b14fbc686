/*
 * Turns a module's static string table into Python strings, stopping at the first failure with the
 * slots filled so far kept.
 */
#include "module_frame/string_table.hpp"

namespace frame {

int create_strings(PyObject** slots, const StringEntry* table) noexcept {
    for (int index = 0; table[index].text; ++index) {
        const StringEntry& entry = table[index];
        PyObject* object = (entry.flags & kInternedEntry)
                               ? PyUnicode_InternFromString(entry.text)
                               : PyUnicode_FromStringAndSize(entry.text, entry.size - 1);
        if (!object) {
            return -1;
        }
        // The slot owns the string before it is hashed, so a failed hash leaks nothing.
        Py_XSETREF(slots[index], object);
        if (PyObject_Hash(object) == -1) {
            return -1;
        }
    }
    return 0;
}

}  // namespace frame
