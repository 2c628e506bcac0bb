// Nested-list trees: the S-expression reader that makes them, post-order
// indexing and counting. A node with children is a list [label, child, ...];
// anything else is a leaf labelled by itself.
#include "helpers.hpp"
#include "module.hpp"

#include "host/functions.hpp"
#include "trees/sexpr.hpp"

#include <span>
#include <unordered_set>

namespace korvo::trees_module {

namespace {

using host::checked;

// ------------------------------------------------------------------- reader

nb::object slice_text(nb::handle text, std::int64_t begin, std::int64_t end) {
    const std::int64_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (begin >= 0)
        return checked(PyUnicode_Substring(text.ptr(), begin, end));
    // Positions below 0 count from the end, and reading may go on past 0.
    if (end <= 0)
        return checked(PyUnicode_Substring(text.ptr(), begin + n, end + n));
    // The slice wraps round the end: with n = 5, begin = -2 and end = 3, the tail is characters 3
    // and 4 and the head characters 0 to 2.
    nb::object tail = checked(PyUnicode_Substring(text.ptr(), begin + n, n));
    nb::object head = checked(PyUnicode_Substring(text.ptr(), 0, end));
    return checked(PyUnicode_Concat(tail.ptr(), head.ptr()));
}

// The span looks straight into the text's own storage, so Char must have the width that
// PyUnicode_KIND reports, and the caller must hold the text until the read returns.
template <class Char>
trees::SExprRead read_text(nb::handle text, std::int64_t start) {
    auto data = static_cast<const Char *>(PyUnicode_DATA(text.ptr()));
    return trees::read_sexpr<Char>(std::span<const Char>(data, PyUnicode_GET_LENGTH(text.ptr())), start);
}

trees::SExprRead read(nb::handle text, std::int64_t start) {
    try {
        switch (PyUnicode_KIND(text.ptr())) {
        case PyUnicode_1BYTE_KIND:
            return read_text<std::uint8_t>(text, start);
        case PyUnicode_2BYTE_KIND:
            return read_text<std::uint16_t>(text, start);
        default:
            return read_text<std::uint32_t>(text, start);
        }
    } catch (const trees::PositionOutOfRange &error) {
        host::raise(PyExc_IndexError, "%s", error.what());
    }
}

nb::object parse_call(nb::handle expr, nb::handle i) {
    host::require_exact(expr, &PyUnicode_Type, "expr");
    return parse_s_expression(expr, host::as_int(i));
}

// ----------------------------------------------------------------- indexing

// Walks a nested-list tree in pre-order with a stack of its own, calling
// visit(label, children) for each node (children: the list's length less one,
// 0 for a leaf) and empty(depth) for each empty list. No host code runs
// during the walk, so the lists cannot change under it; a list met again
// below itself is a cycle.
template <class Visit, class Empty>
void walk_lists(nb::handle tree, Visit &&visit, Empty &&empty) {
    // The frame borrows its list, which the tree being walked keeps alive; next starts at 1
    // because item 0 is the label.
    struct ListFrame {
        PyObject *list;
        Py_ssize_t next;
    };
    std::vector<ListFrame> stack;
    // Holds just the lists now open on the stack, so a list that appears twice side by side is
    // walked twice and only one met inside itself is refused.
    std::unordered_set<PyObject *> path;
    auto enter = [&](PyObject *node) {
        if (!PyList_Check(node)) {
            visit(node, 0);
            return;
        }
        Py_ssize_t size = PyList_GET_SIZE(node);
        if (size == 0) {
            // The stack size is the number of lists open around the empty one, so 0 means the root
            // itself is empty.
            empty(stack.size());
            return;
        }
        if (!path.insert(node).second)
            raise_cycle();
        // Item 0 is passed on as it is, even when it is a list, and is not walked as a node.
        visit(PyList_GET_ITEM(node, 0), static_cast<std::uint32_t>(size - 1));
        stack.push_back({node, 1});
    };
    enter(tree.ptr());
    while (!stack.empty()) {
        ListFrame &top = stack.back();
        if (top.next >= PyList_GET_SIZE(top.list)) {
            path.erase(top.list);
            stack.pop_back();
            continue;
        }
        // next moves on before enter runs, since enter may push a frame and reallocate the stack,
        // which leaves top dangling.
        enter(PyList_GET_ITEM(top.list, top.next++));
    }
}

nb::object index_tree(nb::handle tree) {
    IndexedTree indexed = index_nested_lists(tree);
    const auto n = static_cast<Py_ssize_t>(indexed.labels.size());
    nb::object labels = checked(PyList_New(n));
    nb::object lefts = checked(PyList_New(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        // PyList_SET_ITEM takes over the reference it is given, so each one is released to it. If
        // making a number fails, freeing the lists copes with slots that are still null.
        PyList_SET_ITEM(labels.ptr(), k, indexed.labels[k].release().ptr());
        PyList_SET_ITEM(lefts.ptr(), k, checked(PyLong_FromUnsignedLong(indexed.left[k])).release().ptr());
    }
    return nb::make_tuple(labels, lefts);
}

// An empty list counts as one node at any depth, where index_nested_lists refuses it below the
// root: ['S', [], 'a'] gives 3.
std::size_t count(nb::handle tree) {
    std::size_t nodes = 0;
    walk_lists(
        tree, [&](PyObject *, std::uint32_t) { ++nodes; }, [&](std::size_t) { ++nodes; });
    return nodes;
}

// Each call makes its inner counting function and passes it through the build
// shim's declarators, the shim looked up afresh.
std::size_t count_elements(nb::handle tree) {
    nb::object shim = global("buildshim");
    nb::handle int_type((PyObject *)&PyLong_Type);
    nb::object inner = nb::cpp_function(&count, nb::name("innerCount"), nb::arg("node"),
                                        "The number of nodes of a nested-list tree.");
    inner = shim.attr("returns")(int_type)(inner);
    through_locals(shim, inner, {{"numElems", int_type}, {"node", nb::handle((PyObject *)&PyBaseObject_Type)}});
    // The shim has run by now, so an error it raises ends the call before anything is counted.
    return count(tree);
}

constexpr auto PARSE = host::signature(
    "parseSExpression", {"expr", {"i", "0"}},
    "Reads one item of S-expression text from position `i`: (value, next), the value a text or a nested "
    "list, next the position where reading stopped.\n\n"
    ">>> parseSExpression('(S (NP a) (VP b))')\n(['S', ['NP', 'a'], ['VP', 'b']], 17)");
constexpr auto INDEX_TREE = host::signature(
    "indexTree", {"tree"},
    "The labels of a nested-list tree in post order, and for each node the index of the leftmost leaf of its "
    "subtree.\n\n"
    ">>> indexTree(['S', ['NP', 'a'], ['VP', 'b']])\n(['a', 'NP', 'b', 'VP', 'S'], [0, 0, 2, 2, 0])");
constexpr auto COUNT_ELEMENTS = host::signature("countElements", {"tree"},
                                                "The number of nodes and leaves of a nested-list tree.");

}  // namespace

nb::object parse_s_expression(nb::handle expr, int start) {
    if (expr.is_none())
        raise_no_len(expr);
    if (!PyUnicode_CheckExact(expr.ptr()))
        host::raise_expected("unicode", expr);
    trees::SExprRead result = read(expr, start);
    std::vector<nb::object> made(result.items.size());
    // A parent must stand before its children in items, because made[item.parent] is used as soon
    // as a child is made. A group starts as an empty list and fills up later; its own parent sees
    // this, as it holds the same object.
    for (std::size_t k = 0; k < result.items.size(); ++k) {
        const trees::SExprItem &item = result.items[k];
        made[k] = item.group ? nb::list() : slice_text(expr, item.begin, item.end);
        if (item.parent >= 0)
            nb::borrow<nb::list>(made[item.parent]).append(made[k]);
    }
    return nb::make_tuple(made[0], checked(PyLong_FromLongLong(result.next)));
}

IndexedTree index_nested_lists(nb::handle tree) {
    std::vector<nb::object> labels;
    std::vector<std::uint32_t> arity;
    walk_lists(
        tree,
        [&](PyObject *label, std::uint32_t children) {
            // Takes a reference of its own, so the index stays valid after the tree's lists are
            // gone.
            labels.push_back(nb::borrow(label));
            arity.push_back(children);
        },
        [&](std::size_t depth) {
            if (depth > 0)
                host::raise(PyExc_ValueError, "tree holds an empty list below its root");
        });
    // order.pre gives, for each post-order position, the node's pre-order index. For ['S', ['NP',
    // 'a'], ['VP', 'b']] the walk gathers S, NP, a, VP, b with arity 2, 1, 0, 1, 0; pre is then 2,
    // 1, 4, 3, 0 and the labels come out as a, NP, b, VP, S.
    trees::PostOrder order = trees::post_order_from_arity(arity);
    IndexedTree indexed;
    indexed.left = std::move(order.left);
    indexed.labels.reserve(order.pre.size());
    for (std::uint32_t pre : order.pre)
        indexed.labels.push_back(std::move(labels[pre]));
    return indexed;
}

void register_parse_function(nb::module_ &m) { host::add_function<PARSE, parse_call>(m); }

void register_index_functions(nb::module_ &m, nb::handle shim) {
    nb::handle list_type((PyObject *)&PyList_Type);
    nb::object index_tree_function = host::function_object<INDEX_TREE, index_tree>(m);
    // Kept as it was before the shim, because indexed_tree compares it by identity with the global
    // indexTree. While the global is this same object, distances use index_nested_lists directly;
    // any other object is called and its result checked.
    refs.index_tree = index_tree_function;
    m.attr("indexTree") = through_locals(shim, index_tree_function,
                                         {{"indexToLeftRange", list_type}, {"indexToLabel", list_type}});
    // Registered without the shim, since count_elements applies the declarators itself at each
    // call.
    host::add_function<COUNT_ELEMENTS, count_elements>(m);
}

}  // namespace korvo::trees_module
