// korvo._pycedar: the package's trie dictionaries, text keys to 64-bit
// integers, on the key index of lib/trie. The string ID maps and the rule
// tables bind this module under the name `pycedar`.
//
//   d = pycedar.dict(str)          # or pycedar.dict()
//   d["ab"] = 1; d.update("abc", 2)
//   "ab" in d, d["ab"], d.num_keys(), len(d)
//   n = d.get_node("ab"); n.track() -> (node, length); n.key(); n.value()
//   d.get_node("") -> the root, track (0, 0), whether or not "" is stored
//   d.trie.suffix(*n.track()) -> "ab"
//   d.find_keys("a") -> iterator of the keys starting with "a"
//   d.predict("a") -> iterator of their nodes; d.nodes() -> all nodes, in
//   node order
//   d.erase("ab"); pickle.dumps(d)
//
// Keys are any texts (a text holding "\0" is its own key; the empty text is
// node 0); a track's length counts UTF-8 bytes. Walks give keys in the order
// of their code points and survive changes of the dictionary: they go on with
// the first key after the last one they gave.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "classes/trie/text_keys.hpp"
#include "classes/trie/trie_node.hpp"
#include "host/args.hpp"
#include "host/entry.hpp"
#include "host/module.hpp"
#include "host/native.hpp"
#include "host/objects.hpp"
#include "trie/key_index.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace nb = nanobind;
namespace host = korvo::host;
using korvo::trie::KeyIndex;
using korvo::trie::text_of;

namespace {

KeyIndex &index_of(nb::handle self) {
    if (!nb::inst_ready(self))
        host::raise(PyExc_TypeError, "%.200s object is not initialized", Py_TYPE(self.ptr())->tp_name);
    return *nb::inst_ptr<KeyIndex>(self);
}

std::string_view key_of(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        host::raise(PyExc_TypeError, "trie keys are texts, not %.200s", Py_TYPE(key.ptr())->tp_name);
    return korvo::trie::utf8_of(key);
}

KeyIndex::Value value_of(nb::handle value) {
    if (!PyLong_Check(value.ptr()))
        host::raise(PyExc_TypeError, "trie values are integers, not %.200s", Py_TYPE(value.ptr())->tp_name);
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// A node number or key length: a host integer read as size_t, so a
// negative one raises OverflowError.
size_t size_of(nb::handle number) {
    size_t n = PyLong_AsSize_t(host::checked(PyNumber_Index(number.ptr())).ptr());
    if (n == static_cast<size_t>(-1) && PyErr_Occurred())
        throw nb::python_error();
    return n;
}

[[noreturn]] void raise_key_error(nb::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}

// One stored key (classes/trie/trie_node.hpp). A node whose key was erased
// (or replaced under its number) refuses to answer.
using Node = korvo::trie::TrieNode;

std::string_view node_text(const Node &n) { return index_of(n.owner).suffix(n.node, n.length); }

// The trie member of a dictionary: resolves tracks.
struct TrieView {
    nb::object owner;
};

// A walk over the keys that start with a prefix, giving texts or nodes.
struct Walk {
    bool done = false;
    nb::object owner;
    std::unique_ptr<KeyIndex::Cursor> cursor;  // none: all nodes in node order
    std::size_t next_node = 0;
    bool nodes = false;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(owner.ptr());
        return 0;
    }
    void clear() { host::drop(owner); }
};

// Set once while the module loads.
struct ModuleRefs {
    host::ModuleRef walk;  // the walks' hidden type
} refs;

PyObject *walk_item(Walk &walk) {
    if (!walk.owner.is_valid()) {
        walk.done = true;
        return nullptr;
    }
    KeyIndex &index = index_of(walk.owner);
    KeyIndex::Node node = walk.cursor ? index.next(*walk.cursor) : index.next_node(walk.next_node);
    if (node == KeyIndex::no_node) {
        walk.done = true;
        walk.cursor.reset();
        return nullptr;
    }
    std::string_view key = index.key(node);
    if (!walk.nodes)
        return text_of(key).release().ptr();
    return nb::cast(Node{walk.owner, node, static_cast<std::uint32_t>(key.size())}).release().ptr();
}

// A walk over the keys that start with `prefix` in code-point order, or,
// without a prefix, over all nodes in node order.
nb::object walk(nb::handle self, nb::handle prefix, bool nodes) {
    index_of(self);
    std::unique_ptr<KeyIndex::Cursor> cursor;
    if (prefix.is_valid())
        cursor = std::make_unique<KeyIndex::Cursor>(std::string(key_of(prefix)));
    nb::object w = host::new_instance<Walk>(refs.walk.type());
    Walk &state = *nb::inst_ptr<Walk>(w);
    state.owner = nb::borrow(self);
    state.cursor = std::move(cursor);
    state.nodes = nodes;
    return w;
}

// The hot operations are raw slots: no argument dispatch per call.
PyObject *dict_subscript(PyObject *self, PyObject *key) noexcept {
    return host::guarded([&]() -> PyObject * {
        const KeyIndex::Value *value = index_of(self).value(key_of(key));
        if (!value)
            raise_key_error(key);
        return PyLong_FromLongLong(*value);
    });
}

int dict_ass_subscript(PyObject *self, PyObject *key, PyObject *value) noexcept {
    return host::guarded_or(-1, [&] {
        KeyIndex &index = index_of(self);
        std::string_view k = key_of(key);
        if (!value) {
            if (!index.erase(k))
                raise_key_error(key);
            return 0;
        }
        try {
            index.store(k, value_of(value));
        } catch (const std::length_error &e) {
            // A key or key set the trie cannot hold: the caller's ValueError.
            host::raise(PyExc_ValueError, "%s", e.what());
        }
        return 0;
    });
}

int dict_contains(PyObject *self, PyObject *key) noexcept {
    return host::guarded_or(-1, [&]() -> int {
        if (!PyUnicode_Check(key))
            return 0;
        return index_of(self).find(korvo::trie::utf8_of(key)) != KeyIndex::no_node;
    });
}

Py_ssize_t dict_length(PyObject *self) noexcept {
    return host::guarded_or<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(index_of(self).size()); });
}

PyType_Slot dict_slots[] = {
    {Py_mp_subscript, reinterpret_cast<void *>(dict_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(dict_ass_subscript)},
    {Py_mp_length, reinterpret_cast<void *>(dict_length)},
    {Py_sq_contains, reinterpret_cast<void *>(dict_contains)},
    {0, nullptr},
};

nb::tuple node_track(const Node &n) { return nb::make_tuple(n.node, n.length); }
nb::object node_key(const Node &n) { return text_of(node_text(n)); }

KeyIndex::Value node_value(const Node &n) {
    node_text(n);
    return index_of(n.owner).value_at(n.node);
}

nb::object trie_suffix(const TrieView &t, nb::handle node, nb::handle length) {
    return text_of(index_of(t.owner).suffix(size_of(node), size_of(length)));
}

void dict_init(KeyIndex *self, nb::handle key_type) {
    if (!key_type.is_none() && !key_type.is(reinterpret_cast<PyObject *>(&PyUnicode_Type)))
        host::raise(PyExc_TypeError, "trie dictionaries are keyed by str, not %.200R", key_type.ptr());
    new (self) KeyIndex();
}

void dict_update(nb::handle self, nb::handle key, nb::handle value) {
    index_of(self).store(key_of(key), value_of(value));
}

void dict_erase(nb::handle self, nb::handle key) {
    if (!index_of(self).erase(key_of(key)))
        raise_key_error(key);
}

size_t dict_num_keys(nb::handle self) { return index_of(self).size(); }

Node dict_get_node(nb::handle self, nb::handle key) {
    std::string_view k = key_of(key);
    // The empty key's node is the root, stored or not.
    KeyIndex::Node node = k.empty() ? 0 : index_of(self).find(k);
    if (node == KeyIndex::no_node)
        raise_key_error(key);
    return Node{nb::borrow(self), node, static_cast<std::uint32_t>(k.size())};
}

TrieView dict_trie(nb::handle self) {
    index_of(self);
    return TrieView{nb::borrow(self)};
}

nb::object dict_nodes(nb::handle self) { return walk(self, nb::handle(), true); }
nb::object dict_predict(nb::handle self, nb::handle prefix) { return walk(self, prefix, true); }
nb::object dict_find_keys(nb::handle self, nb::handle prefix, nb::handle) { return walk(self, prefix, false); }

nb::bytes dict_getstate(nb::handle self) {
    std::string data = index_of(self).serialize();
    return nb::bytes(data.data(), data.size());
}

// The state is checked whole before the dictionary takes it.
void dict_setstate(nb::handle self, nb::handle state) {
    if (!PyBytes_Check(state.ptr()))
        host::raise(PyExc_TypeError, "a trie dictionary's state is bytes, not %.200s", Py_TYPE(state.ptr())->tp_name);
    KeyIndex loaded =
        KeyIndex::load(std::string_view(PyBytes_AS_STRING(state.ptr()), PyBytes_GET_SIZE(state.ptr())));
    if (nb::inst_ready(self)) {
        nb::inst_ptr<KeyIndex>(self)->assign(std::move(loaded));
    } else {
        new (nb::inst_ptr<KeyIndex>(self)) KeyIndex(std::move(loaded));
        nb::inst_mark_ready(self);
    }
}

}  // namespace

KORVO_MODULE(_pycedar, m) {
    m.doc() = "Dictionaries from texts to integers with prefix search and stable node tracks";

    nb::class_<Node>(m, "node", "A stored key of a trie dictionary")
        .def("track", &node_track, "(node number, key length in UTF-8 bytes) of the key")
        .def("key", &node_key, "The key text")
        .def("value", &node_value, "The stored integer");

    nb::class_<TrieView>(m, "trie", "The trie of a dictionary, which resolves tracks")
        .def("suffix", &trie_suffix, nb::arg("node_id"), nb::arg("length"),
             "The key text of the track (node_id, length); ValueError when the dictionary holds no such key");

    refs.walk = nb::handle(reinterpret_cast<PyObject *>(host::hidden_generator_type<Walk, walk_item>(m, "_walk")));

    nb::class_<KeyIndex>(m, "dict", nb::type_slots(dict_slots),
                         "Dictionary from texts to 64-bit integers, with prefix search")
        .def("__init__", &dict_init, nb::arg("key_type").none() = nb::none())
        .def("update", &dict_update, nb::arg("key"), nb::arg("value"), "Stores value under key")
        .def("erase", &dict_erase, nb::arg("key"), "Removes key; KeyError when absent")
        .def("num_keys", &dict_num_keys, "The number of keys")
        .def("get_node", &dict_get_node, nb::arg("key"), "The node of a stored key; KeyError when absent")
        .def_prop_ro("trie", &dict_trie, "The trie, which resolves tracks")
        .def("nodes", &dict_nodes, "Iterator of the nodes of all keys, in node order")
        .def("predict", &dict_predict, nb::arg("prefix"),
             "Iterator of the nodes of the keys that start with prefix, with key() and value()")
        .def("find_keys", &dict_find_keys, nb::arg("prefix"), nb::arg("force").none() = true,
             "Iterator of the keys that start with prefix, in code-point order; force is accepted and ignored")
        .def("__getstate__", &dict_getstate)
        .def("__setstate__", &dict_setstate, nb::arg("state"));
}
