// korvo.data_structs.trees: labelled trees.
//
// Two independent halves. TreeNode is a native type with two typed fields (a
// children list and a text label) that prints itself as an S-expression; its
// checkValid and toStr are overridable operations, reached through host
// subclasses' replacements when the module calls them itself. The module
// functions work on nested-list trees ([label, child, ...], anything else a
// leaf): the S-expression reader, post-order indexing, element counting, and
// the sequence and tree edit distances, all computed by lib/trees.
//
// Nothing here recurses over the depth of its input: tree walks keep their own
// stacks and refuse a tree that holds itself with ValueError.
#include <nanobind/nanobind.h>

#include "capi/trees.hpp"
#include "host/args.hpp"
#include "host/capi.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/methods.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/overrides.hpp"
#include "host/pickling.hpp"
#include "trees/edit_distance.hpp"
#include "trees/post_order.hpp"
#include "trees/sexpr.hpp"
#include "trees/tree_distance.hpp"

#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nb = nanobind;
namespace host = korvo::host;
namespace trees = korvo::trees;
namespace capi = korvo::capi::trees;
using host::call_with;
using host::checked;
using host::truth;

namespace {

constexpr long NODE_CHECKSUM = 0xccf372e;
constexpr char NODE_FIELDS[] = "children, label";
constexpr char NODE_TYPE_NAME[] = "korvo.data_structs.trees.TreeNode";
constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

// What the module holds once loaded; it lives as long as the interpreter.
struct Loaded {
    PyTypeObject *node_type = nullptr;
    PyObject *globals = nullptr;
    PyObject *index_tree = nullptr;  // the module's own indexTree
    PyObject *open = nullptr;        // "("
    PyObject *close = nullptr;       // ")"
    PyObject *blank = nullptr;       // " "
    PyObject *empty = nullptr;       // ""
};
Loaded L;

[[noreturn]] void raise_cycle() { host::raise(PyExc_ValueError, "tree holds a cycle"); }

[[noreturn]] void raise_no_len(nb::handle value) {
    host::raise(PyExc_TypeError, "object of type '%.200s' has no len()", Py_TYPE(value.ptr())->tp_name);
}

// A module global looked up at each use, so replacing it takes effect.
nb::object global(const char *name) {
    PyObject *value = PyDict_GetItemString(L.globals, name);
    if (!value)
        host::raise(PyExc_NameError, "name '%s' is not defined", name);
    return nb::borrow(value);
}

// ===========================================================================
// TreeNode

struct TreeNode {
    PyObject_HEAD
    PyObject *children;  // a list or None
    PyObject *label;     // exactly a text, or None
};

TreeNode *node_of(PyObject *self) { return reinterpret_cast<TreeNode *>(self); }
bool is_node(PyObject *value) { return PyObject_TypeCheck(value, L.node_type); }

// The label rule: exactly a host text, or None.
void require_label(PyObject *value) {
    if (value != Py_None && !PyUnicode_CheckExact(value))
        host::raise_expected("unicode", value);
}

void set_field(PyObject *&field, PyObject *value) {
    PyObject *old = field;
    field = Py_NewRef(value);
    Py_XDECREF(old);
}

PyObject *node_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    node_of(self)->children = Py_NewRef(Py_None);
    node_of(self)->label = Py_NewRef(Py_None);
    return self;
}

int node_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(node_of(self)->children);
    return 0;
}

int node_clear(PyObject *self) {
    PyObject *children = node_of(self)->children;
    node_of(self)->children = Py_NewRef(Py_None);
    Py_XDECREF(children);
    return 0;
}

void node_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(node_of(self)->children);
    Py_CLEAR(node_of(self)->label);
    type->tp_free(self);
    Py_DECREF(type);
}

// --- arguments given as a tuple and a dict (tp_init) -----------------------

bool bind_tuple_arguments(const host::Parameters &params, PyObject *self, PyObject *args, PyObject *kwargs,
                          PyObject **out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject *> stack(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        stack[i] = PyTuple_GET_ITEM(args, i);
    nb::object kwnames;
    if (nkw) {
        kwnames = nb::steal(PyTuple_New(nkw));
        if (!kwnames.is_valid())
            return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.ptr(), k, Py_NewRef(key));
            stack[nargs + k++] = value;
        }
    }
    return host::bind_method_arguments(params, self, stack.data(), nargs, nkw ? kwnames.ptr() : nullptr, out);
}

const char *const INIT_NAMES[] = {"self", "label"};
const host::Parameters INIT_PARAMETERS{"TreeNode.__init__", INIT_NAMES, 2, 2};

int node_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *bound[2];
    if (!bind_tuple_arguments(INIT_PARAMETERS, self, args, kwargs, bound))
        return -1;
    PyObject *children = PyList_New(0);
    if (!children)
        return -1;
    Py_XSETREF(node_of(self)->children, children);
    if (bound[1] != Py_None && !PyUnicode_CheckExact(bound[1])) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode", Py_TYPE(bound[1])->tp_name);
        return -1;
    }
    set_field(node_of(self)->label, bound[1]);
    return 0;
}

// --- attributes --------------------------------------------------------------

PyObject *get_label(PyObject *self, void *) { return Py_NewRef(node_of(self)->label); }

int set_label(PyObject *self, PyObject *value, void *) {
    if (!value) {
        set_field(node_of(self)->label, Py_None);
        return 0;
    }
    if (value != Py_None && !PyUnicode_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode", Py_TYPE(value)->tp_name);
        return -1;
    }
    set_field(node_of(self)->label, value);
    return 0;
}

PyObject *get_children(PyObject *self, void *) { return Py_NewRef(node_of(self)->children); }

PyGetSetDef NODE_GETSET[] = {
    {"children", get_children, nullptr, "the child nodes, in order", nullptr},
    {"label", get_label, set_label, "the label of the node", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- overridable operations ----------------------------------------------------

enum NodeOp { OP_CHECK_VALID, OP_TO_STR, NODE_OPS };
host::Operation node_ops[NODE_OPS] = {{"checkValid"}, {"toStr"}};

nb::object node_override(PyObject *self, NodeOp op) { return host::override_of(self, L.node_type, node_ops[op]); }

// The shallow validity test of one node: a node with children needs a label.
bool shallow_valid(PyObject *self) {
    TreeNode *node = node_of(self);
    if (node->label == Py_None)
        raise_no_len(node->label);
    if (PyUnicode_GET_LENGTH(node->label) != 0)
        return true;
    if (node->children == Py_None)
        raise_no_len(node->children);
    return PyList_GET_SIZE(node->children) == 0;
}

// The type check of a child met while walking a tree; `operation` names what
// would be called on it.
void require_child_node(PyObject *child, const char *operation) {
    if (child == Py_None)
        host::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", operation);
    if (!is_node(child))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(child)->tp_name, NODE_TYPE_NAME);
}

// Nodes of the walk in progress, to refuse a tree that holds itself.
class Path {
public:
    void enter(PyObject *node) {
        if (!nodes_.insert(node).second)
            raise_cycle();
    }
    void leave(PyObject *node) { nodes_.erase(node); }

private:
    std::unordered_set<PyObject *> nodes_;
};

// A node being walked: holds the node and its children list while host code
// may run, and the position of the next child.
struct Frame {
    nb::object node;
    nb::object children;
    Py_ssize_t next = 0;
};

// The next child of the frame (a new reference), or nothing at the end.
nb::object next_child(Frame &frame) {
    if (frame.next >= PyList_GET_SIZE(frame.children.ptr()))
        return nb::object();
    return nb::borrow(PyList_GET_ITEM(frame.children.ptr(), frame.next++));
}

// checkValid(deep): the shallow test of the node; in the deep form, also of
// every node below it, children in order, stopping at the first that fails.
bool native_check_valid(PyObject *self, bool deep) {
    if (!shallow_valid(self))
        return false;
    if (!deep)
        return true;
    if (node_of(self)->children == Py_None)
        host::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    Path path;
    std::vector<Frame> stack;
    path.enter(self);
    stack.push_back({nb::borrow(self), nb::borrow(node_of(self)->children)});
    while (!stack.empty()) {
        nb::object child = next_child(stack.back());
        if (!child.is_valid()) {
            path.leave(stack.back().node.ptr());
            stack.pop_back();
            continue;
        }
        require_child_node(child.ptr(), "checkValid");
        path.enter(child.ptr());
        if (!shallow_valid(child.ptr()))
            return false;
        PyObject *children = node_of(child.ptr())->children;
        if (children == Py_None)
            host::raise(PyExc_TypeError, "'NoneType' object is not iterable");
        stack.push_back({child, nb::borrow(children)});
    }
    return true;
}

bool check_valid(PyObject *self, bool deep) {
    if (nb::object replaced = node_override(self, OP_CHECK_VALID))
        return truth(replaced(nb::bool_(deep)));
    return native_check_valid(self, deep);
}

// The result of an overriding toStr: text or None.
nb::object overriding_text(nb::handle replaced) {
    nb::object text = replaced();
    if (!text.is_none() && !PyUnicode_CheckExact(text.ptr()))
        host::raise_expected("unicode", text);
    return text;
}

// Appending to the text of a node: the host's error for a None piece.
void append_piece(std::vector<nb::object> &pieces, nb::handle piece) {
    if (piece.is_none())
        host::raise(PyExc_TypeError, "can only concatenate str (not \"NoneType\") to str");
    pieces.push_back(nb::borrow(piece));
}

// Opens the text of a node whose own toStr runs: "(label" and, for a node
// with children, pushes its frame. Returns whether it did.
bool open_node(nb::handle node, std::vector<nb::object> &pieces, std::vector<Frame> &stack, Path &path) {
    PyObject *self = node.ptr();
    if (!check_valid(self, false)) {
        nb::object state = nb::make_tuple(nb::borrow(node_of(self)->label), nb::borrow(node_of(self)->children));
        PyErr_SetObject(PyExc_ValueError, nb::make_tuple(state).ptr());
        throw nb::python_error();
    }
    PyObject *children = node_of(self)->children;
    pieces.push_back(nb::borrow(L.open));
    append_piece(pieces, node_of(self)->label);
    if (children == Py_None || PyList_GET_SIZE(children) == 0) {
        pieces.push_back(nb::borrow(L.close));
        return false;
    }
    pieces.push_back(nb::borrow(L.blank));
    path.enter(self);
    stack.push_back({nb::borrow(node), nb::borrow(children)});
    return true;
}

// toStr of a node, as its own operation (not its replacement): every node
// below it prints through its toStr operation, replaced or not. The text is
// gathered as pieces and joined once.
nb::object native_to_str(nb::handle self) {
    std::vector<nb::object> pieces;
    std::vector<Frame> stack;
    // Whether a frame's children have printed anything yet: a blank goes
    // between non-empty texts only.
    std::vector<bool> printed;
    Path path;
    if (open_node(self, pieces, stack, path))
        printed.push_back(false);
    while (!stack.empty()) {
        nb::object child = next_child(stack.back());
        if (!child.is_valid()) {
            pieces.push_back(nb::borrow(L.close));
            path.leave(stack.back().node.ptr());
            stack.pop_back();
            printed.pop_back();
            continue;
        }
        require_child_node(child.ptr(), "toStr");
        if (printed.back())
            pieces.push_back(nb::borrow(L.blank));
        if (nb::object replaced = node_override(child.ptr(), OP_TO_STR)) {
            nb::object text = overriding_text(replaced);
            append_piece(pieces, text);
            printed.back() = printed.back() || PyUnicode_GET_LENGTH(text.ptr()) > 0;
            continue;
        }
        printed.back() = true;
        if (open_node(child, pieces, stack, path))
            printed.push_back(false);
    }
    nb::list joined;
    for (nb::object &piece : pieces)
        joined.append(piece);
    return checked(PyUnicode_Join(L.empty, joined.ptr()));
}

nb::object to_str(nb::handle self) {
    if (nb::object replaced = node_override(self.ptr(), OP_TO_STR))
        return overriding_text(replaced);
    return native_to_str(self);
}

PyObject *node_str(PyObject *self) {
    return host::entry_result([&] { return to_str(self); });
}

PyObject *node_repr(PyObject *self) {
    return host::entry_result([&]() -> nb::object {
        nb::object module_name = nb::str(nb::handle((PyObject *)Py_TYPE(self)).attr("__module__"));
        PyObject *text = nullptr;
        try {
            text = PyObject_Repr(to_str(self).ptr());
        } catch (nb::python_error &) {
            // The fallback covers whatever printing the node raised.
        }
        if (!text) {
            PyErr_Clear();
            return checked(PyUnicode_FromFormat("%U.fromS(__invalid__)", module_name.ptr()));
        }
        nb::object shown = nb::steal(text);
        return checked(PyUnicode_FromFormat("%U.fromS(%U)", module_name.ptr(), shown.ptr()));
    });
}

// --- pickling --------------------------------------------------------------------

void set_state(PyObject *self, nb::handle state) {
    if (state.is_none())
        host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    nb::tuple fields = host::state_tuple(state);
    nb::object children = checked(PySequence_GetItem(fields.ptr(), 0));
    if (!children.is_none() && !PyList_CheckExact(children.ptr()))
        host::raise_expected("list", children);
    set_field(node_of(self)->children, children.ptr());
    nb::object label = checked(PySequence_GetItem(fields.ptr(), 1));
    require_label(label.ptr());
    set_field(node_of(self)->label, label.ptr());
    host::restore_instance_dict(self, fields, 2);
}

// `self` of a method called through a descriptor of another class.
void require_self_node(PyObject *self, const char *method) {
    if (!is_node(self))
        host::raise(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%.100s' object", method,
                    "TreeNode", Py_TYPE(self)->tp_name);
}

PyObject *node_reduce(PyObject *self, PyObject *) {
    return host::entry_result([&] {
        TreeNode *node = node_of(self);
        bool had_dict = false;
        nb::tuple state = host::with_instance_dict(
            self, nb::make_tuple(nb::borrow(node->children), nb::borrow(node->label)), had_dict);
        bool via_setstate = had_dict || node->children != Py_None || node->label != Py_None;
        return host::reduce(self, global("_unpickle_TreeNode"), NODE_CHECKSUM, state, via_setstate);
    });
}

PyObject *node_setstate(PyObject *self, PyObject *state) {
    return host::entry_result([&] {
        if (state != Py_None)
            host::state_tuple(state);
        set_state(self, state);
        return nb::none();
    });
}

PyMethodDef NODE_METHODS[] = {
    {"__reduce__", node_reduce, METH_NOARGS, "Pickled form: the restoring function and the state."},
    {"__setstate__", node_setstate, METH_O, "Restores the state (children, label[, instance dict])."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot NODE_SLOTS[] = {
    {Py_tp_doc, (void *)"A labelled tree node: a text label and a list of child nodes."},
    {Py_tp_new, (void *)node_new},
    {Py_tp_init, (void *)node_init},
    {Py_tp_dealloc, (void *)node_dealloc},
    {Py_tp_traverse, (void *)node_traverse},
    {Py_tp_clear, (void *)node_clear},
    {Py_tp_getset, NODE_GETSET},
    {Py_tp_methods, NODE_METHODS},
    {Py_tp_str, (void *)node_str},
    {Py_tp_repr, (void *)node_repr},
    {0, nullptr},
};

PyType_Spec NODE_SPEC = {NODE_TYPE_NAME, sizeof(TreeNode), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, NODE_SLOTS};

// --- host methods ----------------------------------------------------------------

const char *const APPEND_NAMES[] = {"self", "node"};
const host::Parameters APPEND_PARAMETERS{"TreeNode.append", APPEND_NAMES, 2, 2};

[[noreturn]] void raise_no_append() {
    host::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "append");
}

PyObject *append_call(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return host::method_call_with<2>(APPEND_PARAMETERS, self, args, nargsf, kwnames, [&](PyObject **bound) {
        require_self_node(self, "append");
        PyObject *node = bound[1];
        if (is_node(node)) {
            if (node_of(self)->children == Py_None)
                raise_no_append();
            if (PyList_Append(node_of(self)->children, node) < 0)
                throw nb::python_error();
        } else if (PyUnicode_Check(node)) {
            host::require_exact(node, &PyUnicode_Type, "node", false);
            if (node_of(self)->children == Py_None)
                raise_no_append();
            // Held across the constructor, which may replace the children.
            nb::object children = nb::borrow(node_of(self)->children);
            nb::object leaf = checked(PyObject_CallOneArg((PyObject *)L.node_type, node));
            if (PyList_Append(children.ptr(), leaf.ptr()) < 0)
                throw nb::python_error();
        } else {
            host::raise(PyExc_TypeError, "No matching signature found");
        }
        return nb::borrow(self);
    });
}

const char *const CHECK_VALID_NAMES[] = {"self", "deep"};
const host::Parameters CHECK_VALID_PARAMETERS{"TreeNode.checkValid", CHECK_VALID_NAMES, 2, 1};

PyObject *check_valid_call(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return host::method_call_with<2>(CHECK_VALID_PARAMETERS, self, args, nargsf, kwnames, [&](PyObject **bound) {
        require_self_node(self, "checkValid");
        bool deep = bound[1] ? truth(bound[1]) : true;
        return nb::object(nb::bool_(native_check_valid(self, deep)));
    });
}

const char *const TO_STR_NAMES[] = {"self"};
const host::Parameters TO_STR_PARAMETERS{"TreeNode.toStr", TO_STR_NAMES, 1, 1};

PyObject *to_str_call(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return host::method_call_with<1>(TO_STR_PARAMETERS, self, args, nargsf, kwnames, [&](PyObject **) {
        require_self_node(self, "toStr");
        return native_to_str(self);
    });
}

const char *const FROM_S_NAMES[] = {"expr"};
const host::Parameters FROM_S_PARAMETERS{"fromS", FROM_S_NAMES, 1, 1};

PyObject *from_s_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[1];
    if (!host::bind_arguments(FROM_S_PARAMETERS, args, nargsf, kwnames, bound))
        return nullptr;
    return PyObject_CallOneArg((PyObject *)L.node_type, L.empty);
}

PyMethodDef APPEND_DEF = {"append", host::fastcall(append_call), FASTCALL,
                          "append($self, node)\n--\n\n"
                          "Appends `node` (a TreeNode, or a text made into a leaf) to the children; "
                          "returns this node."};
PyMethodDef CHECK_VALID_DEF = {"checkValid", host::fastcall(check_valid_call), FASTCALL,
                               "checkValid($self, deep=True)\n--\n\n"
                               "False when a node with children has an empty label; with `deep`, "
                               "every node below is tested too."};
PyMethodDef TO_STR_DEF = {"toStr", host::fastcall(to_str_call), FASTCALL,
                          "toStr($self)\n--\n\nThe S-expression text of the node and its subtree."};
PyMethodDef FROM_S_DEF = {"fromS", host::fastcall(from_s_call), FASTCALL,
                          "fromS(expr)\n--\n\nA new node with the empty label; `expr` is not read."};

// ===========================================================================
// Nested-list trees

// Exact texts and exact integers are numbered by value, so that comparing two
// labels of those kinds is comparing numbers; any other label compares
// through the host's ==. Views into texts stay valid while the labels are
// held.
class LabelNumbers {
public:
    static constexpr std::uint32_t HOST = std::numeric_limits<std::uint32_t>::max();

    std::uint32_t number(PyObject *label) {
        if (PyUnicode_CheckExact(label)) {
            // Equal texts are stored at the same width.
            int kind = PyUnicode_KIND(label);
            std::string_view bytes(static_cast<const char *>(PyUnicode_DATA(label)),
                                   static_cast<size_t>(PyUnicode_GET_LENGTH(label)) * kind);
            auto [at, added] = texts_[kind == 1 ? 0 : kind == 2 ? 1 : 2].emplace(bytes, next_);
            return added ? next_++ : at->second;
        }
        if (PyLong_CheckExact(label)) {
            int overflow = 0;
            long long value = PyLong_AsLongLongAndOverflow(label, &overflow);
            if (overflow)
                return HOST;
            auto [at, added] = integers_.emplace(value, next_);
            return added ? next_++ : at->second;
        }
        return HOST;
    }

private:
    std::unordered_map<std::string_view, std::uint32_t> texts_[3];
    std::unordered_map<long long, std::uint32_t> integers_;
    std::uint32_t next_ = 0;
};

// A nested-list tree laid out in pre-order: each node's label (held) and its
// number of children.
struct FlatTree {
    std::vector<nb::object> labels;
    std::vector<std::uint32_t> arity;
};

// Walks a nested-list tree in pre-order with a stack of its own, calling
// visit(label, children) for each node (children: the list's length less one,
// or 0 for a leaf) and empty(depth) for each empty list. No host code runs
// during the walk, so the lists cannot change under it.
template <class Visit, class Empty>
void walk_lists(PyObject *tree, Visit &&visit, Empty &&empty) {
    struct ListFrame {
        PyObject *list;
        Py_ssize_t next;
    };
    std::vector<ListFrame> stack;
    std::unordered_set<PyObject *> path;
    auto enter = [&](PyObject *node) {
        if (!PyList_Check(node)) {
            visit(node, 0);
            return;
        }
        Py_ssize_t size = PyList_GET_SIZE(node);
        if (size == 0) {
            empty(stack.size());
            return;
        }
        if (!path.insert(node).second)
            raise_cycle();
        visit(PyList_GET_ITEM(node, 0), static_cast<std::uint32_t>(size - 1));
        stack.push_back({node, 1});
    };
    enter(tree);
    while (!stack.empty()) {
        ListFrame &top = stack.back();
        if (top.next >= PyList_GET_SIZE(top.list)) {
            path.erase(top.list);
            stack.pop_back();
            continue;
        }
        enter(PyList_GET_ITEM(top.list, top.next++));
    }
}

[[noreturn]] void raise_nested_empty() {
    host::raise(PyExc_ValueError, "tree holds an empty list below its root");
}

FlatTree flatten(PyObject *tree) {
    FlatTree flat;
    walk_lists(
        tree,
        [&](PyObject *label, std::uint32_t children) {
            flat.labels.push_back(nb::borrow(label));
            flat.arity.push_back(children);
        },
        [&](size_t depth) {
            if (depth > 0)
                raise_nested_empty();
        });
    return flat;
}

// A tree numbered in post order: its left array and its labels (held).
struct IndexedTree {
    std::vector<std::uint32_t> left;
    std::vector<nb::object> labels;
};

IndexedTree index_flat(FlatTree &flat) {
    trees::PostOrder order = trees::post_order_from_arity(flat.arity);
    IndexedTree indexed;
    indexed.left = std::move(order.left);
    indexed.labels.reserve(order.pre.size());
    for (std::uint32_t pre : order.pre)
        indexed.labels.push_back(std::move(flat.labels[pre]));
    return indexed;
}

nb::object index_tree(nb::handle tree) {
    FlatTree flat = flatten(tree.ptr());
    IndexedTree indexed = index_flat(flat);
    nb::object labels = checked(PyList_New(static_cast<Py_ssize_t>(indexed.labels.size())));
    nb::object lefts = checked(PyList_New(static_cast<Py_ssize_t>(indexed.left.size())));
    for (size_t k = 0; k < indexed.labels.size(); ++k) {
        PyList_SET_ITEM(labels.ptr(), k, indexed.labels[k].release().ptr());
        PyList_SET_ITEM(lefts.ptr(), k, checked(PyLong_FromUnsignedLong(indexed.left[k])).release().ptr());
    }
    return nb::make_tuple(labels, lefts);
}

nb::object count_elements(nb::handle tree) {
    size_t count = 0;
    walk_lists(
        tree.ptr(), [&](PyObject *, std::uint32_t) { ++count; }, [&](size_t) { ++count; });
    return checked(PyLong_FromSize_t(count));
}

// ===========================================================================
// The S-expression reader

nb::object slice_text(PyObject *text, std::int64_t begin, std::int64_t end) {
    const std::int64_t n = PyUnicode_GET_LENGTH(text);
    if (begin >= 0)
        return checked(PyUnicode_Substring(text, begin, end));
    // Positions below 0 count from the end, and reading went on past 0.
    if (end <= 0)
        return checked(PyUnicode_Substring(text, begin + n, end + n));
    nb::object tail = checked(PyUnicode_Substring(text, begin + n, n));
    nb::object head = checked(PyUnicode_Substring(text, 0, end));
    return checked(PyUnicode_Concat(tail.ptr(), head.ptr()));
}

template <class Char>
trees::SExprRead read_text(PyObject *text, std::int64_t start) {
    auto data = static_cast<const Char *>(PyUnicode_DATA(text));
    return trees::read_sexpr<Char>(std::span<const Char>(data, PyUnicode_GET_LENGTH(text)), start);
}

// The reader on exactly a host text (checked here: "Expected unicode").
nb::object parse_s_expression(nb::handle expr, int start) {
    if (expr.is_none())
        raise_no_len(expr);
    if (!PyUnicode_CheckExact(expr.ptr()))
        host::raise_expected("unicode", expr);
    PyObject *text = expr.ptr();
    trees::SExprRead read;
    try {
        switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            read = read_text<std::uint8_t>(text, start);
            break;
        case PyUnicode_2BYTE_KIND:
            read = read_text<std::uint16_t>(text, start);
            break;
        default:
            read = read_text<std::uint32_t>(text, start);
            break;
        }
    } catch (const trees::PositionOutOfRange &error) {
        host::raise(PyExc_IndexError, "%s", error.what());
    }
    std::vector<nb::object> made(read.items.size());
    for (size_t k = 0; k < read.items.size(); ++k) {
        const trees::SExprItem &item = read.items[k];
        made[k] = item.group ? checked(PyList_New(0)) : slice_text(text, item.begin, item.end);
        if (item.parent >= 0 && PyList_Append(made[item.parent].ptr(), made[k].ptr()) < 0)
            throw nb::python_error();
    }
    return nb::make_tuple(made[0], checked(PyLong_FromLongLong(read.next)));
}

// ===========================================================================
// Edit distances

// Runs signal handlers from inside a long native computation.
const trees::Tick check_signals = [] {
    nb::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
};

std::vector<std::uint32_t> code_points(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    std::vector<std::uint32_t> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out[i] = PyUnicode_READ(kind, data, i);
    return out;
}

// Big enough to be worth releasing the interpreter lock for.
constexpr std::uint64_t LOCK_FREE_WORK = std::uint64_t(1) << 16;

Py_ssize_t length_of(nb::handle seq) {
    Py_ssize_t n = PyObject_Length(seq.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

nb::object item_of(nb::handle seq, Py_ssize_t i) {
    if (PyList_CheckExact(seq.ptr()))
        return nb::borrow(PyList_GET_ITEM(seq.ptr(), i));
    if (PyTuple_CheckExact(seq.ptr()))
        return nb::borrow(PyTuple_GET_ITEM(seq.ptr(), i));
    nb::object index = checked(PyLong_FromSsize_t(i));
    return checked(PyObject_GetItem(seq.ptr(), index.ptr()));
}

bool host_equal(PyObject *a, PyObject *b) {
    nb::object result = checked(PyObject_RichCompare(a, b, Py_EQ));
    return truth(result);
}

nb::object calc_edit_distance(nb::handle seq1, nb::handle seq2) {
    if (PyUnicode_CheckExact(seq1.ptr()) && PyUnicode_CheckExact(seq2.ptr())) {
        std::vector<std::uint32_t> a = code_points(seq1.ptr()), b = code_points(seq2.ptr());
        size_t distance;
        if (std::uint64_t(a.size()) * b.size() >= LOCK_FREE_WORK) {
            nb::gil_scoped_release release;
            distance = trees::levenshtein(a, b, check_signals);
        } else {
            distance = trees::levenshtein(a, b);
        }
        return checked(PyLong_FromSize_t(distance));
    }
    const Py_ssize_t m = length_of(seq1), n = length_of(seq2);
    if (m == 0 || n == 0)
        return checked(PyLong_FromSsize_t(m + n));
    // Items in the order the rows of the table first ask for them.
    std::vector<nb::object> items1(m), items2(n);
    items1[0] = item_of(seq1, 0);
    for (Py_ssize_t j = 0; j < n; ++j)
        items2[j] = item_of(seq2, j);
    for (Py_ssize_t i = 1; i < m; ++i)
        items1[i] = item_of(seq1, i);
    LabelNumbers numbering;
    std::vector<std::uint32_t> numbers1(m), numbers2(n);
    bool by_value = true;
    for (Py_ssize_t i = 0; i < m; ++i)
        by_value &= (numbers1[i] = numbering.number(items1[i].ptr())) != LabelNumbers::HOST;
    for (Py_ssize_t j = 0; j < n; ++j)
        by_value &= (numbers2[j] = numbering.number(items2[j].ptr())) != LabelNumbers::HOST;
    if (by_value) {
        size_t distance;
        if (std::uint64_t(m) * n >= LOCK_FREE_WORK) {
            nb::gil_scoped_release release;
            distance = trees::levenshtein(numbers1, numbers2, check_signals);
        } else {
            distance = trees::levenshtein(numbers1, numbers2);
        }
        return checked(PyLong_FromSize_t(distance));
    }
    size_t distance = trees::levenshtein_by_rows(m, n, [&](size_t i, std::uint64_t *bits) {
        for (Py_ssize_t j = 0; j < n; ++j) {
            bool same = numbers1[i] != LabelNumbers::HOST && numbers2[j] != LabelNumbers::HOST
                            ? numbers1[i] == numbers2[j]
                            : host_equal(items1[i].ptr(), items2[j].ptr());
            if (same)
                bits[j / 64] |= std::uint64_t(1) << (j % 64);
        }
        if ((i & 255) == 255 && PyErr_CheckSignals() != 0)
            throw nb::python_error();
    });
    return checked(PyLong_FromSize_t(distance));
}

// --- tree edit distance -------------------------------------------------------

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
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            host::raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw nb::python_error();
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

// The index that a replaced indexTree returned, checked before it is used:
// two lists of one length, left ranges integers that nest as a post-order
// forest's do.
IndexedTree checked_index(nb::handle result) {
    auto [labels, lefts] = unpack_pair(result);
    for (nb::handle list : {nb::handle(labels), nb::handle(lefts)}) {
        if (list.is_none())
            raise_no_len(list);
        if (!PyList_CheckExact(list.ptr()))
            host::raise_expected("list", list);
    }
    // Copies, so that host code run by __index__ cannot change what is read.
    nb::object label_items = checked(PySequence_Tuple(labels.ptr()));
    nb::object left_items = checked(PySequence_Tuple(lefts.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(label_items.ptr());
    if (PyTuple_GET_SIZE(left_items.ptr()) != n)
        host::raise(PyExc_ValueError, "indexTree gave %zd labels but %zd left ranges", n,
                    PyTuple_GET_SIZE(left_items.ptr()));
    IndexedTree indexed;
    indexed.left.resize(n);
    indexed.labels.resize(n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        nb::object number = checked(PyNumber_Index(PyTuple_GET_ITEM(left_items.ptr(), k)));
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow || value < 0 || value > k)
            host::raise(PyExc_ValueError, "indexTree gave left range %S at index %zd", number.ptr(), k);
        indexed.left[k] = static_cast<std::uint32_t>(value);
        indexed.labels[k] = nb::borrow(PyTuple_GET_ITEM(label_items.ptr(), k));
    }
    if (!trees::is_post_order_forest(indexed.left))
        host::raise(PyExc_ValueError, "indexTree gave left ranges of no post-order tree");
    return indexed;
}

IndexedTree indexed_tree(nb::handle tree) {
    nb::object indexer = global("indexTree");
    if (indexer.ptr() == L.index_tree) {
        FlatTree flat = flatten(tree.ptr());
        return index_flat(flat);
    }
    return checked_index(indexer(tree));
}

// Label equality of two indexed trees: by number where both labels have one,
// else the host's == computed beforehand for every such pair.
class LabelEquality {
public:
    LabelEquality(const IndexedTree &t1, const IndexedTree &t2) : n2_(t2.labels.size()) {
        LabelNumbers numbering;
        bool any_host = false;
        for (auto [tree, numbers] : {std::pair{&t1, &numbers1_}, std::pair{&t2, &numbers2_}}) {
            numbers->reserve(tree->labels.size());
            for (const nb::object &label : tree->labels) {
                numbers->push_back(numbering.number(label.ptr()));
                any_host |= numbers->back() == LabelNumbers::HOST;
            }
        }
        if (!any_host)
            return;
        host_.assign(numbers1_.size() * n2_, false);
        for (size_t i = 0; i < numbers1_.size(); ++i) {
            for (size_t j = 0; j < n2_; ++j)
                if (numbers1_[i] == LabelNumbers::HOST || numbers2_[j] == LabelNumbers::HOST)
                    host_[i * n2_ + j] = host_equal(t1.labels[i].ptr(), t2.labels[j].ptr());
            if (PyErr_CheckSignals() != 0)
                throw nb::python_error();
        }
    }

    bool operator()(std::uint32_t i, std::uint32_t j) const {
        std::uint32_t a = numbers1_[i], b = numbers2_[j];
        if (a != LabelNumbers::HOST && b != LabelNumbers::HOST)
            return a == b;
        return host_[i * n2_ + j];
    }

private:
    size_t n2_;
    std::vector<std::uint32_t> numbers1_, numbers2_;
    std::vector<bool> host_;
};

// What one call of calcTreeEditDistance computes on: the two indexes and
// their label equality.
struct DistanceCall {
    IndexedTree tree1, tree2;
    std::unique_ptr<LabelEquality> same;
};

size_t forest_distance(const DistanceCall &call, std::span<const std::uint32_t> left1,
                       std::span<const std::uint32_t> left2, std::uint32_t offset1, std::uint32_t offset2) {
    auto same = [&](std::uint32_t i, std::uint32_t j) { return (*call.same)(i + offset1, j + offset2); };
    if (std::uint64_t(left1.size()) * left2.size() < LOCK_FREE_WORK)
        return trees::tree_edit_distance(left1, left2, same);
    nb::gil_scoped_release release;
    return trees::tree_edit_distance(left1, left2, same, check_signals);
}

// A range of post-order indexes that is a run of whole subtrees, renumbered
// from 0.
std::vector<std::uint32_t> sub_forest(const std::vector<std::uint32_t> &left, long long first, long long last) {
    if (first < 0 || last >= static_cast<long long>(left.size()))
        host::raise(PyExc_IndexError, "list index out of range");
    std::vector<std::uint32_t> sub;
    for (long long k = first; k <= last; ++k) {
        if (left[k] < first)
            host::raise(PyExc_ValueError, "range %lld..%lld is not a run of whole subtrees", first, last);
        sub.push_back(static_cast<std::uint32_t>(left[k] - first));
    }
    return sub;
}

// calcInnerDistance(left1, right1, left2, right2) of one call: the distance
// between two forest ranges of its trees.
PyObject *inner_distance_call(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"left1", "right1", "left2", "right2"};
    static const host::Parameters params{"calcInnerDistance", names, 4, 4};
    return call_with<4>(params, args, nargsf, kwnames, [&](PyObject **bound) {
        auto &call = *static_cast<DistanceCall *>(PyCapsule_GetPointer(self, nullptr));
        long long left1 = host::as_long(bound[0]), right1 = host::as_long(bound[1]);
        long long left2 = host::as_long(bound[2]), right2 = host::as_long(bound[3]);
        if (right1 < left1)
            return checked(PyLong_FromLongLong(std::max(right2 - left2 + 1, 0LL)));
        if (right2 < left2)
            return checked(PyLong_FromLongLong(std::max(right1 - left1 + 1, 0LL)));
        std::vector<std::uint32_t> sub1 = sub_forest(call.tree1.left, left1, right1);
        std::vector<std::uint32_t> sub2 = sub_forest(call.tree2.left, left2, right2);
        return checked(PyLong_FromSize_t(forest_distance(call, sub1, sub2, static_cast<std::uint32_t>(left1),
                                                         static_cast<std::uint32_t>(left2))));
    });
}

PyMethodDef INNER_DISTANCE_DEF = {"calcInnerDistance", host::fastcall(inner_distance_call), FASTCALL,
                                  "calcInnerDistance(left1, right1, left2, right2)\n--\n\n"
                                  "Edit distance between two forest ranges of post-order indexes."};

const char *const INNER_COUNT_NAMES[] = {"node"};
const host::Parameters INNER_COUNT_PARAMETERS{"innerCount", INNER_COUNT_NAMES, 1, 1};

PyObject *inner_count_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<1>(INNER_COUNT_PARAMETERS, args, nargsf, kwnames,
                        [](PyObject **bound) { return count_elements(bound[0]); });
}

PyMethodDef INNER_COUNT_DEF = {"innerCount", host::fastcall(inner_count_call), FASTCALL,
                               "innerCount(node)\n--\n\nThe number of nodes of a nested-list tree."};

// Passes a per-call inner function through the build shim's declarations,
// looking the shim up afresh: returns(int), then one locals() per group of
// keyword declarations, in order.
void declare_inner(nb::handle inner, std::initializer_list<std::initializer_list<const char *>> locals,
                   std::initializer_list<std::initializer_list<nb::handle>> types) {
    nb::object shim = global("buildshim");
    nb::handle int_type((PyObject *)&PyLong_Type);
    nb::object declared = shim.attr("returns")(int_type)(inner);
    auto type_group = types.begin();
    for (auto &group : locals) {
        nb::dict keywords;
        auto type = type_group->begin();
        for (const char *name : group)
            keywords[name] = *type++;
        ++type_group;
        declared = shim.attr("locals")(**keywords)(declared);
    }
}

void delete_call(PyObject *capsule) { delete static_cast<DistanceCall *>(PyCapsule_GetPointer(capsule, nullptr)); }

nb::object calc_tree_edit_distance(nb::handle tree1, nb::handle tree2) {
    nb::object first = tree_argument(tree1);
    nb::object second = tree_argument(tree2);
    // The call's state belongs to its inner function, which a declaration
    // may keep.
    auto owned = std::make_unique<DistanceCall>();
    DistanceCall &call = *owned;
    nb::object state = checked(PyCapsule_New(owned.get(), nullptr, delete_call));
    owned.release();
    call.tree1 = indexed_tree(first);
    call.tree2 = indexed_tree(second);
    call.same = std::make_unique<LabelEquality>(call.tree1, call.tree2);

    nb::object inner = checked(PyCFunction_NewEx(&INNER_DISTANCE_DEF, state.ptr(), nullptr));
    nb::handle int_type((PyObject *)&PyLong_Type);
    declare_inner(inner, {{"v1", "v2", "v3", "v"}, {"left2", "right2"}, {"left1", "right1"}},
                  {{int_type, int_type, int_type, int_type}, {int_type, int_type}, {int_type, int_type}});

    size_t distance = forest_distance(call, call.tree1.left, call.tree2.left, 0, 0);
    return checked(PyLong_FromSize_t(distance));
}

nb::object count_elements_declared(nb::handle tree) {
    nb::object inner = checked(PyCFunction_NewEx(&INNER_COUNT_DEF, nullptr, nullptr));
    nb::handle int_type((PyObject *)&PyLong_Type);
    nb::handle object_type((PyObject *)&PyBaseObject_Type);
    declare_inner(inner, {{"numElems"}, {"node"}}, {{int_type}, {object_type}});
    return count_elements(tree);
}

// ===========================================================================
// Module functions and the C-level table

PyObject *parse_entry(PyObject *expr, int const *i) {
    return host::entry_result([&] { return parse_s_expression(expr, i ? *i : 0); });
}

PyObject *edit_distance_entry(PyObject *seq1, PyObject *seq2) {
    return host::entry_result([&] { return calc_edit_distance(seq1, seq2); });
}


const char *const PARSE_NAMES[] = {"expr", "i"};
const host::Parameters PARSE_PARAMETERS{"parseSExpression", PARSE_NAMES, 2, 1};

PyObject *parse_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<2>(PARSE_PARAMETERS, args, nargsf, kwnames, [](PyObject **a) {
        host::require_exact(a[0], &PyUnicode_Type, "expr");
        return parse_s_expression(a[0], a[1] ? host::as_int(a[1]) : 0);
    });
}

const char *const TREE_NAMES[] = {"tree"};
const host::Parameters INDEX_TREE_PARAMETERS{"indexTree", TREE_NAMES, 1, 1};
const host::Parameters COUNT_PARAMETERS{"countElements", TREE_NAMES, 1, 1};

PyObject *index_tree_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<1>(INDEX_TREE_PARAMETERS, args, nargsf, kwnames, [](PyObject **a) { return index_tree(a[0]); });
}

PyObject *count_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<1>(COUNT_PARAMETERS, args, nargsf, kwnames,
                        [](PyObject **a) { return count_elements_declared(a[0]); });
}

const char *const SEQ_NAMES[] = {"seq1", "seq2"};
const host::Parameters EDIT_PARAMETERS{"calcEditDistance", SEQ_NAMES, 2, 2};

PyObject *edit_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<2>(EDIT_PARAMETERS, args, nargsf, kwnames,
                        [](PyObject **a) { return calc_edit_distance(a[0], a[1]); });
}

const char *const TREES_NAMES[] = {"tree1", "tree2"};
const host::Parameters TREE_EDIT_PARAMETERS{"calcTreeEditDistance", TREES_NAMES, 2, 2};

PyObject *tree_edit_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<2>(TREE_EDIT_PARAMETERS, args, nargsf, kwnames,
                        [](PyObject **a) { return calc_tree_edit_distance(a[0], a[1]); });
}

const char *const UNPICKLE_NAMES[] = {"cls", "checksum", "state"};
const host::Parameters UNPICKLE_PARAMETERS{"_unpickle_TreeNode", UNPICKLE_NAMES, 3, 3};

PyObject *unpickle_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return call_with<3>(UNPICKLE_PARAMETERS, args, nargsf, kwnames, [](PyObject **a) {
        long checksum = host::as_long(a[1]);
        host::check_checksum(nb::int_(checksum), NODE_CHECKSUM, NODE_FIELDS);
        nb::object node = nb::handle((PyObject *)L.node_type).attr("__new__")(nb::handle(a[0]));
        if (a[2] != Py_None) {
            host::state_tuple(a[2]);
            set_state(node.ptr(), a[2]);
        }
        return node;
    });
}

PyMethodDef PARSE_DEF = {"parseSExpression", host::fastcall(parse_call), FASTCALL,
                         "parseSExpression(expr, i=0)\n--\n\n"
                         "Reads one item of S-expression text from position `i`: (value, next), the value a text "
                         "or a nested list.\n\n"
                         ">>> parseSExpression('(S (NP a) (VP b))')\n"
                         "(['S', ['NP', 'a'], ['VP', 'b']], 17)"};
PyMethodDef INDEX_TREE_DEF = {"indexTree", host::fastcall(index_tree_call), FASTCALL,
                              "indexTree(tree)\n--\n\n"
                              "Post-order labels and leftmost-leaf indexes of a nested-list tree.\n\n"
                              ">>> indexTree(['S', ['NP', 'a'], ['VP', 'b']])\n"
                              "(['a', 'NP', 'b', 'VP', 'S'], [0, 0, 2, 2, 0])"};
PyMethodDef COUNT_DEF = {"countElements", host::fastcall(count_call), FASTCALL,
                         "countElements(tree)\n--\n\nThe number of nodes of a nested-list tree."};
PyMethodDef EDIT_DEF = {"calcEditDistance", host::fastcall(edit_call), FASTCALL,
                        "calcEditDistance(seq1, seq2)\n--\n\n"
                        "Levenshtein distance of two sequences, items compared by ==.\n\n"
                        ">>> calcEditDistance('flaw', 'lawn')\n2"};
PyMethodDef TREE_EDIT_DEF = {"calcTreeEditDistance", host::fastcall(tree_edit_call), FASTCALL,
                             "calcTreeEditDistance(tree1, tree2)\n--\n\n"
                             "Edit distance of two ordered labelled trees (nested lists or S-expression texts), "
                             "cost 1 per deleted, inserted or relabelled node.\n\n"
                             ">>> calcTreeEditDistance('(a b c)', '(a c)')\n1"};
PyMethodDef UNPICKLE_DEF = {"_unpickle_TreeNode", host::fastcall(unpickle_call), FASTCALL,
                            "_unpickle_TreeNode(cls, checksum, state)\n--\n\n"};

// Passes `function` through shim.locals(name=type) for each pair, in order.
nb::object through_locals(nb::handle shim, nb::object function,
                          std::initializer_list<std::pair<const char *, nb::handle>> declarations) {
    for (auto &[name, type] : declarations) {
        nb::dict keywords;
        keywords[name] = type;
        function = shim.attr("locals")(**keywords)(function);
    }
    return function;
}

nb::object make_function(nb::module_ &m, PyMethodDef *def) {
    nb::object name = m.attr("__name__");
    return checked(PyCFunction_NewEx(def, m.ptr(), name.ptr()));
}

}  // namespace

KORVO_MODULE(trees, m) {
    m.doc() = "Labelled trees: TreeNode, the S-expression reader, post-order indexing, and sequence and tree "
              "edit distances";
    L.globals = nb::object(m.attr("__dict__")).release().ptr();
    L.open = nb::str("(").release().ptr();
    L.close = nb::str(")").release().ptr();
    L.blank = nb::str(" ").release().ptr();
    L.empty = nb::str("").release().ptr();

    host::publish<capi::ParseSExpression>(m, "parseSExpression", &parse_entry, capi::PARSE_S_EXPRESSION);
    host::publish<capi::CalcEditDistance>(m, "calcEditDistance", &edit_distance_entry, capi::CALC_EDIT_DISTANCE);

    nb::object node_type = checked(PyType_FromModuleAndSpec(m.ptr(), &NODE_SPEC, nullptr));
    L.node_type = (PyTypeObject *)node_type.ptr();
    m.attr("TreeNode") = node_type;

    nb::module_ shim = nb::module_::import_("korvo.backends.buildshim");
    m.attr("buildshim") = shim;
    nb::module_ logging = nb::module_::import_("korvo.common.logging");
    m.attr("logging") = logging;

    nb::object logger = logging.attr("getColorLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    m.attr("dprint") = logger.attr("debug_print");

    nb::object node_type_declared = truth(shim.attr("compiled")) ? node_type : shim.attr("struct")();
    m.attr("TreeNodeType") = node_type_declared;

    host::add_method(node_type, &APPEND_DEF);
    host::add_method(node_type, &CHECK_VALID_DEF);
    nb::object from_s = checked(PyCFunction_NewEx(&FROM_S_DEF, nullptr, nullptr));
    from_s = checked(PyStaticMethod_New(from_s.ptr()));
    from_s = shim.attr("returns")(node_type_declared)(from_s);
    from_s = through_locals(shim, from_s, {{"expr", nb::handle((PyObject *)&PyUnicode_Type)}});
    node_type.attr("fromS") = from_s;
    host::add_method(node_type, &TO_STR_DEF);
    host::remember_natives(node_type, node_ops, NODE_OPS);

    m.attr("Tree") = node_type;

    nb::handle list_type((PyObject *)&PyList_Type);
    nb::handle int_type((PyObject *)&PyLong_Type);
    nb::handle dict_type((PyObject *)&PyDict_Type);
    nb::handle object_type((PyObject *)&PyBaseObject_Type);

    m.attr("parseSExpression") = make_function(m, &PARSE_DEF);
    nb::object index_tree_function = make_function(m, &INDEX_TREE_DEF);
    L.index_tree = index_tree_function.ptr();
    m.attr("indexTree") = through_locals(shim, index_tree_function,
                                         {{"indexToLeftRange", list_type}, {"indexToLabel", list_type}});
    // Held for the identity test of indexed_tree, for the module's lifetime.
    index_tree_function.release();
    m.attr("countElements") = make_function(m, &COUNT_DEF);
    m.attr("calcEditDistance") = make_function(m, &EDIT_DEF);
    m.attr("calcTreeEditDistance") = through_locals(shim, make_function(m, &TREE_EDIT_DEF),
                                                    {{"numNodes2", int_type},
                                                     {"numNodes1", int_type},
                                                     {"indexToLeftRange2", list_type},
                                                     {"indexToLabel2", list_type},
                                                     {"indexToLeftRange1", list_type},
                                                     {"indexToLabel1", list_type},
                                                     {"memo", dict_type},
                                                     {"tree2", object_type},
                                                     {"tree1", object_type}});
    m.attr("_unpickle_TreeNode") = make_function(m, &UNPICKLE_DEF);
}
