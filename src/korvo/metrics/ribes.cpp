// The word-order part of RIBES: hypothesis words placed at reference
// positions by unique words or unique contexts, scored by normalised
// Kendall's tau. Lists or tuples of texts (or ints) are interned and placed
// by the core in lib/metrics; any other sentence goes through the host's own
// sequence operations, word by word, with the same results.
#include <nanobind/nanobind.h>

#include <vector>

#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/tokens.hpp"
#include "metrics/ribes.hpp"

namespace nb = nanobind;
namespace host = korvo::host;
namespace metrics = korvo::metrics;
using host::checked;

namespace {

// PyObject_Size reports failure as -1 with the host error set, so a negative length must become an
// exception before it is used as a loop bound.
Py_ssize_t length_of(nb::handle sequence) {
    Py_ssize_t length = PyObject_Size(sequence.ptr());
    if (length < 0)
        throw nb::python_error();
    return length;
}

// Rich comparison may return an object other than a bool, so its truth is taken afterwards, and an
// error in the comparison propagates.
bool equal(nb::handle a, nb::handle b) {
    nb::object result = checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    return host::truth(result);
}

// Starts of `context` in `target`, compared slice by slice.
nb::object occurrences_by_slices(nb::handle context, nb::handle target) {
    nb::object found = checked(PyList_New(0));
    Py_ssize_t starts = length_of(target);
    for (Py_ssize_t left = 0; left < starts; ++left) {
        // Near the end of `target` the slice comes out shorter than `context` and so compares
        // unequal. An empty `context` equals the empty slice at each start from 0 to the length
        // minus one.
        nb::object piece = host::slice_of(target, left, left + length_of(context));
        if (equal(context, piece) && PyList_Append(found.ptr(), nb::int_(left).ptr()) < 0)
            throw nb::python_error();
    }
    return found;
}

nb::object find_context(nb::handle context, nb::handle target) {
    if (host::is_plain_sequence(context.ptr()) && host::is_plain_sequence(target.ptr())) {
        // A list never equals a tuple: no slice of the other kind matches.
        if (Py_TYPE(context.ptr()) != Py_TYPE(target.ptr()))
            return checked(PyList_New(0));
        // One interner serves both sequences, so equal words get equal ids and the search can
        // compare integers. If either sequence is declined, both id vectors are dropped and the
        // slices decide.
        host::TokenIds ids;
        std::vector<std::uint32_t> pattern, text;
        if (ids.add(context.ptr(), pattern) && ids.add(target.ptr(), text)) {
            nb::object found = checked(PyList_New(0));
            for (std::size_t left = 0; left < text.size(); ++left) {
                // The bound has to be tested first: it keeps std::equal from reading past the end
                // of `text`. An empty pattern matches at each start, as in the slice version.
                if (left + pattern.size() <= text.size() &&
                    std::equal(pattern.begin(), pattern.end(), text.begin() + static_cast<std::ptrdiff_t>(left)) &&
                    PyList_Append(found.ptr(), nb::int_(left).ptr()) < 0)
                    throw nb::python_error();
            }
            return found;
        }
    }
    return occurrences_by_slices(context, target);
}

bool is_one(nb::handle value) {
    int result = PyObject_RichCompareBool(value.ptr(), nb::int_(1).ptr(), Py_EQ);
    if (result < 0)
        throw nb::python_error();
    return result != 0;
}

// The placement rules run on the host's own operations: count, index,
// slices and find_context, for sentences of any sequence type.
nb::object host_orders(nb::handle hyp, nb::handle ref) {
    nb::object orders = checked(PyList_New(0));
    auto append = [&](nb::handle value) {
        if (PyList_Append(orders.ptr(), value.ptr()) < 0)
            throw nb::python_error();
    };
    // `i` counts along with the iterator, because the context slices below need the word's index
    // in `hyp`.
    nb::object words = checked(PyObject_GetIter(hyp.ptr()));
    for (Py_ssize_t i = 0;; ++i) {
        PyObject *next = PyIter_Next(words.ptr());
        // A null from PyIter_Next means either the end or an error; only the pending host error
        // tells them apart.
        if (!next) {
            if (PyErr_Occurred())
                throw nb::python_error();
            break;
        }
        nb::object word = nb::steal(next);
        // A word that occurs once on both sides is placed directly. Any other word tries growing
        // contexts, and adds nothing to `orders` if none settles it, so `orders` can be shorter
        // than `hyp`.
        if (is_one(hyp.attr("count")(word)) && is_one(ref.attr("count")(word))) {
            append(ref.attr("index")(word));
            continue;
        }
        Py_ssize_t hyp_length = length_of(hyp);
        // Contexts stay shorter than the whole hypothesis: five words allow lengths 2 to 4, and
        // two words allow none.
        for (Py_ssize_t length = 2; length < hyp_length; ++length) {
            nb::object right = host::slice_of(hyp, i, i + length);
            // With too few words before `i` the left context is empty. That is found at each start
            // of `hyp`, which has at least three words here, so it cannot pass the test for a
            // single occurrence.
            nb::object left = i - length + 1 >= 0 ? host::slice_of(hyp, i - length + 1, i + 1)
                                                  : host::slice_of(hyp, 0, 0);
            nb::object right_in_hyp = find_context(right, hyp), right_in_ref = find_context(right, ref);
            nb::object left_in_hyp = find_context(left, hyp), left_in_ref = find_context(left, ref);
            // The right context begins with the word, so its start in `ref` is the word's
            // position. It is tried before the left one and wins when both are unique.
            if (PyList_GET_SIZE(right_in_hyp.ptr()) == 1 && PyList_GET_SIZE(right_in_ref.ptr()) == 1) {
                append(PyList_GET_ITEM(right_in_ref.ptr(), 0));
                break;
            }
            if (PyList_GET_SIZE(left_in_hyp.ptr()) == 1 && PyList_GET_SIZE(left_in_ref.ptr()) == 1) {
                // The left context ends with the word, so its last index is wanted: a match of
                // length 3 starting at 4 places the word at 4 + 3 - 1 = 6.
                append(nb::int_(PyLong_AsSsize_t(PyList_GET_ITEM(left_in_ref.ptr(), 0)) + length - 1));
                break;
            }
            // Longer contexts contain these shorter ones, so once neither occurs in `ref`, growing
            // them cannot help.
            if (PyList_GET_SIZE(right_in_ref.ptr()) == 0 && PyList_GET_SIZE(left_in_ref.ptr()) == 0)
                break;
        }
    }
    return orders;
}

double tau_of_host_orders(nb::handle orders) {
    Py_ssize_t n = PyList_GET_SIZE(orders.ptr());
    // Fewer than two positions form no pair, and the division below would be by zero, so these
    // sizes get fixed scores.
    if (n == 0)
        return 0.0;
    if (n == 1)
        return 1.0;
    std::uint64_t ascending = 0;
    for (Py_ssize_t a = 0; a < n; ++a) {
        for (Py_ssize_t b = a + 1; b < n; ++b) {
            // The comparison is strict, so two words placed at the same position count as not
            // ascending.
            int less = PyObject_RichCompareBool(PyList_GET_ITEM(orders.ptr(), a), PyList_GET_ITEM(orders.ptr(), b), Py_LT);
            if (less < 0)
                throw nb::python_error();
            ascending += static_cast<std::uint64_t>(less);
        }
    }
    double pairs = static_cast<double>(std::uint64_t(n) * std::uint64_t(n - 1)) / 2.0;
    return static_cast<double>(ascending) / pairs;
}

// For the hypothesis "the cat saw the dog" and the reference "the dog saw the cat", the contexts
// "the cat" and "the dog" place the two "the" at 3 and 0, giving positions 3, 4, 2, 0, 1. Only (3,
// 4) and (0, 1) ascend, so the score is 2 / 10 = 0.2.
nb::object calc_kendalls_tau(nb::handle hyp, nb::handle ref) {
    host::TokenIds ids;
    std::vector<std::uint32_t> hyp_ids, ref_ids;
    if (ids.add(hyp.ptr(), hyp_ids) && ids.add(ref.ptr(), ref_ids)) {
        // A slice of a list never equals a slice of a tuple, so the core is told whether the two
        // types agree.
        bool comparable = Py_TYPE(hyp.ptr()) == Py_TYPE(ref.ptr());
        return nb::float_(metrics::word_order_score(hyp_ids, ref_ids, comparable));
    }
    return nb::float_(tau_of_host_orders(host_orders(hyp, ref)));
}

// The tuple is passed to add_functions as a template argument, so it has to stay a compile-time
// constant.
constexpr std::tuple RIBES_FUNCTIONS{
    host::def<find_context>(
        host::signature("find_context", {"context", "target_words"},
                        "The start positions, ascending, at which `context` occurs in `target_words`.\n\n"
                        ">>> find_context(['a', 'b'], ['a', 'b', 'a', 'b'])\n"
                        "[0, 2]")),
    host::def<calc_kendalls_tau>(
        host::signature("calc_kendalls_tau", {"hyp", "ref"},
                        "Normalised Kendall's tau of the reference positions of the hypothesis words\n"
                        "that align by unique words or unique contexts: the share of ascending pairs.\n\n"
                        ">>> calc_kendalls_tau('the cat saw the dog'.split(), 'the dog saw the cat'.split())\n"
                        "0.2")),
};

}  // namespace

KORVO_MODULE(ribes, m) {
    m.doc() = "The word-order part of RIBES: normalised Kendall's tau of the aligned word positions";
    m.attr("combinations") = nb::module_::import_("itertools").attr("combinations");
    host::add_functions<RIBES_FUNCTIONS>(m);
}
