// TwoWayIDMap: an IDMap that also keeps each key's bytes at its ID, for the
// way back from IDs to keys.
#include "trie/maps.hpp"

#include "host/functions.hpp"

namespace korvo::trie_module {

namespace {

// How far past the end of its key list a two-way map lets an ID land.
constexpr long MAX_ID_GAP = 1L << 20;

// compat.to_bytes of a key: an exact text is encoded here while compat's own
// function is in place. `converted` holds the bytes object when one was made.
std::string_view key_bytes(nb::handle key, nb::object &converted) {
    // Looked up again for each key, so a replacement set on compat takes effect at the next call.
    nb::object to_bytes = host::checked(PyObject_GetAttr(refs.compat.ptr(), refs.to_bytes_name.ptr()));
    if (to_bytes.is(refs.to_bytes) && PyUnicode_CheckExact(key.ptr()))
        return korvo::trie::utf8_of(key);
    converted = to_bytes(key);
    if (!PyBytes_Check(converted.ptr()))
        host::raise_expected("bytes", converted);
    // The view points into the bytes object, so the caller must keep `converted` alive for as long
    // as it uses the view.
    return std::string_view(PyBytes_AS_STRING(converted.ptr()), PyBytes_GET_SIZE(converted.ptr()));
}

}  // namespace

TwoWayIDMap &two_way_of(nb::handle self) { return host::payload<TwoWayIDMap>(self, refs.two_way.type()); }

// Keeps the rule that a key's bytes sit in keyList at the index equal to its ID: the base class
// picks the ID, then the slot is overwritten or the list grown to reach it.
long TwoWayIDMap::append(nb::handle self, nb::handle key) {
    nb::object converted;
    // Conversion and the length check come before IDMap::append, so a key that fails either is not
    // added to the map.
    std::string_view bytes = key_bytes(key, converted);
    if (bytes.size() > ByteList::max_element_length)
        host::raise(PyExc_ValueError, "key of %zu bytes is too long", bytes.size());
    long n = IDMap::append(self, key);
    long size = static_cast<long>(keyList.size());
    // Must precede the next test, which a negative ID would pass and then index before the start
    // of the list.
    if (n < 0)
        host::raise(PyExc_ValueError, "ID %ld is not a valid ID", n);
    // The slot exists already: either the key was present and the same bytes are written again, or
    // a free slot is filled.
    if (n < size) {
        keyList.set(n, bytes);
        return n;
    }
    // Bounds how much one append can grow the list. With 5 slots, ID 5 + 1048576 is still accepted
    // and the next one is refused.
    if (n - size > MAX_ID_GAP)
        host::raise(PyExc_ValueError, "ID %ld lies more than %ld slots past the end of the key list (%ld)", n,
                    MAX_ID_GAP, size);
    // Pads with empty slots so that push_back lands exactly at n: with size 3 and n = 5, slots 3
    // and 4 are padding and the key goes to 5. When n equals size there is no padding.
    keyList.resize_up(n);
    keyList.push_back(bytes);
    return n;
}

// The slot is blanked, not erased, because erasing would shift every later key away from its ID.
long TwoWayIDMap::remove(nb::handle self, nb::handle key) {
    long n = IDMap::remove(self, key);
    // A slot that purge() dropped is empty already.
    if (n >= 0 && n < static_cast<long>(keyList.size()))
        keyList.set(n, "");
    return n;
}

nb::object TwoWayIDMap::id2str(nb::handle num) {
    long n = host::as_long(num);
    // Has to come before the slot is read: there an empty entry means a free ID, so the empty key
    // cannot be told from a free slot by its bytes.
    if (n == 0 && numEmpty > 0)
        return nb::str("");
    if (n < 0 || n >= static_cast<long>(keyList.size()))
        host::raise(PyExc_IndexError, "key ID %ld is outside the key list (size %zu)", n, keyList.size());
    std::string_view bytes = keyList[n];
    // A free slot within range raises IndexError too, but with a text object as its value in place
    // of the range message.
    if (bytes.empty()) {
        nb::object empty = key_text("");
        PyErr_SetObject(PyExc_IndexError, empty.ptr());
        throw nb::python_error();
    }
    return key_text(bytes);
}

// Stops at the first used slot from the end, so holes further down stay and no remaining key
// changes its ID. Slots 0 to 5 with only 1 and 3 used shrink to 0 to 3. Slot 0 is never dropped.
void TwoWayIDMap::purge() {
    while (keyList.size() >= 2 && keyList[keyList.size() - 1].empty())
        keyList.pop_back();
}

// ------------------------------------------------------------ methods

namespace {

void two_way_init(nb::handle self) { two_way_of(self).TwoWayIDMap::initialize(); }

// The qualified call runs this class's append without virtual dispatch.
long two_way_append_method(nb::handle self, nb::handle key) {
    require_key(key);
    return two_way_of(self).TwoWayIDMap::append(self, key);
}

long two_way_remove_method(nb::handle self, nb::handle key) {
    require_key(key);
    return two_way_of(self).TwoWayIDMap::remove(self, key);
}

nb::object two_way_id2str(nb::handle self, nb::handle num) { return two_way_of(self).id2str(num); }
void two_way_purge(nb::handle self) { two_way_of(self).purge(); }
// Returns before any slot is visited. The walk reads the list size only when it reaches the slots,
// so keys appended before that are included.
nb::object two_way_keys(nb::handle self) { return two_way_walk(self, Yield::keys); }
nb::object two_way_ids(nb::handle self) { return two_way_walk(self, Yield::ids); }
nb::object two_way_items(nb::handle self) { return two_way_walk(self, Yield::items); }

constexpr std::tuple TWO_WAY_METHODS{
    host::def<two_way_init>(host::signature("TwoWayIDMap.__init__", {"self"}, "A new, empty map.")),
    host::def<two_way_append_method>(
        host::signature("TwoWayIDMap.append", {"self", "key"},
                        "The ID of key, after adding key with a new or freed ID when it is absent.")),
    host::def<two_way_remove_method>(
        host::signature("TwoWayIDMap.remove", {"self", "key"},
                        "Removes key and returns its ID, which becomes free; KeyError when absent.")),
    host::def<two_way_id2str>(host::signature("TwoWayIDMap.id2str", {"self", "num"}, "The key of ID num.")),
    host::def<two_way_purge>(
        host::signature("TwoWayIDMap.purge", {"self"}, "Drops the free slots at the end of the key list.")),
    host::def<two_way_ids>(host::signature("TwoWayIDMap.ids", {"self"}, "Generator of the IDs in increasing order.")),
    host::def<two_way_keys>(
        host::signature("TwoWayIDMap.keys", {"self"}, "Generator of the keys in ID order (not the empty key).")),
    host::def<two_way_items>(host::signature("TwoWayIDMap.items", {"self"},
                                             "Generator of (ID, key) pairs in ID order (not the empty key).")),
};

}  // namespace

void register_two_way_methods(nb::module_ &m, nb::handle cls) {
    host::add_methods<TWO_WAY_METHODS>(m, cls);
}

// The generators pass through the build shim's declarations, which give
// them back unchanged unless the accelerator package is present.
void declare_two_way_generators(nb::handle cls, nb::handle buildshim) {
    // Runs after the methods are registered: the entries are read from the class's own `__dict__`,
    // where an inherited or absent method is not found.
    nb::object size_t_name = buildshim.attr("size_t");
    nb::object object_type = nb::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    nb::object locals = buildshim.attr("locals");
    nb::setattr(cls, "ids", locals(nb::arg("i") = size_t_name)(cls.attr("__dict__")["ids"]));
    nb::setattr(cls, "items",
                locals(nb::arg("i") = size_t_name, nb::arg("k") = object_type)(cls.attr("__dict__")["items"]));
    nb::setattr(cls, "keys",
                locals(nb::arg("i") = size_t_name, nb::arg("k") = object_type)(cls.attr("__dict__")["keys"]));
}

}  // namespace korvo::trie_module
