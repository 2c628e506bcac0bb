// Sentence-level BLEU of a hypothesis against one reference. Sentences that
// are lists or tuples of texts (or ints) are interned and scored by the core
// in lib/metrics; any other sentence is counted through the host's own
// n-gram counters, with the same results.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <new>
#include <vector>

#include "host/args.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/tokens.hpp"
#include "metrics/bleu.hpp"

namespace nb = nanobind;
namespace host = korvo::host;
namespace metrics = korvo::metrics;
using host::checked;

namespace {

// collections.defaultdict, bound when the module loads.
host::ModuleRef defaultdict_type;

// An n or an order: an integer, or something with __index__ (the host's
// message for a float). Values past the C range are clamped, which leaves
// every result unchanged: no sentence is that long.
Py_ssize_t index_value(nb::handle value) {
    nb::object index = checked(PyNumber_Index(value.ptr()));
    return PyNumber_AsSsize_t(index.ptr(), nullptr);
}

Py_ssize_t length_of(nb::handle sentence) {
    Py_ssize_t length = PyObject_Size(sentence.ptr());
    if (length < 0)
        throw nb::python_error();
    return length;
}

// words[left:left + n] as a tuple; direct for a list or tuple of plain
// tokens, whose hashing and comparing run no host code that could change it.
nb::object ngram_at(nb::handle words, Py_ssize_t left, Py_ssize_t n, bool direct) {
    if (direct) {
        PyObject **items = PySequence_Fast_ITEMS(words.ptr());
        PyObject *gram = PyTuple_New(n);
        if (!gram)
            throw nb::python_error();
        for (Py_ssize_t k = 0; k < n; ++k) {
            Py_INCREF(items[left + k]);
            PyTuple_SET_ITEM(gram, k, items[left + k]);
        }
        return nb::steal(gram);
    }
    nb::object slice = host::slice_of(words, left, left + n);
    return checked(PySequence_Tuple(slice.ptr()));
}

bool plain_tokens(nb::handle sentence) {
    if (!host::is_plain_sequence(sentence.ptr()))
        return false;
    Py_ssize_t length = PySequence_Fast_GET_SIZE(sentence.ptr());
    PyObject **items = PySequence_Fast_ITEMS(sentence.ptr());
    for (Py_ssize_t i = 0; i < length; ++i)
        if (!PyUnicode_CheckExact(items[i]) && !PyLong_CheckExact(items[i]))
            return false;
    return true;
}

nb::object get_ngram_count(nb::handle words, nb::handle n_arg) {
    nb::object counter =
        checked(PyObject_CallOneArg(defaultdict_type.ptr(), reinterpret_cast<PyObject *>(&PyLong_Type)));
    Py_ssize_t length = length_of(words);
    Py_ssize_t n = index_value(n_arg);
    if (n > length)
        return counter;
    // Starts 0 .. length - n; a very negative n would count forever.
    if (n < -(PY_SSIZE_T_MAX / 2))
        throw std::bad_alloc();
    Py_ssize_t starts = length - n + 1;
    bool direct = n >= 1 && plain_tokens(words);
    for (Py_ssize_t left = 0; left < starts; ++left) {
        nb::object gram = ngram_at(words, left, n, direct);
        PyObject *count = PyDict_GetItemWithError(counter.ptr(), gram.ptr());
        if (!count && PyErr_Occurred())
            throw nb::python_error();
        nb::object next = count ? checked(PyNumber_Add(count, nb::int_(1).ptr())) : nb::int_(1);
        if (PyDict_SetItem(counter.ptr(), gram.ptr(), next.ptr()) < 0)
            throw nb::python_error();
    }
    return counter;
}

// Interned tokens of a reference and a hypothesis that are both lists or
// tuples of plain tokens.
struct Interned {
    std::vector<std::uint32_t> ref, hyp;
    bool ok = false;
    Interned(nb::handle ref_words, nb::handle hyp_words) {
        host::TokenIds ids;
        ok = ids.add(ref_words.ptr(), ref) && ids.add(hyp_words.ptr(), hyp);
    }
};

// Clipped matches counted through the host's counters: the reference's
// first, then the hypothesis's, reading the reference counter as a
// defaultdict (absent n-grams read 0).
metrics::NgramMatch counted_matches(nb::handle ref, nb::handle hyp, nb::handle n) {
    nb::object ref_counts = get_ngram_count(ref, n);
    nb::object hyp_counts = get_ngram_count(hyp, n);
    metrics::NgramMatch match;
    Py_ssize_t pos = 0;
    PyObject *gram, *count;
    while (PyDict_Next(hyp_counts.ptr(), &pos, &gram, &count)) {
        nb::object held_gram = nb::borrow(gram), held_count = nb::borrow(count);
        long long in_hyp = PyLong_AsLongLong(count);
        nb::object in_ref_obj = checked(PyObject_GetItem(ref_counts.ptr(), gram));
        long long in_ref = PyLong_AsLongLong(in_ref_obj.ptr());
        if (PyErr_Occurred())
            throw nb::python_error();
        match.total += static_cast<std::uint64_t>(in_hyp);
        match.correct += static_cast<std::uint64_t>(in_hyp < in_ref ? in_hyp : in_ref);
    }
    return match;
}

// The precision of order n once its matches are known: smoothing is asked
// (through the truth of `smooth`) only when there are n-grams at all.
double precision_of(const metrics::NgramMatch &match, Py_ssize_t n, nb::handle smooth) {
    if (match.total == 0)
        return 0.0;
    bool smoothed = host::truth(smooth) && n >= 2;
    return metrics::ngram_precision(match, smoothed);
}

nb::object calc_ngram_precision(nb::handle ref, nb::handle hyp, nb::handle n_arg, nb::handle smooth) {
    Py_ssize_t n = index_value(n_arg);
    if (n >= 1) {
        Interned words(ref, hyp);
        if (words.ok) {
            auto matches = metrics::clipped_matches(words.ref, words.hyp, static_cast<std::size_t>(n));
            metrics::NgramMatch match = matches.size() == static_cast<std::size_t>(n) ? matches.back()
                                                                                       : metrics::NgramMatch{};
            return nb::float_(precision_of(match, n, smooth));
        }
    }
    return nb::float_(precision_of(counted_matches(ref, hyp, n_arg), n, smooth));
}

double penalty_of(nb::handle ref, nb::handle hyp) {
    Py_ssize_t hyp_length = length_of(hyp);
    Py_ssize_t ref_length = length_of(ref);
    try {
        return metrics::brevity_penalty(static_cast<std::size_t>(ref_length), static_cast<std::size_t>(hyp_length));
    } catch (const metrics::EmptyHypothesis &e) {
        host::raise(PyExc_ZeroDivisionError, "%s", e.what());
    }
}

nb::object calc_breavity_penalty(nb::handle ref, nb::handle hyp) { return nb::float_(penalty_of(ref, hyp)); }

nb::object eval_bleu(nb::handle ref, nb::handle hyp, nb::handle order_arg, nb::handle smooth) {
    Py_ssize_t order = index_value(order_arg);
    std::vector<double> precisions;
    Interned words(ref, hyp);
    if (words.ok) {
        auto matches = metrics::clipped_matches(words.ref, words.hyp, order > 0 ? static_cast<std::size_t>(order) : 0);
        for (std::size_t i = 0; i < matches.size(); ++i)
            precisions.push_back(precision_of(matches[i], static_cast<Py_ssize_t>(i + 1), smooth));
    } else {
        // Orders past both lengths have no n-gram on either side: 0.0.
        Py_ssize_t longest = std::max(length_of(ref), length_of(hyp));
        for (Py_ssize_t n = 1; n <= order && n <= longest; ++n)
            precisions.push_back(precision_of(counted_matches(ref, hyp, nb::int_(n)), n, smooth));
    }
    double penalty = penalty_of(ref, hyp);
    if (order < 1)
        host::raise(PyExc_TypeError, "reduce() of empty iterable with no initial value");
    return nb::float_(metrics::bleu_score(precisions, static_cast<std::size_t>(order), penalty));
}

constexpr std::tuple BLEU_FUNCTIONS{
    host::def<get_ngram_count>(
        host::signature("get_ngram_count", {"words", "n"},
                        "Counts the n-grams of length `n` of `words` in a defaultdict(int) keyed by\n"
                        "tuples of tokens.\n\n"
                        ">>> dict(get_ngram_count(['a', 'b', 'a', 'b'], 2))\n"
                        "{('a', 'b'): 2, ('b', 'a'): 1}")),
    host::def<calc_ngram_precision>(
        host::signature("calc_ngram_precision", {"ref", "hyp", "n", {"smooth", "False"}},
                        "Clipped precision of the n-grams of length `n` of `hyp` against `ref`;\n"
                        "0.0 when `hyp` has none. With `smooth`, orders 2 and above are add-one\n"
                        "smoothed.")),
    host::def<calc_breavity_penalty>(
        host::signature("calc_breavity_penalty", {"ref", "hyp"},
                        "1.0 when `hyp` is at least as long as `ref`, else exp(1 - len(ref) / len(hyp)).\n"
                        "An empty hypothesis against a non-empty reference raises ZeroDivisionError.")),
    host::def<eval_bleu>(host::signature("eval_bleu", {"ref", "hyp", {"order", "4"}, {"smooth", "False"}},
                                         "Sentence BLEU of `hyp` against `ref`: the geometric mean of the clipped\n"
                                         "n-gram precisions for n = 1 .. `order` times the brevity penalty.\n\n"
                                         ">>> eval_bleu('a b c d'.split(), 'a b'.split(), order=2)\n"
                                         "0.36787944117144233")),
};

}  // namespace

KORVO_MODULE(bleu, m) {
    m.doc() = "Sentence-level BLEU of a hypothesis against one reference";
    nb::object collections = nb::module_::import_("collections");
    nb::object defaultdict = collections.attr("defaultdict");
    m.attr("defaultdict") = defaultdict;
    defaultdict_type = defaultdict;
    m.attr("math") = nb::module_::import_("math");
    m.attr("reduce") = nb::module_::import_("korvo.common.compat").attr("reduce");
    nb::object logging = nb::module_::import_("korvo.common.logging");
    m.attr("logging") = logging;
    m.attr("dprint") = logging.attr("debug_print");
    host::add_functions<BLEU_FUNCTIONS>(m);
}
