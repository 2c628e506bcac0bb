// korvo-dealout's division record: checked and completed before a run.
#include <cmath>

#include "dealout/module.hpp"

namespace korvo::dealout {

using host::checked;
using host::truth;

// Works on `conf.data` in place and stops at the first problem. After a refusal the record keeps
// the changes made so far, such as sizes already converted to floats.
bool check_config(nb::handle conf) {
    nb::object data = conf.attr("data");
    Py_ssize_t inputs = length_of(data.attr("input"));
    Py_ssize_t tags = length_of(data.attr("tags"));
    // No copy is made: `inpaths` and `input` name the same value, so the lengths compared below
    // hold for both.
    data.attr("inpaths") = data.attr("input");
    data.attr("seed") = data.attr("random_seed");
    data.attr("split_sizes") = data.attr("split_sizes");

    nb::object prefixes = data.attr("prefixes"), suffixes = data.attr("suffixes");
    // Past this test at most one side is empty, so the loop below fills in at most one of them.
    if (!truth(prefixes) && !truth(suffixes)) {
        refuse(nb::str("at least one of prefixes or suffixes should be given"));
        return false;
    }
    struct Side {
        const char *entry;
        const char *message;
    };
    for (Side side : {Side{"prefixes", "Number of prefixes should be same with input files (expected %d, but given %d)"},
                      Side{"suffixes", "Number of suffixes should be same with input files (expected %d, but given %d)"}}) {
        nb::object given = data.attr(side.entry);
        // With three inputs and no suffixes, the suffixes become three empty texts, so that each
        // input has an entry at its own position on both sides.
        if (!truth(given)) {
            nb::list empty;
            for (Py_ssize_t i = 0; i < inputs; ++i)
                empty.append(nb::str(""));
            data.attr(side.entry) = empty;
        } else if (length_of(given) != inputs) {
            refuse(percent(side.message, inputs, length_of(given)));
            return false;
        }
    }

    nb::object sizes = data.attr("split_sizes");
    if (length_of(sizes) != tags) {
        refuse(percent("Number of split sizes should be same with tags (expected %d, but given %d)", tags,
                       length_of(sizes)));
        return false;
    }
    nb::str share("*");
    for (Py_ssize_t i = 0; i < length_of(sizes); ++i) {
        // A "*" is left as text; any other entry is replaced in the list itself, so ["100", "*"]
        // becomes [100.0, "*"].
        nb::object size = checked(PySequence_GetItem(sizes.ptr(), i));
        if (size.equal(share))
            continue;
        PyObject *converted = PyNumber_Float(size.ptr());
        // PySequence_SetItem takes a reference of its own, so `converted` is still owned here: it
        // is released on failure and handed to `value` on success.
        if (!converted || PySequence_SetItem(sizes.ptr(), i, converted) < 0) {
            Py_XDECREF(converted);
            // Only ordinary exceptions count as a bad size. Others, such as KeyboardInterrupt, are
            // thrown on.
            if (!PyErr_ExceptionMatches(PyExc_Exception))
                throw nb::python_error();
            // The error must be cleared before the message is built, as that calls into the host
            // again.
            PyErr_Clear();
            refuse(percent("string '%s' cannnot be converted to number (given invalid split sizes: %s)", size, sizes));
            return false;
        }
        nb::object value = nb::steal(converted);
        double number = PyFloat_AS_DOUBLE(value.ptr());
        if (number <= 0) {
            refuse(percent("split size should be positive, but given negative: %s (given invalid split sizes: %s)",
                           value, sizes));
            return false;
        }
        // Catches what the comparison above lets through: "inf" is positive, and "nan" compares
        // false with everything. "-inf" has already been refused there.
        if (!std::isfinite(number)) {
            refuse(percent("split size should be finite, but given: %s (given invalid split sizes: %s)", value,
                           sizes));
            return false;
        }
    }
    nb::handle(refs.logger).attr("debug")(conf);
    return true;
}

}  // namespace korvo::dealout
