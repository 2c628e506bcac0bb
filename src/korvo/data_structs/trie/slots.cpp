// The mapping slots of the maps and the Dict: item access, item deletion,
// length and iteration, each through the class's table of operations.
#include "trie/maps.hpp"

#include "host/entry.hpp"

namespace korvo::trie_module {

namespace {

// 0 after `body` ran, -1 with the host error set after it threw.
template <class Body>
int slot_status(Body &&body) noexcept {
    return host::guarded_or(-1, [&] {
        body();
        return 0;
    });
}

// Reading `m[key]` can change the map: call_append adds an absent key and gives back its new ID,
// so the lookup is also the way to insert.
PyObject *idmap_subscript(PyObject *self, PyObject *key) noexcept {
    return host::guarded([&]() -> PyObject * {
        // Comes before call_append, so a key refused here leaves the map as it was.
        require_text(key);
        return PyLong_FromLong(call_append(self, key));
    });
}

int idmap_ass_subscript(PyObject *self, PyObject *key, PyObject *value) noexcept {
    return slot_status([&] {
        // The host uses one slot for `m[key] = v` and `del m[key]`; a null value marks the
        // deletion. Assignment is refused before the key is checked.
        if (value)
            host::raise(PyExc_NotImplementedError, "Subscript assignment not supported by %.200s",
                        full_name(Py_TYPE(self)).c_str());
        require_text(key);
        call_remove(self, key);
    });
}

// The empty key is counted in numEmpty, apart from num_keys(): three other keys plus the empty one
// give 3 + 1 = 4.
Py_ssize_t idmap_length(PyObject *self) noexcept {
    return host::guarded_or<Py_ssize_t>(-1, [&] {
        IDMap &m = map_of(self);
        return static_cast<Py_ssize_t>(m.num_keys() + m.numEmpty);
    });
}

PyObject *dict_subscript(PyObject *self, PyObject *key) noexcept {
    return host::entry_result([&] { return subscript(self, key); });
}

int dict_ass_subscript(PyObject *self, PyObject *key, PyObject *value) noexcept {
    return slot_status([&] {
        require_text(key);
        if (value)
            dict_of(self).set(key, value);
        else
            call_dict_remove(self, key);
    });
}

// The key map decides the length, not the value list; a failure inside nb::len throws and becomes
// -1.
Py_ssize_t dict_length(PyObject *self) noexcept {
    return host::guarded_or<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(nb::len(key_map(dict_of(self)))); });
}

}  // namespace

// Needs no guard, since the call reports failure by a null result. The method is looked up by name
// on the instance, so a subclass's override drives iteration too and must return an iterator.
PyObject *idmap_iter(PyObject *self) noexcept {
    return PyObject_CallMethodNoArgs(self, idmap_ops[MAP_KEYS].interned);
}

PyObject *dict_iter(PyObject *self) noexcept {
    return PyObject_CallMethodNoArgs(self, dict_ops[DICT_KEYS_OP].interned);
}

// The slots of IDMap and of TwoWayIDMap, which differ in their instance data.
template <class Map>
PyType_Slot map_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(host::construct_new<Map>)},
    {Py_tp_traverse, reinterpret_cast<void *>(host::traverse_slot<Map>)},
    {Py_tp_clear, reinterpret_cast<void *>(host::clear_slot<Map>)},
    {Py_mp_subscript, reinterpret_cast<void *>(idmap_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(idmap_ass_subscript)},
    {Py_mp_length, reinterpret_cast<void *>(idmap_length)},
    {Py_tp_iter, reinterpret_cast<void *>(idmap_iter)},
    {0, nullptr},
};

PyType_Slot *const idmap_slots = map_slots<IDMap>;
PyType_Slot *const two_way_slots = map_slots<TwoWayIDMap>;

// A Dict can be one of its own values; traverse and clear let the cycle collector free such a
// cycle.
PyType_Slot dict_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(host::construct_new<Dict>)},
    {Py_tp_traverse, reinterpret_cast<void *>(host::traverse_slot<Dict>)},
    {Py_tp_clear, reinterpret_cast<void *>(host::clear_slot<Dict>)},
    {Py_mp_subscript, reinterpret_cast<void *>(dict_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(dict_ass_subscript)},
    {Py_mp_length, reinterpret_cast<void *>(dict_length)},
    {Py_tp_iter, reinterpret_cast<void *>(dict_iter)},
    {0, nullptr},
};

}  // namespace korvo::trie_module
