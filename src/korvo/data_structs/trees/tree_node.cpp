// TreeNode: a labelled node with a list of child nodes, printed as a fully
// parenthesised S-expression.
//
// Two typed fields: `children` (a list or None, read-only as an attribute, the
// node's own list) and `label` (exactly a text, or None). checkValid and toStr
// are overridable: when the module's own code calls them (toStr checking a
// node, toStr printing a child, str() and repr()), a host subclass's
// replacement runs instead.
#include "helpers.hpp"
#include "module.hpp"

#include "host/functions.hpp"
#include "host/native.hpp"
#include "host/pickling.hpp"

#include <unordered_set>

namespace korvo::trees_module {

namespace {

using host::checked;
using host::truth;

constexpr long NODE_CHECKSUM = 0xccf372e;
constexpr char NODE_FIELDS[] = "children, label";
constexpr char NODE_TYPE_NAME[] = "korvo.data_structs.trees.TreeNode";

struct NodeFields {
    nb::object children = nb::none();
    nb::object label = nb::none();

    // The label is text; only the children can lead back to the node.
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(children.ptr());
        return 0;
    }
    void clear() { children = nb::none(); }
};

PyTypeObject *node_type() { return refs.node_type.type(); }
bool is_node(nb::handle value) { return PyObject_TypeCheck(value.ptr(), node_type()); }
NodeFields &fields(nb::handle self) { return host::payload<NodeFields>(self, node_type()); }

// The label rule: exactly a host text, or None.
void require_label(nb::handle value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr()))
        host::raise_expected("unicode", value);
}

// --- attributes ------------------------------------------------------------

PyObject *get_label(PyObject *self, void *) {
    return host::guarded([&] { return fields(self).label.inc_ref().ptr(); });
}

int set_label(PyObject *self, PyObject *value, void *) {
    try {
        NodeFields &node = fields(self);
        if (!value) {
            node.label = nb::none();
            return 0;
        }
        require_label(value);
        node.label = nb::borrow(value);
        return 0;
    } catch (nb::python_error &error) {
        error.restore();
    }
    return -1;
}

PyObject *get_children(PyObject *self, void *) {
    return host::guarded([&] { return fields(self).children.inc_ref().ptr(); });
}

PyGetSetDef NODE_GETSET[] = {
    {"children", get_children, nullptr, "The child nodes, in order: the node's own list.", nullptr},
    {"label", get_label, set_label, "The label: a text, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- overridable operations ------------------------------------------------

enum NodeOp { OP_CHECK_VALID, OP_TO_STR, NODE_OPS };
host::OwnMethod node_ops[NODE_OPS] = {{"checkValid"}, {"toStr"}};

nb::object node_override(nb::handle self, NodeOp op) { return host::override_of(self, node_type(), node_ops[op]); }

// The shallow test of one node: a node with children needs a label.
bool shallow_valid(nb::handle self) {
    NodeFields &node = fields(self);
    if (node.label.is_none())
        raise_no_len(node.label);
    if (PyUnicode_GET_LENGTH(node.label.ptr()) != 0)
        return true;
    if (node.children.is_none())
        raise_no_len(node.children);
    return PyList_GET_SIZE(node.children.ptr()) == 0;
}

// The type check of a child met while walking a tree; `operation` names what
// would be called on it.
void require_child_node(nb::handle child, const char *operation) {
    if (child.is_none())
        host::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", operation);
    if (!is_node(child))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(child.ptr())->tp_name,
                    NODE_TYPE_NAME);
}

// The nodes of the walk in progress, to refuse a tree that holds itself.
class Path {
public:
    void enter(nb::handle node) {
        if (!nodes_.insert(node.ptr()).second)
            raise_cycle();
    }
    void leave(nb::handle node) { nodes_.erase(node.ptr()); }

private:
    std::unordered_set<PyObject *> nodes_;
};

// A node being walked: holds the node and its children list while host code
// may run, and the position of the next child.
struct Frame {
    nb::object node;
    nb::object children;
    Py_ssize_t next = 0;

    // The next child, or nothing at the end; the list may change meanwhile.
    nb::object next_child() {
        if (next >= PyList_GET_SIZE(children.ptr()))
            return nb::object();
        return nb::borrow(PyList_GET_ITEM(children.ptr(), next++));
    }
};

// checkValid(deep): the shallow test of the node; in the deep form also of
// every node below it, children in order, stopping at the first that fails.
bool native_check_valid(nb::handle self, bool deep) {
    if (!shallow_valid(self))
        return false;
    if (!deep)
        return true;
    Path path;
    std::vector<Frame> stack;
    auto descend = [&](nb::handle node) {
        nb::object children = fields(node).children;
        if (children.is_none())
            host::raise(PyExc_TypeError, "'NoneType' object is not iterable");
        path.enter(node);
        stack.push_back({nb::borrow(node), children});
    };
    descend(self);
    while (!stack.empty()) {
        nb::object child = stack.back().next_child();
        if (!child.is_valid()) {
            path.leave(stack.back().node);
            stack.pop_back();
            continue;
        }
        require_child_node(child, "checkValid");
        if (!shallow_valid(child))
            return false;
        descend(child);
    }
    return true;
}

bool check_valid(nb::handle self, bool deep) {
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

// A piece of a node's text; None has the host's error for `text + None`.
void append_piece(std::vector<nb::object> &pieces, nb::handle piece) {
    if (piece.is_none())
        host::raise(PyExc_TypeError, "can only concatenate str (not \"NoneType\") to str");
    pieces.push_back(nb::borrow(piece));
}

// The text of a node that prints itself: the shallow check, "(label", and
// for a node with children its frame. Returns whether it pushed one.
bool open_node(nb::handle node, std::vector<nb::object> &pieces, std::vector<Frame> &stack, Path &path) {
    NodeFields &own = fields(node);
    if (!check_valid(node, false)) {
        nb::object state = nb::make_tuple(own.label, own.children);
        PyErr_SetObject(PyExc_ValueError, nb::make_tuple(state).ptr());
        throw nb::python_error();
    }
    nb::object children = own.children;
    pieces.push_back(nb::borrow(refs.open));
    append_piece(pieces, own.label);
    if (children.is_none() || PyList_GET_SIZE(children.ptr()) == 0) {
        pieces.push_back(nb::borrow(refs.close));
        return false;
    }
    pieces.push_back(nb::borrow(refs.blank));
    path.enter(node);
    stack.push_back({nb::borrow(node), children});
    return true;
}

// toStr as the node's own operation (not its replacement). Every node below
// prints through its toStr operation, replaced or not; the text is gathered
// as pieces and joined once.
nb::object native_to_str(nb::handle self) {
    std::vector<nb::object> pieces;
    std::vector<Frame> stack;
    // Whether each open node's children printed anything yet: a blank goes
    // only after a non-empty text.
    std::vector<bool> printed;
    Path path;
    if (open_node(self, pieces, stack, path))
        printed.push_back(false);
    while (!stack.empty()) {
        nb::object child = stack.back().next_child();
        if (!child.is_valid()) {
            pieces.push_back(nb::borrow(refs.close));
            path.leave(stack.back().node);
            stack.pop_back();
            printed.pop_back();
            continue;
        }
        require_child_node(child, "toStr");
        if (printed.back())
            pieces.push_back(nb::borrow(refs.blank));
        if (nb::object replaced = node_override(child, OP_TO_STR)) {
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
    return checked(PyUnicode_Join(refs.empty.ptr(), joined.ptr()));
}

nb::object to_str(nb::handle self) {
    if (nb::object replaced = node_override(self, OP_TO_STR))
        return overriding_text(replaced);
    return native_to_str(self);
}

PyObject *node_str(PyObject *self) {
    return host::entry_result([&] { return to_str(self); });
}

// module.fromS('<text>'), or module.fromS(__invalid__) when printing fails in
// any way.
PyObject *node_repr(PyObject *self) {
    return host::entry_result([&] {
        nb::object module_name = nb::str(nb::handle((PyObject *)Py_TYPE(self)).attr("__module__"));
        PyObject *shown = nullptr;
        try {
            shown = PyObject_Repr(to_str(self).ptr());
        } catch (nb::python_error &) {
        }
        if (!shown) {
            PyErr_Clear();
            return checked(PyUnicode_FromFormat("%U.fromS(__invalid__)", module_name.ptr()));
        }
        nb::object text = nb::steal(shown);
        return checked(PyUnicode_FromFormat("%U.fromS(%U)", module_name.ptr(), text.ptr()));
    });
}

PyType_Slot NODE_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void *>(host::construct_new<NodeFields>)},
    {Py_tp_traverse, reinterpret_cast<void *>(host::traverse_slot<NodeFields>)},
    {Py_tp_clear, reinterpret_cast<void *>(host::clear_slot<NodeFields>)},
    {Py_tp_getset, NODE_GETSET},
    {Py_tp_str, reinterpret_cast<void *>(node_str)},
    {Py_tp_repr, reinterpret_cast<void *>(node_repr)},
    {0, nullptr},
};

// --- methods ---------------------------------------------------------------------

void node_init(nb::handle self, nb::handle label) {
    NodeFields &node = host::init_payload<NodeFields>(self, node_type());
    node.children = nb::list();
    require_label(label);
    node.label = nb::borrow(label);
}

[[noreturn]] void raise_no_append() {
    host::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "append");
}

nb::handle append(nb::handle self, nb::handle node) {
    NodeFields &own = fields(self);
    if (is_node(node)) {
        if (own.children.is_none())
            raise_no_append();
        nb::borrow<nb::list>(own.children).append(node);
    } else if (PyUnicode_Check(node.ptr())) {
        host::require_exact(node, &PyUnicode_Type, "node", false);
        if (own.children.is_none())
            raise_no_append();
        // Held across the constructor, which runs host code.
        nb::object children = own.children;
        nb::object leaf = refs.node_type(node);
        nb::borrow<nb::list>(children).append(leaf);
    } else {
        host::raise(PyExc_TypeError, "No matching signature found");
    }
    return self;
}

bool check_valid_method(nb::handle self, bool deep) { return native_check_valid(self, deep); }

nb::object to_str_method(nb::handle self) { return native_to_str(self); }

nb::object from_s(nb::handle) { return refs.node_type(refs.empty); }

// --- pickling --------------------------------------------------------------------

void set_state(nb::handle self, nb::handle state) {
    if (state.is_none())
        host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    nb::tuple items = host::state_tuple(state);
    NodeFields &node = fields(self);
    nb::object children = checked(PySequence_GetItem(items.ptr(), 0));
    if (!children.is_none() && !PyList_CheckExact(children.ptr()))
        host::raise_expected("list", children);
    node.children = children;
    nb::object label = checked(PySequence_GetItem(items.ptr(), 1));
    require_label(label);
    node.label = label;
    host::restore_instance_dict(self, items, 2);
}

void setstate_method(nb::handle self, nb::handle state) {
    if (!state.is_none())
        host::state_tuple(state);
    set_state(self, state);
}

nb::tuple reduce(nb::handle self) {
    NodeFields &node = fields(self);
    bool had_dict = false;
    nb::tuple state = host::with_instance_dict(self, nb::make_tuple(node.children, node.label), had_dict);
    bool via_setstate = had_dict || !node.children.is_none() || !node.label.is_none();
    return host::reduce(self, global("_unpickle_TreeNode"), NODE_CHECKSUM, state, via_setstate);
}

nb::object unpickle(nb::handle cls, nb::handle checksum, nb::handle state) {
    host::check_checksum(nb::int_(host::as_long(checksum)), NODE_CHECKSUM, NODE_FIELDS);
    nb::object node = refs.node_type.attr("__new__")(cls);
    if (!state.is_none()) {
        host::state_tuple(state);
        set_state(node, state);
    }
    return node;
}

constexpr std::tuple SHIMMED_NODE_METHODS{
    host::def<append>(host::signature("TreeNode.append", {"self", "node"},
                                      "Appends `node` (a TreeNode, or a text made into a new leaf) to the "
                                      "children; returns this node, so appends chain.")),
    host::def<check_valid_method>(host::signature("TreeNode.checkValid", {"self", {"deep", "True"}},
                                                  "False when a node with children has an empty label; with `deep`, "
                                                  "every node below is tested too.")),
};
constexpr auto TO_STR = host::signature("TreeNode.toStr", {"self"},
                                        "The S-expression text of the node and its subtree, every node in "
                                        "parentheses: '(S (a) (NP (b)))'.");
constexpr auto FROM_S = host::signature("fromS", {"expr"}, "A new node with the empty label; `expr` is not read.");
constexpr std::tuple TREE_NODE_METHODS{
    host::def<node_init>(host::signature("TreeNode.__init__", {"self", "label"},
                                         "A node labelled `label` (a text or None), with no children yet.")),
    host::def<reduce>(host::signature("TreeNode.__reduce__", {"self"}, "Pickles the node with its subtree.")),
    host::def<setstate_method>(host::signature("TreeNode.__setstate__", {"self", "state"},
                                               "Restores (children, label[, instance dictionary]).")),
};
constexpr auto UNPICKLE = host::signature("_unpickle_TreeNode", {"cls", "checksum", "state"},
                                          "Restores a pickled TreeNode of the class `cls`.");

}  // namespace

void register_tree_node(nb::module_ &m) {
    auto cls = nb::class_<NodeFields>(m, "TreeNode", nb::type_slots(NODE_SLOTS),
                                      "A labelled tree node: a text label and a list of child nodes.");
    refs.node_type = cls;
    host::add_methods<TREE_NODE_METHODS>(m, cls);
}

void register_tree_node_methods(nb::module_ &m, nb::handle shim, nb::handle node_type_declared) {
    nb::handle cls = refs.node_type;
    host::add_methods<SHIMMED_NODE_METHODS>(m, cls);
    nb::object from_s_function = checked(PyStaticMethod_New(host::function_object<FROM_S, from_s>(m).ptr()));
    from_s_function = shim.attr("returns")(node_type_declared)(from_s_function);
    from_s_function = through_locals(shim, from_s_function, {{"expr", nb::handle((PyObject *)&PyUnicode_Type)}});
    cls.attr("fromS") = from_s_function;
    host::add_method<TO_STR, to_str_method>(m, cls);
    host::remember_own_methods(cls, node_ops, NODE_OPS);
}

void register_unpickle_function(nb::module_ &m) { host::add_function<UNPICKLE, unpickle>(m); }

}  // namespace korvo::trees_module
