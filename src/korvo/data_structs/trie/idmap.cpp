// IDMap: dense integer IDs for text keys, IDs of removed keys reused first.
#include "trie/maps.hpp"

#include "host/functions.hpp"

#include <stdexcept>

namespace korvo::trie_module {

IDMap &map_of(nb::handle self) { return host::payload<IDMap>(self, refs.idmap.type()); }

namespace {

// A host subclass's replacement of an operation of the map's class, which
// is TwoWayIDMap's own for append and remove on two-way maps.
nb::object map_override(nb::handle self, MapOp op) {
    // Instances of exactly the two classes skip the method lookup. An empty object tells the
    // caller to run the C++ operation.
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type == refs.idmap.type() || type == refs.two_way.type())
        return {};
    // Only append and remove have entries in two_way_ops; str2id and keys are compared with
    // IDMap's own methods on two-way maps too.
    if (op != STR2ID && op != MAP_KEYS && PyObject_TypeCheck(self.ptr(), refs.two_way.type()))
        return host::override_of(self, refs.two_way.type(), two_way_ops[op == APPEND ? TW_APPEND : TW_REMOVE]);
    return host::override_of(self, refs.idmap.type(), idmap_ops[op]);
}

// The freed-ID list, checked before anything changes.
void require_unused_list(nb::handle self, const IDMap &m) {
    // unusedIDs is None until initialize has run, which ends here as a TypeError.
    if (!PyList_Check(m.unusedIDs.ptr()))
        host::raise(PyExc_TypeError, "the freed-ID list of %.200s is %.200s, not a list", Py_TYPE(self.ptr())->tp_name,
                    Py_TYPE(m.unusedIDs.ptr())->tp_name);
}

}  // namespace

// The table of operations of an IDMap.
long call_str2id(nb::handle self, nb::handle key) {
    // Callers test only the sign of the result, so any negative number from a subclass's str2id
    // means absent.
    if (nb::object method = map_override(self, STR2ID); method.is_valid())
        return host::as_long(method(key));
    return map_of(self).str2id(key);
}

long call_append(nb::handle self, nb::handle key) {
    if (nb::object method = map_override(self, APPEND); method.is_valid())
        return host::as_long(method(key));
    // A virtual call: on a two-way map it runs TwoWayIDMap's append.
    return map_of(self).append(self, key);
}

long call_remove(nb::handle self, nb::handle key) {
    if (nb::object method = map_override(self, REMOVE); method.is_valid())
        return host::as_long(method(key));
    return map_of(self).remove(self, key);
}

void IDMap::initialize() {
    dict = host::checked(PyObject_CallNoArgs(refs.trie_dict.ptr()));
    unusedIDs = nb::list();
    numEmpty = 0;
}

// Returns 0 for the empty key when present, the stored ID for other keys and -1 for absent ones.
// The empty key is answered from numEmpty, without touching the trie.
long IDMap::str2id(nb::handle key) {
    if (is_empty_key(key))
        return numEmpty > 0 ? 0 : -1;
    if (KeyIndex *index = key_index(dict)) {
        Py_ssize_t size;
        const char *data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (!data) {
            // A text with a lone surrogate has no UTF-8 form and so cannot be in the index: it is
            // absent, not an error. Other failures, such as lack of memory, go to the caller.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
                throw nb::python_error();
            PyErr_Clear();
            return -1;
        }
        const KeyIndex::Value *value = index->value({data, static_cast<size_t>(size)});
        return value ? static_cast<long>(*value) : -1;
    }
    // Any other dictionary object is asked through the host's item access.
    PyObject *value = PyObject_GetItem(dict.ptr(), key.ptr());
    long id = value ? PyLong_AsLong(value) : -1;
    Py_XDECREF(value);
    // -1 alone is ambiguous, so the error indicator is checked too. This covers both a failed
    // lookup and a value that is no integer.
    if (id == -1 && PyErr_Occurred()) {
        if (!is_lookup_failure())
            throw nb::python_error();
        PyErr_Clear();
    }
    return id;
}

// The empty key is not counted, as it is not in the trie.
long IDMap::num_keys() {
    if (KeyIndex *index = key_index(dict))
        return static_cast<long>(index->size());
    return host::as_long(dict.attr("num_keys")());
}

// key and utf8 are the same key in two forms: the index takes the bytes, any other dictionary the
// host object.
void IDMap::store(nb::handle key, std::string_view utf8, long id) {
    if (KeyIndex *index = key_index(dict)) {
        // The index reports with a C++ exception, which is turned into the host's ValueError here.
        try {
            index->store(utf8, id);
        } catch (const std::length_error &e) {
            host::raise(PyExc_ValueError, "%s", e.what());
        }
        return;
    }
    if (PyObject_SetItem(dict.ptr(), key.ptr(), nb::int_(id).ptr()) < 0)
        throw nb::python_error();
}

void IDMap::erase(nb::handle key) {
    if (KeyIndex *index = key_index(dict)) {
        // The index returns false for a key it does not hold.
        if (!index->erase(korvo::trie::utf8_of(key)))
            raise_key_error(key);
        return;
    }
    dict.attr("erase")(key);
}

// A known key keeps its ID. A new one takes the last freed ID, or else the next number. After a,
// b, c have 1, 2, 3 and b is removed, the freed list is [2]: d gets 2, and e then gets 3 + 1 = 4.
long IDMap::append(nb::handle self, nb::handle key) {
    // The key is encoded before anything changes, so a key that cannot be
    // stored leaves the map as it was.
    std::string_view utf8 = is_empty_key(key) ? std::string_view() : korvo::trie::utf8_of(key);
    long n = call_str2id(self, key);
    // The lookup's result is not used here: adding the empty key twice leaves the same flag set
    // and returns 0 both times.
    if (is_empty_key(key)) {
        numEmpty = 1;
        return 0;
    }
    if (n >= 0)
        return n;
    require_unused_list(self, *this);
    // The list object is held: the conversions below may run host code.
    nb::object unused = unusedIDs;
    Py_ssize_t freed = PyList_GET_SIZE(unused.ptr());
    if (freed > 0) {
        n = host::as_long(nb::borrow(PyList_GET_ITEM(unused.ptr(), freed - 1)));
        // 0 belongs to the empty key and negative numbers mean absent, so neither may be given to
        // a text.
        if (n < 1)
            host::raise(PyExc_ValueError, "freed ID %ld is not a valid ID", n);
    } else {
        // With no freed IDs, the keys in the trie hold 1 to num_keys(), so the next number is
        // unused.
        n = num_keys() + 1;
    }
    store(key, utf8, n);
    // The freed ID leaves the list only after the key is stored, so a failed store does not lose
    // it. The size is read again because host code may have changed the list in the meantime.
    if (freed > 0 && PyList_GET_SIZE(unused.ptr()) > 0 &&
        PyList_SetSlice(unused.ptr(), PyList_GET_SIZE(unused.ptr()) - 1, PyList_GET_SIZE(unused.ptr()), nullptr) < 0)
        throw nb::python_error();
    return n;
}

// The ID is looked up first, since it cannot be found once the key is erased.
long IDMap::remove(nb::handle self, nb::handle key) {
    long n = call_str2id(self, key);
    // The empty key only clears its flag. ID 0 never enters the freed list, as append would reject
    // it.
    if (n == 0) {
        numEmpty = 0;
        return 0;
    }
    if (n < 0)
        raise_key_error(key);
    require_unused_list(self, *this);
    nb::object unused = unusedIDs;
    // Made before the erase, so a failure to create the integer leaves the key in place.
    nb::object id = nb::int_(n);
    erase(key);
    if (PyList_Append(unused.ptr(), id.ptr()) < 0)
        throw nb::python_error();
    return n;
}

// ------------------------------------------------------------ methods

namespace {

// The qualified name turns off virtual dispatch here and in append and remove below: calling
// IDMap's method on a two-way map runs exactly IDMap's code.
void idmap_init(nb::handle self) { map_of(self).IDMap::initialize(); }

long idmap_append_method(nb::handle self, nb::handle key) {
    require_key(key);
    return map_of(self).IDMap::append(self, key);
}

long idmap_remove_method(nb::handle self, nb::handle key) {
    require_key(key);
    return map_of(self).IDMap::remove(self, key);
}

long idmap_str2id_method(nb::handle self, nb::handle key) {
    require_key(key);
    return map_of(self).str2id(key);
}

// Accepts None as well, unlike the methods above, and follows a subclass's str2id.
bool idmap_has(nb::handle self, nb::handle key) {
    require_text(key);
    return call_str2id(self, key) >= 0;
}

nb::object idmap_keys(nb::handle self) { return idmap_walk(self, Yield::keys); }
nb::object idmap_ids(nb::handle self) { return idmap_walk(self, Yield::ids); }
nb::object idmap_items(nb::handle self) { return idmap_walk(self, Yield::items); }

constexpr std::tuple IDMAP_METHODS{
    host::def<idmap_init>(host::signature("IDMap.__init__", {"self"}, "A new, empty map.")),
    host::def<idmap_append_method>(host::signature(
        "IDMap.append", {"self", "key"}, "The ID of key, after adding key with a new or freed ID when it is absent.")),
    host::def<idmap_remove_method>(host::signature(
        "IDMap.remove", {"self", "key"}, "Removes key and returns its ID, which becomes free; KeyError when absent.")),
    host::def<idmap_str2id_method>(
        host::signature("IDMap.str2id", {"self", "key"}, "The ID of key, or -1 when absent.")),
    host::def<idmap_has>(host::signature("IDMap.__has__", {"self", "key"}, "Whether key is present.")),
    host::def<idmap_keys>(host::signature("IDMap.keys", {"self"}, "Generator of the keys.")),
    host::def<idmap_ids>(host::signature("IDMap.ids", {"self"}, "Generator of the IDs.")),
    host::def<idmap_items>(host::signature("IDMap.items", {"self"}, "Generator of (key, ID) pairs.")),
};

}  // namespace

void register_idmap_methods(nb::module_ &m, nb::handle cls) {
    host::add_methods<IDMAP_METHODS>(m, cls);
}

}  // namespace korvo::trie_module
