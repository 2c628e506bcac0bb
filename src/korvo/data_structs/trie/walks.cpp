// The maps' keys/ids/items and the Dict's values/items: lazy generators of
// one hidden type, each walking its map as it is asked for the next item.
#include "trie/maps.hpp"

#include <memory>

namespace korvo::trie_module {

namespace {

// A walk's state. The objects a walk holds are fields of its state, so that
// the cycle collector sees them (a generator kept in its own map's instance
// dictionary is a cycle).
struct WalkState {
    nb::object self = nb::none(), source = nb::none(), results = nb::none();
    int phase = 0;
    virtual ~WalkState() = default;
    // The next item, or an invalid object at the end.
    virtual nb::object step() = 0;
};

struct Generator {
    bool done = false;
    std::shared_ptr<WalkState> state;

    int traverse(visitproc visit, void *arg) const {
        if (state) {
            Py_VISIT(state->self.ptr());
            Py_VISIT(state->source.ptr());
            Py_VISIT(state->results.ptr());
        }
        return 0;
    }
    void clear() { state.reset(); }
};

PyObject *generator_item(Generator &g) {
    // Held for the call: the step may drop the last other reference.
    std::shared_ptr<WalkState> state = g.state;
    if (!state) {
        g.done = true;
        return nullptr;
    }
    nb::object item = state->step();
    if (!item.is_valid()) {
        g.done = true;
        g.state.reset();
        return nullptr;
    }
    return item.release().ptr();
}

template <class State>
nb::object generator(nb::handle self, State state) {
    state.self = nb::borrow(self);
    nb::object g = host::new_instance<Generator>(refs.walk.type());
    nb::inst_ptr<Generator>(g)->state = std::make_shared<State>(std::move(state));
    return g;
}

nb::object walk_item(Yield what, nb::object key, nb::object id) {
    switch (what) {
    case Yield::keys:
        return key;
    case Yield::ids:
        return id;
    default:
        return nb::make_tuple(key, id);
    }
}

// The next item of a host iterator, or an invalid object at its end.
nb::object next_of(nb::handle iterator) {
    PyObject *next = PyIter_Next(iterator.ptr());
    if (!next) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return {};
    }
    return nb::steal(next);
}

// IDMap's keys/ids/items: the empty key first when present, then every
// entry of the trie dictionary (`source`) in its order, walked by a cursor,
// or through its predict() (`results`) when it is another kind of object.
struct IDMapWalk : WalkState {
    Yield what;
    std::unique_ptr<KeyIndex::Cursor> cursor;

    explicit IDMapWalk(Yield what) : what(what) {}

    nb::object step() override {
        IDMap &m = map_of(self);
        if (phase == 0) {
            phase = 1;
            if (m.numEmpty > 0)
                return walk_item(what, nb::str(""), nb::int_(0));
        }
        if (phase == 1) {
            phase = 2;
            source = m.dict;
            if (key_index(source))
                cursor = std::make_unique<KeyIndex::Cursor>("");
            else
                results = nb::iter(source.attr("predict")(nb::str("")));
        }
        if (cursor) {
            KeyIndex &index = *key_index(source);
            KeyIndex::Node node = index.next(*cursor);
            if (node == KeyIndex::no_node)
                return {};
            nb::object key = what == Yield::ids ? nb::object() : korvo::trie::text_of(index.key(node));
            nb::object id = what == Yield::keys ? nb::object() : nb::int_(index.value_at(node));
            return walk_item(what, key, id);
        }
        nb::object r = next_of(results);
        if (!r.is_valid())
            return {};
        nb::object key = what == Yield::ids ? nb::object() : r.attr("key")();
        nb::object id = what == Yield::keys ? nb::object() : r.attr("value")();
        return walk_item(what, key, id);
    }
};

// TwoWayIDMap's ids/keys/items: the slots in ID order, up to the size the
// list had when the loop started, and never past its current end.
struct TwoWayWalk : WalkState {
    Yield what;
    size_t next = 1;
    size_t end = 0;

    explicit TwoWayWalk(Yield what) : what(what) {}

    nb::object step() override {
        TwoWayIDMap &m = two_way_of(self);
        if (phase == 0) {
            phase = 1;
            if (what == Yield::ids && m.numEmpty == 1)
                return nb::int_(0);
        }
        if (phase == 1) {
            phase = 2;
            end = m.keyList.size();
        }
        while (next < end && next < m.keyList.size()) {
            size_t i = next++;
            if (m.keyList[i].empty())
                continue;
            if (what == Yield::ids)
                return nb::int_(i);
            nb::object key = key_text(m.keyList[i]);
            return what == Yield::keys ? key : nb::make_tuple(nb::int_(i), key);
        }
        return {};
    }
};

// Dict's values/items: the key map's ids or items (`source`), looked up by
// name when the generator starts, each ID read from the value list as it is
// reached.
struct DictWalk : WalkState {
    Yield what;

    explicit DictWalk(Yield what) : what(what) {}

    nb::object step() override {
        if (phase == 0) {
            phase = 1;
            source = nb::iter(key_map(dict_of(self)).attr(what == Yield::ids ? "ids" : "items")());
        }
        nb::object item = next_of(source);
        if (!item.is_valid())
            return {};
        // Read now: the key map's generator may have run host code.
        Dict &d = dict_of(self);
        if (what == Yield::ids)
            return element(d.values_list(), host::as_long(item));
        nb::tuple pair = nb::steal<nb::tuple>(host::checked(PySequence_Tuple(item.ptr())));
        if (pair.size() != 2)
            host::raise(PyExc_ValueError, "expected a (key, ID) pair, got %zu items", pair.size());
        nb::object key = pair[0];
        return nb::make_tuple(key, element(d.values_list(), host::as_long(pair[1])));
    }
};

}  // namespace

nb::object idmap_walk(nb::handle self, Yield what) {
    map_of(self);
    return generator(self, IDMapWalk(what));
}

nb::object two_way_walk(nb::handle self, Yield what) {
    two_way_of(self);
    return generator(self, TwoWayWalk(what));
}

nb::object dict_walk(nb::handle self, Yield what) {
    dict_of(self);
    return generator(self, DictWalk(what));
}

void register_walk_type(nb::module_ &m) {
    PyTypeObject *type = host::hidden_generator_type<Generator, generator_item>(m, "_generator");
    refs.walk = nb::handle(reinterpret_cast<PyObject *>(type));
}

}  // namespace korvo::trie_module
