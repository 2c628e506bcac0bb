// Pickling of IDMap and Dict (their fields, checked against a checksum of the
// field list when restored); TwoWayIDMap refuses it.
#include "trie/maps.hpp"

#include "host/functions.hpp"
#include "host/pickling.hpp"

namespace korvo::trie_module {

namespace {

constexpr long IDMAP_CHECKSUM = 0x319b63f;
constexpr const char *IDMAP_FIELDS = "dict, numEmpty, unusedIDs";
constexpr long DICT_CHECKSUM = 0x775ef3e;
constexpr const char *DICT_FIELDS = "idmap, objectList";

// The state tuple of __setstate__, with at least `fields` items.
nb::tuple state_of(nb::handle state_object, size_t fields) {
    if (state_object.is_none())
        host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    nb::tuple state = host::state_tuple(state_object);
    if (state.size() < fields)
        host::raise(PyExc_IndexError, "tuple index out of range");
    return state;
}

// The instance of `cls` that the class's allocation alone makes.
nb::object allocate(nb::handle cls, PyTypeObject *base) {
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), base))
        host::raise(PyExc_TypeError, "%.200R is not a subtype of %.200s", cls.ptr(), base->tp_name);
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    nb::object empty = nb::steal(PyTuple_New(0));
    return host::checked(type->tp_new(type, empty.ptr(), nullptr));
}

// The reduction of an instance whose C-level fields are `fields`, through
// the module's function `unpickler`; __setstate__ restores the state when
// an object field is set or the instance has a dictionary.
nb::object reduce_fields(nb::handle self, nb::tuple fields, bool fields_set, const char *unpickler, long checksum) {
    bool had_dict = false;
    nb::tuple state = host::with_instance_dict(self, fields, had_dict);
    return host::reduce(self, refs.module.attr(unpickler), checksum, state, had_dict || fields_set);
}

// An instance of `cls` (a subclass of `base`) restored from `state` by
// `restore`, once the checksum shows the fields are the ones pickled.
nb::object unpickle(nb::handle cls, nb::handle checksum, nb::handle state, long expected, const char *fields,
                    PyTypeObject *base, void (*restore)(nb::handle, nb::handle)) {
    host::check_checksum(checksum, expected, fields);
    nb::object instance = allocate(cls, base);
    if (!state.is_none())
        restore(instance, state);
    return instance;
}

// Protocols 0 and 1 cannot pickle the trie dictionary inside a map: say so
// rather than let the dictionary's own refusal speak. The reduction comes
// first, so a class that refuses pickling altogether says that.
nb::object reduce_ex(nb::handle self, nb::handle protocol) {
    nb::object reduction = self.attr("__reduce__")();
    const int asked = host::as_int(protocol);
    if (asked < 2)
        host::raise(PyExc_TypeError, "pickling %.200s needs protocol 2 or later, not protocol %d",
                    Py_TYPE(self.ptr())->tp_name, asked);
    return reduction;
}

// IDMap

nb::object idmap_reduce(nb::handle self) {
    IDMap &m = map_of(self);
    return reduce_fields(self, nb::make_tuple(m.dict, m.numEmpty, m.unusedIDs),
                         !m.dict.is_none() || !m.unusedIDs.is_none(), "_unpickle_IDMap", IDMAP_CHECKSUM);
}

void idmap_restore(nb::handle self, nb::handle state_object) {
    nb::tuple state = state_of(state_object, 3);
    IDMap &m = host::init_payload<IDMap>(self, refs.idmap.type());
    nb::object dict = state[0];
    int num_empty = host::as_int(state[1]);
    nb::object unused = state[2];
    if (!unused.is_none() && !PyList_CheckExact(unused.ptr()))
        host::raise_expected("list", unused);
    m.dict = dict;
    m.numEmpty = num_empty;
    m.unusedIDs = unused;
    host::restore_instance_dict(self, state, 3);
}

nb::object unpickle_idmap(nb::handle cls, nb::handle checksum, nb::handle state) {
    return unpickle(cls, checksum, state, IDMAP_CHECKSUM, IDMAP_FIELDS, refs.idmap.type(), idmap_restore);
}

// TwoWayIDMap

// The refusal says what the user can pickle instead.
[[noreturn]] void refuse_pickling() {
    host::raise(PyExc_TypeError,
                "self.keyList cannot be converted to a Python object for pickling: TwoWayIDMap cannot be pickled "
                "(IDMap can)");
}

nb::object two_way_reduce(nb::handle) { refuse_pickling(); }
void two_way_setstate(nb::handle, nb::handle) { refuse_pickling(); }

// Dict

nb::object dict_reduce(nb::handle self) {
    Dict &d = dict_of(self);
    return reduce_fields(self, nb::make_tuple(d.idmap, d.objectList), !d.idmap.is_none() || !d.objectList.is_none(),
                         "_unpickle_Dict", DICT_CHECKSUM);
}

void dict_restore(nb::handle self, nb::handle state_object) {
    nb::tuple state = state_of(state_object, 2);
    Dict &d = host::init_payload<Dict>(self, refs.dict.type());
    nb::object map = state[0];
    if (!map.is_none() && !PyObject_TypeCheck(map.ptr(), refs.idmap.type()))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(map.ptr())->tp_name,
                    "korvo.data_structs.trie.IDMap");
    nb::object values = state[1];
    if (!values.is_none() && !PyList_CheckExact(values.ptr()))
        host::raise_expected("list", values);
    d.idmap = map;
    d.objectList = values;
    host::restore_instance_dict(self, state, 2);
}

nb::object unpickle_dict(nb::handle cls, nb::handle checksum, nb::handle state) {
    return unpickle(cls, checksum, state, DICT_CHECKSUM, DICT_FIELDS, refs.dict.type(), dict_restore);
}

constexpr std::tuple IDMAP_PICKLING{
    host::def<idmap_reduce>(host::signature("IDMap.__reduce__", {"self"}, "Pickling support.")),
    host::def<reduce_ex>(
        host::signature("IDMap.__reduce_ex__", {"self", "protocol"}, "Pickling support: protocol 2 or later.")),
    host::def<idmap_restore>(host::signature("IDMap.__setstate__", {"self", "state"}, "Pickling support.")),
};
constexpr std::tuple TWO_WAY_PICKLING{
    host::def<two_way_reduce>(host::signature("TwoWayIDMap.__reduce__", {"self"}, "Refused.")),
    host::def<two_way_setstate>(host::signature("TwoWayIDMap.__setstate__", {"self", "state"}, "Refused.")),
};
constexpr std::tuple DICT_PICKLING{
    host::def<dict_reduce>(host::signature("Dict.__reduce__", {"self"}, "Pickling support.")),
    host::def<reduce_ex>(
        host::signature("Dict.__reduce_ex__", {"self", "protocol"}, "Pickling support: protocol 2 or later.")),
    host::def<dict_restore>(host::signature("Dict.__setstate__", {"self", "state"}, "Pickling support.")),
};
constexpr std::tuple UNPICKLE_FUNCTIONS{
    host::def<unpickle_idmap>(
        host::signature("_unpickle_IDMap", {"cls", "checksum", "state"}, "Restores a pickled IDMap.")),
    host::def<unpickle_dict>(
        host::signature("_unpickle_Dict", {"cls", "checksum", "state"}, "Restores a pickled Dict.")),
};

}  // namespace

void register_idmap_pickling(nb::module_ &m, nb::handle cls) {
    host::add_methods<IDMAP_PICKLING>(m, cls);
}

void register_two_way_pickling(nb::module_ &m, nb::handle cls) {
    host::add_methods<TWO_WAY_PICKLING>(m, cls);
}

void register_dict_pickling(nb::module_ &m, nb::handle cls) {
    host::add_methods<DICT_PICKLING>(m, cls);
}

void register_unpickle_functions(nb::module_ &m) {
    host::add_functions<UNPICKLE_FUNCTIONS>(m);
}

}  // namespace korvo::trie_module
