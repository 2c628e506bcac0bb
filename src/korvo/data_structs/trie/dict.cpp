// Dict: a text-keyed dictionary of any values, the values in a list at the
// IDs its key map (an IDMap) gives the keys.
#include "trie/maps.hpp"

#include "host/functions.hpp"

namespace korvo::trie_module {

Dict &dict_of(nb::handle self) { return host::payload<Dict>(self, refs.dict.type()); }

// The value list, checked before anything changes.
nb::list &Dict::values_list() {
    // objectList is None until dict_init has run, so a Dict without its constructor's work raises
    // TypeError here. List subclasses pass the check.
    if (!PyList_Check(objectList.ptr()))
        host::raise(PyExc_TypeError, "the value list of the Dict is %.200s, not a list",
                    Py_TYPE(objectList.ptr())->tp_name);
    // This is a reference to the member itself. Callers copy it into an nb::list of their own,
    // which keeps the list alive while host code runs.
    return static_cast<nb::list &>(objectList);
}

nb::object element(nb::handle list, long n) {
    if (n < 0 || n >= PyList_GET_SIZE(list.ptr()))
        host::raise(PyExc_IndexError, "ID %ld is outside the value list (size %zd)", n, PyList_GET_SIZE(list.ptr()));
    return nb::borrow(PyList_GET_ITEM(list.ptr(), n));
}

nb::handle key_map(const Dict &d) {
    // idmap too is None until dict_init sets it. The handle returned is borrowed, so the Dict must
    // keep its map while a caller uses it.
    if (d.idmap.is_none())
        host::raise(PyExc_TypeError, "the Dict has no key map");
    return d.idmap;
}

// With the list [None, x, y] and a key of ID 2 this gives y. Any negative ID counts as absent, and
// the value list is then not looked at.
nb::object Dict::get(nb::handle key, nb::handle default_value) {
    long n = call_str2id(key_map(*this), key);
    if (n < 0)
        return nb::borrow(default_value);
    nb::list list = values_list();
    return element(list, n);
}

// The slot of a removed key is set to None and not cut out, since the other keys' IDs are
// positions in the same list. With a at 1 and b at 2, removing a turns [None, x, y] into [None,
// None, y], and b still finds y at 2.
nb::object Dict::remove(nb::handle key) {
    nb::handle map = key_map(*this);
    // Fetched before the key map changes, so a Dict whose value list is not a list raises while
    // the key is still there.
    nb::list list = values_list();
    long n = call_remove(map, key);
    if (n < 0)
        raise_key_error(key);
    // This reference keeps the value alive for the caller, because the next step drops the list's
    // own.
    nb::object value = element(list, n);
    // PyList_SetItem takes over the reference it is given, hence the release().
    if (PyList_SetItem(list.ptr(), n, nb::none().release().ptr()) < 0)
        throw nb::python_error();
    return value;
}

// The key map picks the ID and the list follows. An ID below the size is a known key, a reused ID
// or the empty key's slot 0, and its slot is overwritten; an ID equal to the size is new and
// appended. With [None, x], ID 1 replaces x and ID 2 extends the list.
nb::object Dict::set(nb::handle key, nb::handle value) {
    nb::handle map = key_map(*this);
    nb::list list = values_list();
    long n = call_append(map, key);
    // Read only after call_append, which may run a subclass's method that changes the list.
    Py_ssize_t size = PyList_GET_SIZE(list.ptr());
    // An ID beyond the size would leave slots without a key between the end of the list and the
    // new value.
    if (n < 0 || n > size)
        host::raise(PyExc_ValueError, "ID %ld does not fit the value list (size %zd)", n, size);
    if (n < size) {
        if (PyList_SetItem(list.ptr(), n, nb::borrow(value).release().ptr()) < 0)
            throw nb::python_error();
    } else if (PyList_Append(list.ptr(), value.ptr()) < 0) {
        throw nb::python_error();
    }
    return nb::borrow(value);
}

namespace {

// Item access ends here, so a subclass's get also decides what d[key] returns.
nb::object call_get(nb::handle self, nb::handle key, nb::handle default_value) {
    if (nb::object method = host::override_of(self, refs.dict.type(), dict_ops[GET]); method.is_valid())
        return method(key, default_value);
    return dict_of(self).get(key, default_value);
}

// Whether `key in d` can be answered by one lookup: an exact text, and no
// class on the way (the Dict's, its key map's) replaces how the keys are
// walked or looked up, so the walk would give the same answer.
bool direct_membership(nb::handle self, const Dict &d, nb::handle key) {
    if (!PyUnicode_CheckExact(key.ptr()))
        return false;
    PyTypeObject *type = Py_TYPE(self.ptr());
    // A plain Dict passes at once; a subclass must still have the iterator and keys of Dict.
    if (type != refs.dict.type() && (type->tp_iter != dict_iter || !host::resolves_to(self, dict_ops[DICT_KEYS_OP])))
        return false;
    // When the map is None, its type is no subtype of IDMap and the answer is false, so the cast
    // below is never reached with it.
    nb::handle map = d.idmap;
    PyTypeObject *map_type = Py_TYPE(map.ptr());
    if (map_type != refs.idmap.type() &&
        (!PyType_IsSubtype(map_type, refs.idmap.type()) || map_type->tp_iter != idmap_iter ||
         !host::resolves_to(map, idmap_ops[MAP_KEYS]) || !host::resolves_to(map, idmap_ops[STR2ID])))
        return false;
    // The C++ instance may be read only once it is constructed, and the lookup needs a trie
    // dictionary whose index can be reached directly.
    return nb::inst_ready(map) && key_index(nb::inst_ptr<IDMap>(map)->dict) != nullptr;
}

bool contains(nb::handle self, nb::handle key) {
    Dict &d = dict_of(self);
    if (direct_membership(self, d, key))
        return nb::inst_ptr<IDMap>(d.idmap)->str2id(key) >= 0;
    // Gives 1, 0, or -1 with the host's error set.
    int found = PySequence_Contains(self.ptr(), key.ptr());
    if (found < 0)
        throw nb::python_error();
    return found != 0;
}

}  // namespace

nb::object call_dict_remove(nb::handle self, nb::handle key) {
    if (nb::object method = host::override_of(self, refs.dict.type(), dict_ops[DICT_REMOVE]); method.is_valid())
        return method(key);
    return dict_of(self).remove(key);
}

// Presence is tested first, so the None passed as default cannot be mistaken for a missing key. An
// absent key of another type therefore raises KeyError, and the type check only meets keys that
// were found.
nb::object subscript(nb::handle self, nb::handle key) {
    if (!contains(self, key))
        raise_key_error(key);
    require_text(key);
    return call_get(self, key, nb::none());
}

// Presence decides, not the value: a key stored with None keeps it and None is returned.
nb::object Dict::setdefault(nb::handle self, nb::handle key, nb::handle value) {
    // None is the empty key here as everywhere: a value stored under it is
    // kept.
    bool present = key.is_none() ? call_str2id(key_map(*this), key) >= 0 : contains(self, key);
    if (present)
        return key.is_none() ? call_get(self, key, nb::none()) : subscript(self, key);
    return set(key, value);
}

// ------------------------------------------------------------ methods

namespace {

// Slot 0 belongs to the empty key, so the list starts with one None. The first text key gets ID 1,
// which equals the size 1, and its value is appended. Running this again replaces both map and
// list.
void dict_init(nb::handle self) {
    Dict &d = dict_of(self);
    d.idmap = host::checked(PyObject_CallNoArgs(refs.idmap.ptr()));
    nb::list values;
    values.append(nb::none());
    d.objectList = values;
}

nb::object dict_get_method(nb::handle self, nb::handle key, nb::handle default_value) {
    require_key(key);
    return dict_of(self).get(key, default_value);
}

nb::object dict_setdefault_method(nb::handle self, nb::handle key, nb::handle value) {
    require_key(key);
    return dict_of(self).setdefault(self, key, value);
}

nb::object dict_remove_method(nb::handle self, nb::handle key) {
    require_key(key);
    return dict_of(self).remove(key);
}

// A false key, such as the empty text, raises KeyError and gets no answer. Other keys are looked
// for in the key map itself, so a subclass's keys on the Dict has no say.
bool dict_has(nb::handle self, nb::handle key) {
    if (!host::truth(key))
        raise_key_error(key);
    return host::contains(key_map(dict_of(self)), key);
}

// Looked up as an attribute, so a key map of a subclass supplies its own keys.
nb::object dict_keys(nb::handle self) { return key_map(dict_of(self)).attr("keys")(); }
// Yield has no member for values; for a Dict, ids selects them.
nb::object dict_values(nb::handle self) { return dict_walk(self, Yield::ids); }
nb::object dict_items(nb::handle self) { return dict_walk(self, Yield::items); }

constexpr std::tuple DICT_METHODS{
    host::def<dict_init>(host::signature("Dict.__init__", {"self"}, "A new, empty dictionary.")),
    host::def<dict_get_method>(host::signature("Dict.get", {"self", "key", {"default", "None"}},
                                               "The value of key, or default when it is absent.")),
    // remove takes its key by position only: a one-argument method (METH_O).
    host::def<dict_remove_method>(
        host::documented("Dict.remove", {"self", "key"}, "Removes key and returns its value; KeyError when absent")
            .positional_only()),
    host::def<dict_setdefault_method>(host::signature("Dict.setdefault", {"self", "key", "value"},
                                                      "The value of key, after storing value when key is absent.")),
    host::def<dict_has>(host::signature("Dict.__has__", {"self", "key"}, "Whether key is present.")),
    host::def<dict_keys>(host::signature("Dict.keys", {"self"}, "Generator of the keys.")),
    host::def<dict_values>(host::signature("Dict.values", {"self"}, "Generator of the values, in key order.")),
    host::def<dict_items>(host::signature("Dict.items", {"self"}, "Generator of (key, value) pairs.")),
};

}  // namespace

void register_dict_methods(nb::module_ &m, nb::handle cls) {
    host::add_methods<DICT_METHODS>(m, cls);
}

}  // namespace korvo::trie_module
