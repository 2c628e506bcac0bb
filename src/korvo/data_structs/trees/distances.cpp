// calcEditDistance and calcTreeEditDistance: the host objects are read once
// into numbered items and post-order indexes, and lib/trees computes, without
// the interpreter lock when the work is large.
//
// Equality: exact texts and exact integers are numbered by value, so two of
// them compare as numbers; every other item or label compares through the
// host's == (its result's truth, with no identity shortcut, so [nan] differs
// from itself).
#include "helpers.hpp"
#include "module.hpp"

#include "host/functions.hpp"
#include "host/progress_sink.hpp"
#include "host/tokens.hpp"
#include "trees/edit_distance.hpp"
#include "trees/tree_distance.hpp"

#include <limits>
#include <memory>
#include <span>

namespace korvo::trees_module {

namespace {

using host::checked;

// Work (table cells) above which a computation runs without the lock.
constexpr std::uint64_t LOCK_FREE_WORK = std::uint64_t(1) << 16;

// Numbers for items that compare by value (host/tokens.hpp); HOST for the
// others. The items must be held while the numbers are in use.
class ItemNumbers {
public:
    static constexpr std::uint32_t HOST = std::numeric_limits<std::uint32_t>::max();

    std::uint32_t number(nb::handle item) { return ids_.id(item.ptr()).value_or(HOST); }

private:
    host::TokenIds ids_;
};

// ------------------------------------------------------------ edit distance

std::vector<std::uint32_t> code_points(nb::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out[i] = PyUnicode_READ(kind, data, i);
    return out;
}

std::size_t levenshtein(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b) {
    if (std::uint64_t(a.size()) * b.size() < LOCK_FREE_WORK)
        return trees::levenshtein(a, b);
    host::ProgressSink signals;
    nb::gil_scoped_release release;
    return trees::levenshtein(a, b, signals);
}

nb::object item_of(nb::handle seq, Py_ssize_t i) {
    if (PyList_CheckExact(seq.ptr()))
        return nb::borrow(PyList_GET_ITEM(seq.ptr(), i));
    if (PyTuple_CheckExact(seq.ptr()))
        return nb::borrow(PyTuple_GET_ITEM(seq.ptr(), i));
    return checked(PyObject_GetItem(seq.ptr(), nb::int_(i).ptr()));
}

// ------------------------------------------------------- tree edit distance

// The tree of an argument: a text whose stripped form starts with "(" is read
// (stripped) first; an empty or blank text has no first character.
nb::object tree_argument(nb::handle tree) {
    if (!PyUnicode_Check(tree.ptr()))
        return nb::borrow(tree);
    nb::object stripped = tree.attr("strip")();
    if (!PyUnicode_Check(stripped.ptr()))
        return nb::borrow(tree);
    if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0)
        host::raise(PyExc_IndexError, "string index out of range");
    if (PyUnicode_READ_CHAR(stripped.ptr(), 0) != '(')
        return nb::borrow(tree);
    // The reader takes exact texts only.
    if (!PyUnicode_CheckExact(tree.ptr()))
        host::raise_expected("unicode", tree);
    return parse_s_expression(stripped, 0)[0];
}

// Unpacks `value` into exactly two items, with the host's messages.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        host::raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    }
    nb::object it = nb::steal(iterator);
    nb::object items[2];
    for (int k = 0; k < 2; ++k) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred())
                throw nb::python_error();
            host::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
        }
        items[k] = nb::steal(item);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        host::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return {std::move(items[0]), std::move(items[1])};
}

// What a replaced indexTree returned, checked before it is used: two lists of
// one length, left ranges integers that nest as those of post-order trees do.
IndexedTree checked_index(nb::handle result) {
    auto [labels, lefts] = unpack_pair(result);
    for (nb::handle list : {nb::handle(labels), nb::handle(lefts)}) {
        if (list.is_none())
            raise_no_len(list);
        if (!PyList_CheckExact(list.ptr()))
            host::raise_expected("list", list);
    }
    // Copies, so that host code run by __index__ cannot change what is read.
    nb::tuple label_items = nb::steal<nb::tuple>(checked(PySequence_Tuple(labels.ptr())).release());
    nb::tuple left_items = nb::steal<nb::tuple>(checked(PySequence_Tuple(lefts.ptr())).release());
    const std::size_t n = label_items.size();
    if (left_items.size() != n)
        host::raise(PyExc_ValueError, "indexTree gave %zu labels but %zu left ranges", n, left_items.size());
    IndexedTree indexed;
    indexed.left.resize(n);
    indexed.labels.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        nb::object number = checked(PyNumber_Index(PyTuple_GET_ITEM(left_items.ptr(), k)));
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow || value < 0 || static_cast<unsigned long long>(value) > k)
            host::raise(PyExc_ValueError, "indexTree gave left range %S at index %zu", number.ptr(), k);
        indexed.left[k] = static_cast<std::uint32_t>(value);
        indexed.labels[k] = nb::borrow(PyTuple_GET_ITEM(label_items.ptr(), k));
    }
    if (!trees::is_post_order_forest(indexed.left))
        host::raise(PyExc_ValueError, "indexTree gave left ranges of no post-order tree");
    return indexed;
}

IndexedTree indexed_tree(nb::handle tree) {
    nb::object indexer = global("indexTree");
    if (indexer.ptr() == refs.index_tree.ptr())
        return index_nested_lists(tree);
    return checked_index(indexer(tree));
}

// Label equality of two indexed trees: by number where both labels have one,
// else the host's ==, asked once for every such pair before the computation.
class LabelEquality {
public:
    LabelEquality(const IndexedTree &t1, const IndexedTree &t2) : n2_(t2.labels.size()) {
        ItemNumbers numbering;
        bool any_host = false;
        for (auto [tree, numbers] : {std::pair{&t1, &numbers1_}, std::pair{&t2, &numbers2_}}) {
            numbers->reserve(tree->labels.size());
            for (const nb::object &label : tree->labels) {
                numbers->push_back(numbering.number(label));
                any_host |= numbers->back() == ItemNumbers::HOST;
            }
        }
        if (!any_host)
            return;
        host_.assign(numbers1_.size() * n2_, false);
        for (std::size_t i = 0; i < numbers1_.size(); ++i) {
            for (std::size_t j = 0; j < n2_; ++j)
                if (numbers1_[i] == ItemNumbers::HOST || numbers2_[j] == ItemNumbers::HOST)
                    host_[i * n2_ + j] = host::equals(t1.labels[i], t2.labels[j]);
            host::check_signals();
        }
    }

    bool operator()(std::uint32_t i, std::uint32_t j) const {
        const std::uint32_t a = numbers1_[i], b = numbers2_[j];
        if (a != ItemNumbers::HOST && b != ItemNumbers::HOST)
            return a == b;
        return host_[i * n2_ + j];
    }

private:
    std::size_t n2_;
    std::vector<std::uint32_t> numbers1_, numbers2_;
    std::vector<bool> host_;
};

// What one call of calcTreeEditDistance computes on.
struct DistanceCall {
    IndexedTree tree1, tree2;
    std::unique_ptr<LabelEquality> same;

    // The distance between forests given by left arrays whose node 0 is node
    // `offset1` (`offset2`) of the call's trees.
    std::size_t distance(std::span<const std::uint32_t> left1, std::span<const std::uint32_t> left2,
                         std::uint32_t offset1, std::uint32_t offset2) const {
        auto equal = [&](std::uint32_t i, std::uint32_t j) { return (*same)(i + offset1, j + offset2); };
        if (std::uint64_t(left1.size()) * left2.size() < LOCK_FREE_WORK)
            return trees::tree_edit_distance(left1, left2, equal);
        try {
            host::ProgressSink signals;
            nb::gil_scoped_release release;
            return trees::tree_edit_distance(left1, left2, equal, signals);
        } catch (const trees::TableTooLarge &error) {
            host::raise(PyExc_MemoryError, "%s", error.what());
        }
    }
};

// A range of post-order indexes that is a run of whole subtrees, numbered
// from 0.
std::vector<std::uint32_t> sub_forest(const std::vector<std::uint32_t> &left, long first, long last) {
    if (first < 0 || last >= static_cast<long>(left.size()))
        host::raise(PyExc_IndexError, "list index out of range");
    std::vector<std::uint32_t> sub;
    for (long k = first; k <= last; ++k) {
        if (left[k] < first)
            host::raise(PyExc_ValueError, "range %ld..%ld is not a run of whole subtrees", first, last);
        sub.push_back(static_cast<std::uint32_t>(left[k] - first));
    }
    return sub;
}

// calcInnerDistance(left1, right1, left2, right2) of one call: the distance
// between two forest ranges of its trees.
nb::object inner_function(std::shared_ptr<const DistanceCall> call) {
    auto inner = [call](long left1, long right1, long left2, long right2) -> long {
        if (right1 < left1)
            return std::max(right2 - left2 + 1, 0L);
        if (right2 < left2)
            return std::max(right1 - left1 + 1, 0L);
        std::vector<std::uint32_t> sub1 = sub_forest(call->tree1.left, left1, right1);
        std::vector<std::uint32_t> sub2 = sub_forest(call->tree2.left, left2, right2);
        return static_cast<long>(call->distance(sub1, sub2, static_cast<std::uint32_t>(left1),
                                                static_cast<std::uint32_t>(left2)));
    };
    return nb::cpp_function(inner, nb::name("calcInnerDistance"), nb::arg("left1"), nb::arg("right1"),
                            nb::arg("left2"), nb::arg("right2"),
                            "The edit distance between two forest ranges of post-order indexes.");
}

std::size_t calc_tree_edit_distance(nb::handle tree1, nb::handle tree2) {
    nb::object first = tree_argument(tree1);
    nb::object second = tree_argument(tree2);
    auto call = std::make_shared<DistanceCall>();
    call->tree1 = indexed_tree(first);
    call->tree2 = indexed_tree(second);
    call->same = std::make_unique<LabelEquality>(call->tree1, call->tree2);

    // The call's inner function, through the build shim's declarators (the
    // shim looked up afresh).
    nb::object shim = global("buildshim");
    nb::handle int_type((PyObject *)&PyLong_Type);
    nb::object inner = shim.attr("returns")(int_type)(inner_function(call));
    inner = shim.attr("locals")(nb::arg("v1") = int_type, nb::arg("v2") = int_type, nb::arg("v3") = int_type,
                                nb::arg("v") = int_type)(inner);
    inner = shim.attr("locals")(nb::arg("left2") = int_type, nb::arg("right2") = int_type)(inner);
    shim.attr("locals")(nb::arg("left1") = int_type, nb::arg("right1") = int_type)(inner);

    return call->distance(call->tree1.left, call->tree2.left, 0, 0);
}

constexpr auto EDIT_DISTANCE = host::signature(
    "calcEditDistance", {"seq1", "seq2"},
    "The Levenshtein distance of two sequences (texts, lists, tuples, anything with a length and integer "
    "indexing): deletions, insertions and replacements cost 1, items compare by ==.\n\n"
    ">>> calcEditDistance('flaw', 'lawn')\n2");
constexpr auto TREE_EDIT_DISTANCE = host::signature(
    "calcTreeEditDistance", {"tree1", "tree2"},
    "The edit distance of two ordered labelled trees, nested lists or S-expression texts: deleting, inserting "
    "and relabelling a node cost 1. Any other argument (a word, a number, a tuple, a TreeNode) is a one-node tree "
    "labelled by itself, and labels compare by ==: two TreeNode objects are equal only when they are one object, "
    "so two TreeNode trees alike node for node are 1 apart. Compare their toStr() texts instead "
    "when no label holds a blank or a parenthesis.\n\n"
    ">>> calcTreeEditDistance('(a b c)', '(a c)')\n1");

}  // namespace

nb::object calc_edit_distance(nb::handle seq1, nb::handle seq2) {
    if (PyUnicode_CheckExact(seq1.ptr()) && PyUnicode_CheckExact(seq2.ptr()))
        return nb::int_(levenshtein(code_points(seq1), code_points(seq2)));
    const Py_ssize_t m = host::length(seq1), n = host::length(seq2);
    if (m == 0 || n == 0)
        return nb::int_(m + n);
    // Each item read once, in the order the rows of the table first ask for
    // them.
    std::vector<nb::object> items1(m), items2(n);
    items1[0] = item_of(seq1, 0);
    for (Py_ssize_t j = 0; j < n; ++j)
        items2[j] = item_of(seq2, j);
    for (Py_ssize_t i = 1; i < m; ++i)
        items1[i] = item_of(seq1, i);
    ItemNumbers numbering;
    std::vector<std::uint32_t> numbers1(m), numbers2(n);
    bool by_value = true;
    for (Py_ssize_t i = 0; i < m; ++i)
        by_value &= (numbers1[i] = numbering.number(items1[i])) != ItemNumbers::HOST;
    for (Py_ssize_t j = 0; j < n; ++j)
        by_value &= (numbers2[j] = numbering.number(items2[j])) != ItemNumbers::HOST;
    if (by_value)
        return nb::int_(levenshtein(numbers1, numbers2));
    // Some items compare through the host: row by row, each row's pairs in
    // order, as the table is filled.
    std::size_t distance = trees::levenshtein_by_rows(m, n, [&](std::size_t i, std::uint64_t *bits) {
        for (Py_ssize_t j = 0; j < n; ++j) {
            bool same = numbers1[i] != ItemNumbers::HOST && numbers2[j] != ItemNumbers::HOST
                            ? numbers1[i] == numbers2[j]
                            : host::equals(items1[i], items2[j]);
            if (same)
                bits[j / 64] |= std::uint64_t(1) << (j % 64);
        }
        if (i % 256 == 255)
            host::check_signals();
    });
    return nb::int_(distance);
}

void register_distance_functions(nb::module_ &m, nb::handle shim) {
    host::add_function<EDIT_DISTANCE, calc_edit_distance>(m);
    nb::handle int_type((PyObject *)&PyLong_Type);
    nb::handle list_type((PyObject *)&PyList_Type);
    nb::handle dict_type((PyObject *)&PyDict_Type);
    nb::handle object_type((PyObject *)&PyBaseObject_Type);
    m.attr("calcTreeEditDistance") =
        through_locals(shim, host::function_object<TREE_EDIT_DISTANCE, calc_tree_edit_distance>(m),
                       {{"numNodes2", int_type},
                        {"numNodes1", int_type},
                        {"indexToLeftRange2", list_type},
                        {"indexToLabel2", list_type},
                        {"indexToLeftRange1", list_type},
                        {"indexToLabel1", list_type},
                        {"memo", dict_type},
                        {"tree2", object_type},
                        {"tree1", object_type}});
}

}  // namespace korvo::trees_module
