// The keyword matcher's out-of-line part: keywords that are not the interned
// parameter names themselves, and the TypeError of a wrong positional count.
#include "module_frame/argument_binding.hpp"

#include "module_frame/string_table.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

namespace frame {
namespace {

// A keyword as the matcher compares it with the parameter names: an exact
// str by its hash and data, any other str through the host's equality.
struct Keyword {
    PyObject* name;     // borrowed from the call's names
    bool exact;         // an exact str, whose hash is `hash`
    Py_hash_t hash;
};

// Compares an exact str with a parameter name without calling any method.
bool same_exact_string(const Keyword& keyword, PyObject* parameter) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(keyword.name);
    int kind = PyUnicode_KIND(keyword.name);
    return stored_hash(parameter) == keyword.hash && PyUnicode_GET_LENGTH(parameter) == length &&
           PyUnicode_KIND(parameter) == kind &&
           std::memcmp(PyUnicode_DATA(keyword.name), PyUnicode_DATA(parameter),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// What a search of the parameter names for a keyword found.
struct ParameterMatch {
    enum class Found { kParameter, kNone, kComparisonFailed };
    Found found;
    Py_ssize_t index;  // the parameter, when found
};

// The parameter in [first, last) that `keyword` names.
ParameterMatch find_parameter(const Keyword& keyword, const Signature& signature,
                              Py_ssize_t first, Py_ssize_t last) noexcept {
    using Found = ParameterMatch::Found;
    for (Py_ssize_t index = first; index < last; ++index) {
        PyObject* parameter = signature.parameter_name(index);
        if (keyword.exact) {
            if (same_exact_string(keyword, parameter)) {
                return {Found::kParameter, index};
            }
            continue;
        }
        int equal = PyObject_RichCompareBool(parameter, keyword.name, Py_EQ);
        if (equal < 0) {
            return {Found::kComparisonFailed, 0};
        }
        if (equal) {
            return {Found::kParameter, index};
        }
    }
    return {Found::kNone, 0};
}

// The TypeError for a name given twice: as positional and keyword, or as two
// keywords of one vector call.
void report_multiple_values(const Signature& signature, PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 signature.name, keyword);
}

bool is_ascii(std::string_view text) noexcept {
    unsigned char seen = 0;
    for (char c : text) {
        seen |= static_cast<unsigned char>(c);
    }
    return seen < 0x80;
}

// The positional-count message, assembled in a buffer of its own from parts
// of bounded length: a name cut to kNameLimit bytes, literal words, and
// numbers written into a window of kNumberLimit bytes.  The compiler sees
// from those bounds that every copy stays in range; nothing is checked at
// run time.
constexpr std::size_t kNameLimit = 200;
constexpr std::size_t kNumberLimit = 20;  // a 64-bit number and its sign

class CountMessage {
public:
    void append(std::string_view part) noexcept {
        std::memcpy(text_ + size_, part.data(), part.size());
        size_ += part.size();
    }
    void append_number(Py_ssize_t number) noexcept {
        size_ = static_cast<std::size_t>(std::to_chars(text_ + size_, text_ + size_ + kNumberLimit, number).ptr -
                                         text_);
    }
    std::string_view view() const noexcept { return {text_, size_}; }

private:
    // "() takes at least " and " positional arguments (" and " given)".
    static constexpr std::size_t kWordsLimit = 18 + 23 + 7;
    char text_[kNameLimit + 2 * kNumberLimit + kWordsLimit];
    std::size_t size_ = 0;
};

// A new str of ASCII `text`, copied without decoding.
PyObject* ascii_text(const char* text, std::size_t size) noexcept {
    PyObject* message = PyUnicode_New(static_cast<Py_ssize_t>(size), 0x7F);
    if (message) {
        std::memcpy(PyUnicode_1BYTE_DATA(message), text, size);
    }
    return message;
}

// The TypeError for a keyword that names no parameter after the positional
// ones: given twice if it names a positional one, else unexpected.  False,
// with that error or a comparison's set.
bool report_unmatched_keyword(const Signature& signature, const Keyword& keyword,
                              Py_ssize_t npositional) noexcept {
    Py_ssize_t positional_parameters =
        npositional < signature.parameter_count ? npositional : signature.parameter_count;
    ParameterMatch earlier = find_parameter(keyword, signature, 0, positional_parameters);
    if (earlier.found == ParameterMatch::Found::kParameter) {
        report_multiple_values(signature, keyword.name);
    } else if (earlier.found == ParameterMatch::Found::kNone) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     signature.name, keyword.name);
    }
    return false;
}

}  // namespace

bool bind_remaining_keywords(const Signature& signature, PyObject* kwnames,
                             PyObject* const* kwvalues, PyObject** bound, Py_ssize_t npositional,
                             Py_ssize_t first, Py_ssize_t nkeywords) noexcept {
    Py_ssize_t nparameters = signature.parameter_count;
    for (Py_ssize_t k = first; k < nkeywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t match = find_identical_parameter(signature, name, npositional);
        if (match == nparameters) {
            Keyword keyword = {name, false, -1};
            if (PyUnicode_CheckExact(name)) {
                Py_hash_t hash = PyObject_Hash(name);
                keyword = {name, hash != -1, hash};
            } else if (!PyUnicode_Check(name)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", signature.name);
                return false;
            }
            ParameterMatch found = find_parameter(keyword, signature, npositional, nparameters);
            if (found.found == ParameterMatch::Found::kNone) {
                return report_unmatched_keyword(signature, keyword, npositional);
            }
            if (found.found == ParameterMatch::Found::kComparisonFailed) {
                return false;
            }
            match = found.index;
        }
        // A name given twice in one call (possible through the vector call).
        if (bound[match]) {
            report_multiple_values(signature, name);
            return false;
        }
        bound[match] = kwvalues[k];
    }
    return true;
}

void report_positional_count(const Signature& signature, Py_ssize_t given) noexcept {
    Py_ssize_t minimum = signature.required;
    Py_ssize_t maximum = signature.parameter_count;
    Py_ssize_t count = maximum;
    std::string_view word = "at most";
    if (given < minimum) {
        count = minimum;
        word = "at least";
    }
    if (minimum == maximum) {
        word = "exactly";
    }
    // "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", written
    // into a buffer here: the host's formatter prints each number through
    // sprintf, which makes a failed binding several times dearer.
    CountMessage text;
    std::string_view name(signature.name, strnlen(signature.name, kNameLimit));
    text.append(name);
    text.append("() takes ");
    text.append(word);
    text.append(" ");
    text.append_number(count);
    text.append(count == 1 ? " positional argument (" : " positional arguments (");
    text.append_number(given);
    text.append(" given)");
    // Every part but the name is ASCII.
    std::string_view message_text = text.view();
    PyObject* message = is_ascii(name)
                            ? ascii_text(message_text.data(), message_text.size())
                            : PyUnicode_DecodeUTF8(message_text.data(),
                                                   static_cast<Py_ssize_t>(message_text.size()), "replace");
    if (!message) {
        return;
    }
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
}

}  // namespace frame
