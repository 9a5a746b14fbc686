// The creation of a string table's entries into their slots.
#include "module_frame/string_table.hpp"

namespace frame {

bool create_strings(PyObject** slots, const StringEntry* table) noexcept {
    for (int index = 0; table[index].text; ++index) {
        const StringEntry& entry = table[index];
        // An entry's size counts the closing NUL, so "abc" has size 4 and 3 bytes are decoded.
        PyObject* object = (entry.flags & kInternedEntry)
                               ? PyUnicode_InternFromString(entry.text)
                               : PyUnicode_FromStringAndSize(entry.text, entry.size - 1);
        if (!object) {
            return false;
        }
        Py_XSETREF(slots[index], object);
        // Hashing stores the result in the string itself; stored_hash reads that field without
        // computing it, so an unhashed string would give -1.
        if (PyObject_Hash(object) == -1) {
            return false;
        }
    }
    return true;
}

}  // namespace frame
