// korvo.data_structs.trie: dense integer IDs for text keys (IDMap), the map
// back from IDs to keys (TwoWayIDMap) and a text-keyed dictionary of any
// values (Dict), on the package's trie dictionaries (korvo._pycedar, bound
// here as `pycedar`).
//
// Each class has a table of operations (IDMap: append, remove, str2id; Dict:
// get, remove, setdefault and the internal store). The map's own code calls
// them through `call_*` below, which run a host subclass's method of the same
// name when the instance's class defines one, and the C++ operation
// otherwise; the host-visible methods run the class's own code, since the
// host's method lookup has already chosen them over any override.
//
// Keys are exactly `str` or None (the empty key, ID 0, kept in `numEmpty`
// and never in the trie). Operations on exact texts go straight to the key
// index inside the trie dictionary, with no host call in between.
#include <nanobind/nanobind.h>

#include "classes/trie/text_keys.hpp"
#include "host/args.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/native.hpp"
#include "host/objects.hpp"
#include "host/pickling.hpp"
#include "trie/byte_list.hpp"
#include "trie/key_index.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nb = nanobind;
namespace host = korvo::host;
using korvo::trie::ByteList;
using korvo::trie::KeyIndex;

namespace {

constexpr long IDMAP_CHECKSUM = 0x319b63f;
constexpr const char *IDMAP_FIELDS = "dict, numEmpty, unusedIDs";
constexpr long DICT_CHECKSUM = 0x775ef3e;
constexpr const char *DICT_FIELDS = "idmap, objectList";
// How far past the end of its key list a two-way map lets an ID land.
constexpr long MAX_ID_GAP = 1L << 20;

// Set once while the module loads.
struct Bindings {
    PyTypeObject *trie_dict = nullptr;  // pycedar.dict
    PyTypeObject *idmap = nullptr;
    PyTypeObject *two_way = nullptr;
    PyTypeObject *dict = nullptr;
    PyObject *compat = nullptr;
    PyObject *to_bytes = nullptr;  // compat's own functions, to see replacements
    PyObject *to_str = nullptr;
    PyTypeObject *walk = nullptr;  // the generators' hidden type
};
Bindings bound;

// The overridable operations, by class: each class's own method objects, to
// tell them from a host subclass's replacements.
enum MapOp { APPEND, REMOVE, STR2ID, MAP_KEYS, MAP_OPS };
host::OwnMethod idmap_ops[MAP_OPS] = {{"append"}, {"remove"}, {"str2id"}, {"keys"}};
enum TwoWayOp { TW_APPEND, TW_REMOVE, TW_OPS };
host::OwnMethod two_way_ops[TW_OPS] = {{"append"}, {"remove"}};
enum DictOp { GET, DICT_REMOVE, DICT_KEYS_OP, DICT_OPS };
host::OwnMethod dict_ops[DICT_OPS] = {{"get"}, {"remove"}, {"keys"}};

bool is_empty_key(nb::handle key) {
    return key.is_none() || (PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) == 0);
}

// KeyError with the key as its one argument (also a None or tuple key).
[[noreturn]] void raise_key_error(nb::handle key) {
    nb::object error = host::checked(PyObject_CallOneArg(PyExc_KeyError, key.ptr()));
    PyErr_SetObject(PyExc_KeyError, error.ptr());
    throw nb::python_error();
}

// "korvo.data_structs.trie.IDMap": the module and qualified name of a class.
std::string full_name(PyTypeObject *type) {
    nb::handle cls(reinterpret_cast<PyObject *>(type));
    nb::str name = nb::str("{}.{}").format(cls.attr("__module__"), cls.attr("__qualname__"));
    return name.c_str();
}

// Keys of item access, item deletion and __has__.
void require_text(nb::handle key) {
    if (!key.is_none() && !PyUnicode_CheckExact(key.ptr()))
        host::raise_expected("unicode", key);
}

// The key index inside a trie dictionary; nullptr for any other object.
KeyIndex *key_index(nb::handle dict) {
    if (Py_TYPE(dict.ptr()) != bound.trie_dict || !nb::inst_ready(dict))
        return nullptr;
    return nb::inst_ptr<KeyIndex>(dict);
}

// Errors that mean "this key cannot be looked up" rather than a failure of
// the process: everything of the host's Exception class but MemoryError.
bool is_lookup_failure() {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// ---------------------------------------------------------------- IDMap

struct IDMap {
    nb::object dict = nb::none();
    nb::object unusedIDs = nb::none();
    int numEmpty = 0;

    IDMap() = default;
    IDMap(const IDMap &) = delete;
    virtual ~IDMap() = default;

    virtual long append(nb::handle self, nb::handle key);
    virtual long remove(nb::handle self, nb::handle key);
    long str2id(nb::handle key);

    // The constructor's work, also when it runs again.
    virtual void initialize();
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(dict.ptr());
        Py_VISIT(unusedIDs.ptr());
        return 0;
    }
    void clear() {
        host::drop(dict);
        host::drop(unusedIDs);
    }

    long num_keys();
    void store(nb::handle key, std::string_view utf8, long id);
    void erase(nb::handle key);
};

IDMap &map_of(nb::handle self) {
    return host::payload<IDMap>(self, bound.idmap);
}

// A host subclass's replacement of an operation of the map's class, which
// is TwoWayIDMap's own for append and remove on two-way maps.
nb::object map_override(nb::handle self, MapOp op) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type == bound.idmap || type == bound.two_way)
        return {};
    if (op != STR2ID && op != MAP_KEYS && PyObject_TypeCheck(self.ptr(), bound.two_way))
        return host::override_of(self, bound.two_way, two_way_ops[op == APPEND ? TW_APPEND : TW_REMOVE]);
    return host::override_of(self, bound.idmap, idmap_ops[op]);
}

// The table of operations of an IDMap.
long call_str2id(nb::handle self, nb::handle key) {
    if (nb::object method = map_override(self, STR2ID); method.is_valid())
        return host::as_long(method(key));
    return map_of(self).str2id(key);
}

long call_append(nb::handle self, nb::handle key) {
    if (nb::object method = map_override(self, APPEND); method.is_valid())
        return host::as_long(method(key));
    return map_of(self).append(self, key);
}

long call_remove(nb::handle self, nb::handle key) {
    if (nb::object method = map_override(self, REMOVE); method.is_valid())
        return host::as_long(method(key));
    return map_of(self).remove(self, key);
}

void IDMap::initialize() {
    dict = host::checked(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(bound.trie_dict)));
    unusedIDs = nb::list();
    numEmpty = 0;
}

long IDMap::str2id(nb::handle key) {
    if (is_empty_key(key))
        return numEmpty > 0 ? 0 : -1;
    if (KeyIndex *index = key_index(dict)) {
        Py_ssize_t size;
        const char *data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (!data) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
                throw nb::python_error();
            PyErr_Clear();
            return -1;
        }
        const KeyIndex::Value *value = index->value({data, static_cast<size_t>(size)});
        return value ? static_cast<long>(*value) : -1;
    }
    PyObject *value = PyObject_GetItem(dict.ptr(), key.ptr());
    long id = value ? PyLong_AsLong(value) : -1;
    Py_XDECREF(value);
    if (id == -1 && PyErr_Occurred()) {
        if (!is_lookup_failure())
            throw nb::python_error();
        PyErr_Clear();
    }
    return id;
}

long IDMap::num_keys() {
    if (KeyIndex *index = key_index(dict))
        return static_cast<long>(index->size());
    return host::as_long(dict.attr("num_keys")());
}

void IDMap::store(nb::handle key, std::string_view utf8, long id) {
    if (KeyIndex *index = key_index(dict)) {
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
        if (!index->erase(korvo::trie::utf8_of(key)))
            raise_key_error(key);
        return;
    }
    dict.attr("erase")(key);
}

long IDMap::append(nb::handle self, nb::handle key) {
    // The key is encoded before anything changes, so a key that cannot be
    // stored leaves the map as it was.
    std::string_view utf8 = is_empty_key(key) ? std::string_view() : korvo::trie::utf8_of(key);
    long n = call_str2id(self, key);
    if (is_empty_key(key)) {
        numEmpty = 1;
        return 0;
    }
    if (n >= 0)
        return n;
    if (!PyList_Check(unusedIDs.ptr()))
        host::raise(PyExc_TypeError, "the freed-ID list of %.200s is %.200s, not a list", Py_TYPE(self.ptr())->tp_name,
                    Py_TYPE(unusedIDs.ptr())->tp_name);
    // The list object is held: the conversions below may run host code.
    nb::object unused = unusedIDs;
    Py_ssize_t freed = PyList_GET_SIZE(unused.ptr());
    if (freed > 0) {
        n = host::as_long(nb::borrow(PyList_GET_ITEM(unused.ptr(), freed - 1)));
        if (n < 1)
            host::raise(PyExc_ValueError, "freed ID %ld is not a valid ID", n);
    } else {
        n = num_keys() + 1;
    }
    store(key, utf8, n);
    if (freed > 0 && PyList_GET_SIZE(unused.ptr()) > 0 &&
        PyList_SetSlice(unused.ptr(), PyList_GET_SIZE(unused.ptr()) - 1, PyList_GET_SIZE(unused.ptr()), nullptr) < 0)
        throw nb::python_error();
    return n;
}

long IDMap::remove(nb::handle self, nb::handle key) {
    long n = call_str2id(self, key);
    if (n == 0) {
        numEmpty = 0;
        return 0;
    }
    if (n < 0)
        raise_key_error(key);
    if (!PyList_Check(unusedIDs.ptr()))
        host::raise(PyExc_TypeError, "the freed-ID list of %.200s is %.200s, not a list", Py_TYPE(self.ptr())->tp_name,
                    Py_TYPE(unusedIDs.ptr())->tp_name);
    nb::object unused = unusedIDs;
    nb::object id = nb::int_(n);
    erase(key);
    if (PyList_Append(unused.ptr(), id.ptr()) < 0)
        throw nb::python_error();
    return n;
}

// ------------------------------------------------------- TwoWayIDMap

struct TwoWayIDMap : IDMap {
    ByteList keyList;

    long append(nb::handle self, nb::handle key) override;
    long remove(nb::handle self, nb::handle key) override;
    nb::object id2str(nb::handle num);
    void purge();
    void initialize() override {
        IDMap::initialize();
        keyList.clear();
        keyList.push_back("");
    }
};

TwoWayIDMap &two_way_of(nb::handle self) {
    return host::payload<TwoWayIDMap>(self, bound.two_way);
}

// compat.to_str of stored bytes: decoded here while compat's own function is
// in place, else through whatever the module attribute now holds.
nb::object key_text(std::string_view bytes) {
    nb::object to_str = host::checked(PyObject_GetAttrString(bound.compat, "to_str"));
    if (to_str.ptr() == bound.to_str)
        return host::checked(
            PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace"));
    return to_str(nb::bytes(bytes.data(), bytes.size()));
}

long TwoWayIDMap::append(nb::handle self, nb::handle key) {
    nb::object to_bytes = host::checked(PyObject_GetAttrString(bound.compat, "to_bytes"));
    nb::object converted;
    std::string_view bytes;
    if (to_bytes.ptr() == bound.to_bytes && PyUnicode_CheckExact(key.ptr())) {
        bytes = korvo::trie::utf8_of(key);
    } else {
        converted = to_bytes(key);
        if (!PyBytes_Check(converted.ptr()))
            host::raise_expected("bytes", converted);
        bytes = std::string_view(PyBytes_AS_STRING(converted.ptr()), PyBytes_GET_SIZE(converted.ptr()));
    }
    if (bytes.size() > ByteList::max_element_length)
        host::raise(PyExc_ValueError, "key of %zu bytes is too long", bytes.size());
    long n = IDMap::append(self, key);
    long size = static_cast<long>(keyList.size());
    if (n < 0)
        host::raise(PyExc_ValueError, "ID %ld is not a valid ID", n);
    if (n < size) {
        keyList.set(n, bytes);
        return n;
    }
    if (n - size > MAX_ID_GAP)
        host::raise(PyExc_ValueError, "ID %ld lies more than %ld slots past the end of the key list (%ld)", n,
                    MAX_ID_GAP, size);
    keyList.resize_up(n);
    keyList.push_back(bytes);
    return n;
}

long TwoWayIDMap::remove(nb::handle self, nb::handle key) {
    long n = IDMap::remove(self, key);
    // A slot that purge() dropped is empty already.
    if (n >= 0 && n < static_cast<long>(keyList.size()))
        keyList.set(n, "");
    return n;
}

nb::object TwoWayIDMap::id2str(nb::handle num) {
    long n = host::as_long(num);
    if (n == 0 && numEmpty > 0)
        return nb::str("");
    if (n < 0 || n >= static_cast<long>(keyList.size()))
        host::raise(PyExc_IndexError, "key ID %ld is outside the key list (size %zu)", n, keyList.size());
    std::string_view bytes = keyList[n];
    if (bytes.empty()) {
        nb::object empty = key_text("");
        PyErr_SetObject(PyExc_IndexError, empty.ptr());
        throw nb::python_error();
    }
    return key_text(bytes);
}

void TwoWayIDMap::purge() {
    while (keyList.size() >= 2 && keyList[keyList.size() - 1].empty())
        keyList.pop_back();
}

// ---------------------------------------------------------------- Dict

struct Dict {
    nb::object idmap = nb::none();
    nb::object objectList = nb::none();

    Dict() = default;
    Dict(const Dict &) = delete;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(idmap.ptr());
        Py_VISIT(objectList.ptr());
        return 0;
    }
    void clear() {
        host::drop(idmap);
        host::drop(objectList);
    }

    nb::object get(nb::handle key, nb::handle default_value);
    nb::object remove(nb::handle key);
    nb::object setdefault(nb::handle self, nb::handle key, nb::handle value);
    nb::object set(nb::handle key, nb::handle value);

    nb::list &values_list();
};

Dict &dict_of(nb::handle self) {
    return host::payload<Dict>(self, bound.dict);
}

// The value list, checked before anything changes.
nb::list &Dict::values_list() {
    if (!PyList_Check(objectList.ptr()))
        host::raise(PyExc_TypeError, "the value list of the Dict is %.200s, not a list",
                    Py_TYPE(objectList.ptr())->tp_name);
    return static_cast<nb::list &>(objectList);
}

// Element `n` of a value list; an ID outside the list raises instead of
// reading past it.
nb::object element(nb::handle list, long n) {
    if (n < 0 || n >= PyList_GET_SIZE(list.ptr()))
        host::raise(PyExc_IndexError, "ID %ld is outside the value list (size %zd)", n, PyList_GET_SIZE(list.ptr()));
    return nb::borrow(PyList_GET_ITEM(list.ptr(), n));
}

nb::handle key_map(const Dict &d) {
    if (d.idmap.is_none())
        host::raise(PyExc_TypeError, "the Dict has no key map");
    return d.idmap;
}

nb::object Dict::get(nb::handle key, nb::handle default_value) {
    long n = call_str2id(key_map(*this), key);
    if (n < 0)
        return nb::borrow(default_value);
    nb::list list = values_list();
    return element(list, n);
}

nb::object Dict::remove(nb::handle key) {
    nb::handle map = key_map(*this);
    nb::list list = values_list();
    long n = call_remove(map, key);
    if (n < 0)
        raise_key_error(key);
    nb::object value = element(list, n);
    if (PyList_SetItem(list.ptr(), n, nb::none().release().ptr()) < 0)
        throw nb::python_error();
    return value;
}

nb::object Dict::set(nb::handle key, nb::handle value) {
    nb::handle map = key_map(*this);
    nb::list list = values_list();
    long n = call_append(map, key);
    Py_ssize_t size = PyList_GET_SIZE(list.ptr());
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

nb::object call_get(nb::handle self, nb::handle key, nb::handle default_value) {
    if (nb::object method = host::override_of(self, bound.dict, dict_ops[GET]); method.is_valid())
        return method(key, default_value);
    return dict_of(self).get(key, default_value);
}

nb::object call_dict_remove(nb::handle self, nb::handle key) {
    if (nb::object method = host::override_of(self, bound.dict, dict_ops[DICT_REMOVE]); method.is_valid())
        return method(key);
    return dict_of(self).remove(key);
}

PyObject *dict_iter(PyObject *self) noexcept;
PyObject *idmap_iter(PyObject *self) noexcept;

// Whether `key in d` can be answered by one lookup: an exact text, and no
// class on the way (the Dict's, its key map's) replaces how the keys are
// walked or looked up, so the walk would give the same answer.
bool direct_membership(nb::handle self, const Dict &d, nb::handle key) {
    if (!PyUnicode_CheckExact(key.ptr()))
        return false;
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type != bound.dict && (type->tp_iter != dict_iter || !host::resolves_to(self, dict_ops[DICT_KEYS_OP])))
        return false;
    nb::handle map = d.idmap;
    PyTypeObject *map_type = Py_TYPE(map.ptr());
    if (map_type != bound.idmap &&
        (!PyType_IsSubtype(map_type, bound.idmap) || map_type->tp_iter != idmap_iter ||
         !host::resolves_to(map, idmap_ops[MAP_KEYS]) || !host::resolves_to(map, idmap_ops[STR2ID])))
        return false;
    return nb::inst_ready(map) && key_index(nb::inst_ptr<IDMap>(map)->dict) != nullptr;
}

bool contains(nb::handle self, nb::handle key) {
    Dict &d = dict_of(self);
    if (direct_membership(self, d, key))
        return nb::inst_ptr<IDMap>(d.idmap)->str2id(key) >= 0;
    int found = PySequence_Contains(self.ptr(), key.ptr());
    if (found < 0)
        throw nb::python_error();
    return found != 0;
}

nb::object subscript(nb::handle self, nb::handle key) {
    if (!contains(self, key))
        raise_key_error(key);
    require_text(key);
    return call_get(self, key, nb::none());
}

nb::object Dict::setdefault(nb::handle self, nb::handle key, nb::handle value) {
    // None is the empty key here as everywhere: a value stored under it is
    // kept.
    bool present = key.is_none() ? call_str2id(key_map(*this), key) >= 0 : contains(self, key);
    if (present)
        return key.is_none() ? call_get(self, key, nb::none()) : subscript(self, key);
    return set(key, value);
}

// ---------------------------------------------------------- generators

// A lazy generator over a map. The objects a walk holds are fields of its
// state, so that the cycle collector sees them (a generator kept in its own
// map's instance dictionary is a cycle).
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
    nb::object g = host::new_instance<Generator>(bound.walk);
    nb::inst_ptr<Generator>(g)->state = std::make_shared<State>(std::move(state));
    return g;
}

enum class Yield { keys, ids, items };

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
        PyObject *result = PyIter_Next(results.ptr());
        if (!result) {
            if (PyErr_Occurred())
                throw nb::python_error();
            return {};
        }
        nb::object r = nb::steal(result);
        nb::object key = what == Yield::ids ? nb::object() : r.attr("key")();
        nb::object id = what == Yield::keys ? nb::object() : r.attr("value")();
        return walk_item(what, key, id);
    }
};

nb::object idmap_walk(nb::handle self, Yield what) {
    map_of(self);
    return generator(self, IDMapWalk(what));
}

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

nb::object two_way_walk(nb::handle self, Yield what) {
    two_way_of(self);
    return generator(self, TwoWayWalk(what));
}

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
        PyObject *next = PyIter_Next(source.ptr());
        if (!next) {
            if (PyErr_Occurred())
                throw nb::python_error();
            return {};
        }
        nb::object item = nb::steal(next);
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

nb::object dict_walk(nb::handle self, Yield what) {
    dict_of(self);
    return generator(self, DictWalk(what));
}

// ------------------------------------------------------------ slots

PyObject *idmap_subscript(PyObject *self, PyObject *key) noexcept {
    return host::guarded([&]() -> PyObject * {
        require_text(key);
        return PyLong_FromLong(call_append(self, key));
    });
}

int idmap_ass_subscript(PyObject *self, PyObject *key, PyObject *value) noexcept {
    PyObject *done = host::guarded([&]() -> PyObject * {
        if (value)
            host::raise(PyExc_NotImplementedError, "Subscript assignment not supported by %.200s",
                        full_name(Py_TYPE(self)).c_str());
        require_text(key);
        call_remove(self, key);
        Py_RETURN_NONE;
    });
    Py_XDECREF(done);
    return done ? 0 : -1;
}

Py_ssize_t idmap_length(PyObject *self) noexcept {
    PyObject *length = host::guarded([&]() -> PyObject * {
        IDMap &m = map_of(self);
        return PyLong_FromLong(m.num_keys() + m.numEmpty);
    });
    if (!length)
        return -1;
    Py_ssize_t n = PyLong_AsSsize_t(length);
    Py_DECREF(length);
    return n;
}

PyObject *idmap_iter(PyObject *self) noexcept {
    return PyObject_CallMethodNoArgs(self, idmap_ops[MAP_KEYS].interned);
}

PyType_Slot idmap_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(host::construct_new<IDMap>)},
    {Py_tp_traverse, reinterpret_cast<void *>(host::traverse_slot<IDMap>)},
    {Py_tp_clear, reinterpret_cast<void *>(host::clear_slot<IDMap>)},
    {Py_mp_subscript, reinterpret_cast<void *>(idmap_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(idmap_ass_subscript)},
    {Py_mp_length, reinterpret_cast<void *>(idmap_length)},
    {Py_tp_iter, reinterpret_cast<void *>(idmap_iter)},
    {0, nullptr},
};

PyType_Slot two_way_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(host::construct_new<TwoWayIDMap>)},
    {Py_tp_traverse, reinterpret_cast<void *>(host::traverse_slot<TwoWayIDMap>)},
    {Py_tp_clear, reinterpret_cast<void *>(host::clear_slot<TwoWayIDMap>)},
    {Py_mp_subscript, reinterpret_cast<void *>(idmap_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(idmap_ass_subscript)},
    {Py_mp_length, reinterpret_cast<void *>(idmap_length)},
    {Py_tp_iter, reinterpret_cast<void *>(idmap_iter)},
    {0, nullptr},
};

PyObject *dict_subscript(PyObject *self, PyObject *key) noexcept {
    return host::entry_result([&] { return subscript(self, key); });
}

int dict_ass_subscript(PyObject *self, PyObject *key, PyObject *value) noexcept {
    PyObject *done = host::guarded([&]() -> PyObject * {
        require_text(key);
        if (value)
            dict_of(self).set(key, value);
        else
            call_dict_remove(self, key);
        Py_RETURN_NONE;
    });
    Py_XDECREF(done);
    return done ? 0 : -1;
}

Py_ssize_t dict_length(PyObject *self) noexcept {
    PyObject *length = host::guarded([&]() -> PyObject * {
        Dict &d = dict_of(self);
        return PyLong_FromSsize_t(nb::len(key_map(d)));
    });
    if (!length)
        return -1;
    Py_ssize_t n = PyLong_AsSsize_t(length);
    Py_DECREF(length);
    return n;
}

PyObject *dict_iter(PyObject *self) noexcept {
    return PyObject_CallMethodNoArgs(self, dict_ops[DICT_KEYS_OP].interned);
}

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

// ------------------------------------------------------------ methods
//
// The host-visible methods run the class's own code: the host's method
// lookup has already chosen them over any override.

void require_key(nb::handle key) {
    host::require_exact(key, &PyUnicode_Type, "key");
}

// IDMap

void idmap_init(nb::handle self) {
    map_of(self).IDMap::initialize();
}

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

bool idmap_has(nb::handle self, nb::handle key) {
    require_text(key);
    return call_str2id(self, key) >= 0;
}

nb::object idmap_keys(nb::handle self) { return idmap_walk(self, Yield::keys); }
nb::object idmap_ids(nb::handle self) { return idmap_walk(self, Yield::ids); }
nb::object idmap_items(nb::handle self) { return idmap_walk(self, Yield::items); }

nb::object idmap_reduce(nb::handle self) {
    IDMap &m = map_of(self);
    bool had_dict = false;
    nb::tuple state = host::with_instance_dict(self, nb::make_tuple(m.dict, m.numEmpty, m.unusedIDs), had_dict);
    bool via_setstate = had_dict || !m.dict.is_none() || !m.unusedIDs.is_none();
    nb::object unpickle = nb::module_::import_("korvo.data_structs.trie").attr("_unpickle_IDMap");
    return host::reduce(self, unpickle, IDMAP_CHECKSUM, state, via_setstate);
}

void idmap_restore(nb::handle self, nb::handle state_object) {
    if (state_object.is_none())
        host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    nb::tuple state = host::state_tuple(state_object);
    if (state.size() < 3)
        host::raise(PyExc_IndexError, "tuple index out of range");
    IDMap &m = host::init_payload<IDMap>(self, bound.idmap);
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

// The instance of `cls` that the class's allocation alone makes.
nb::object allocate(nb::handle cls, PyTypeObject *base) {
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), base))
        host::raise(PyExc_TypeError, "%.200R is not a subtype of %.200s", cls.ptr(), base->tp_name);
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    nb::object empty = nb::steal(PyTuple_New(0));
    return host::checked(type->tp_new(type, empty.ptr(), nullptr));
}

nb::object unpickle_idmap(nb::handle cls, nb::handle checksum, nb::handle state) {
    host::check_checksum(checksum, IDMAP_CHECKSUM, IDMAP_FIELDS);
    nb::object m = allocate(cls, bound.idmap);
    if (!state.is_none())
        idmap_restore(m, state);
    return m;
}

// TwoWayIDMap

void two_way_init(nb::handle self) {
    two_way_of(self).TwoWayIDMap::initialize();
}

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
nb::object two_way_keys(nb::handle self) { return two_way_walk(self, Yield::keys); }
nb::object two_way_ids(nb::handle self) { return two_way_walk(self, Yield::ids); }
nb::object two_way_items(nb::handle self) { return two_way_walk(self, Yield::items); }

[[noreturn]] void refuse_pickling() {
    host::raise(PyExc_TypeError, "self.keyList cannot be converted to a Python object for pickling");
}

nb::object two_way_reduce(nb::handle) { refuse_pickling(); }
void two_way_setstate(nb::handle, nb::handle) { refuse_pickling(); }

// Dict

void dict_init(nb::handle self) {
    Dict &d = dict_of(self);
    d.idmap = host::checked(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(bound.idmap)));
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

// remove takes its key by position only: a one-argument method (METH_O).
PyObject *dict_remove_method(PyObject *self, PyObject *key) {
    return host::entry_result([&] {
        require_key(key);
        return dict_of(self).remove(key);
    });
}

PyMethodDef DICT_REMOVE_DEF = {"remove", reinterpret_cast<PyCFunction>(dict_remove_method), METH_O,
                               "remove($self, key, /)\n--\n\nRemoves key and returns its value; KeyError when absent"};

bool dict_has(nb::handle self, nb::handle key) {
    if (!host::truth(key))
        raise_key_error(key);
    int found = PySequence_Contains(key_map(dict_of(self)).ptr(), key.ptr());
    if (found < 0)
        throw nb::python_error();
    return found != 0;
}

nb::object dict_keys(nb::handle self) { return key_map(dict_of(self)).attr("keys")(); }
nb::object dict_values(nb::handle self) { return dict_walk(self, Yield::ids); }
nb::object dict_items(nb::handle self) { return dict_walk(self, Yield::items); }

nb::object dict_reduce(nb::handle self) {
    Dict &d = dict_of(self);
    bool had_dict = false;
    nb::tuple state = host::with_instance_dict(self, nb::make_tuple(d.idmap, d.objectList), had_dict);
    bool via_setstate = had_dict || !d.idmap.is_none() || !d.objectList.is_none();
    nb::object unpickle = nb::module_::import_("korvo.data_structs.trie").attr("_unpickle_Dict");
    return host::reduce(self, unpickle, DICT_CHECKSUM, state, via_setstate);
}

void dict_restore(nb::handle self, nb::handle state_object) {
    if (state_object.is_none())
        host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    nb::tuple state = host::state_tuple(state_object);
    if (state.size() < 2)
        host::raise(PyExc_IndexError, "tuple index out of range");
    Dict &d = host::init_payload<Dict>(self, bound.dict);
    nb::object map = state[0];
    if (!map.is_none() && !PyObject_TypeCheck(map.ptr(), bound.idmap))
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
    host::check_checksum(checksum, DICT_CHECKSUM, DICT_FIELDS);
    nb::object d = allocate(cls, bound.dict);
    if (!state.is_none())
        dict_restore(d, state);
    return d;
}

constexpr auto IDMAP_INIT = host::signature("IDMap.__init__", {"self"}, "A new, empty map.");
constexpr auto IDMAP_APPEND = host::signature(
    "IDMap.append", {"self", "key"}, "The ID of key, after adding key with a new or freed ID when it is absent.");
constexpr auto IDMAP_REMOVE = host::signature(
    "IDMap.remove", {"self", "key"}, "Removes key and returns its ID, which becomes free; KeyError when absent.");
constexpr auto IDMAP_STR2ID = host::signature("IDMap.str2id", {"self", "key"}, "The ID of key, or -1 when absent.");
constexpr auto IDMAP_HAS = host::signature("IDMap.__has__", {"self", "key"}, "Whether key is present.");
constexpr auto IDMAP_KEYS = host::signature("IDMap.keys", {"self"}, "Generator of the keys.");
constexpr auto IDMAP_IDS = host::signature("IDMap.ids", {"self"}, "Generator of the IDs.");
constexpr auto IDMAP_ITEMS = host::signature("IDMap.items", {"self"}, "Generator of (key, ID) pairs.");
constexpr auto IDMAP_REDUCE = host::signature("IDMap.__reduce__", {"self"}, "Pickling support.");
constexpr auto IDMAP_SETSTATE = host::signature("IDMap.__setstate__", {"self", "state"}, "Pickling support.");
constexpr auto UNPICKLE_IDMAP = host::signature("_unpickle_IDMap", {"cls", "checksum", "state"},
                                                "Restores a pickled IDMap.");

constexpr auto TWO_WAY_INIT = host::signature("TwoWayIDMap.__init__", {"self"}, "A new, empty map.");
constexpr auto TWO_WAY_APPEND = host::signature(
    "TwoWayIDMap.append", {"self", "key"},
    "The ID of key, after adding key with a new or freed ID when it is absent.");
constexpr auto TWO_WAY_REMOVE = host::signature(
    "TwoWayIDMap.remove", {"self", "key"},
    "Removes key and returns its ID, which becomes free; KeyError when absent.");
constexpr auto TWO_WAY_ID2STR = host::signature("TwoWayIDMap.id2str", {"self", "num"}, "The key of ID num.");
constexpr auto TWO_WAY_PURGE = host::signature("TwoWayIDMap.purge", {"self"},
                                               "Drops the free slots at the end of the key list.");
constexpr auto TWO_WAY_IDS = host::signature("TwoWayIDMap.ids", {"self"}, "Generator of the IDs in increasing order.");
constexpr auto TWO_WAY_KEYS = host::signature("TwoWayIDMap.keys", {"self"},
                                              "Generator of the keys in ID order (not the empty key).");
constexpr auto TWO_WAY_ITEMS = host::signature("TwoWayIDMap.items", {"self"},
                                               "Generator of (ID, key) pairs in ID order (not the empty key).");
constexpr auto TWO_WAY_REDUCE = host::signature("TwoWayIDMap.__reduce__", {"self"}, "Refused.");
constexpr auto TWO_WAY_SETSTATE = host::signature("TwoWayIDMap.__setstate__", {"self", "state"}, "Refused.");

constexpr auto DICT_INIT = host::signature("Dict.__init__", {"self"}, "A new, empty dictionary.");
constexpr auto DICT_GET = host::signature("Dict.get", {"self", "key", {"default", "None"}},
                                          "The value of key, or default when it is absent.");
constexpr auto DICT_SETDEFAULT = host::signature("Dict.setdefault", {"self", "key", "value"},
                                                 "The value of key, after storing value when key is absent.");
constexpr auto DICT_HAS = host::signature("Dict.__has__", {"self", "key"}, "Whether key is present.");
constexpr auto DICT_KEYS = host::signature("Dict.keys", {"self"}, "Generator of the keys.");
constexpr auto DICT_VALUES = host::signature("Dict.values", {"self"}, "Generator of the values, in key order.");
constexpr auto DICT_ITEMS = host::signature("Dict.items", {"self"}, "Generator of (key, value) pairs.");
constexpr auto DICT_REDUCE = host::signature("Dict.__reduce__", {"self"}, "Pickling support.");
constexpr auto DICT_SETSTATE = host::signature("Dict.__setstate__", {"self", "state"}, "Pickling support.");
constexpr auto UNPICKLE_DICT = host::signature("_unpickle_Dict", {"cls", "checksum", "state"},
                                               "Restores a pickled Dict.");

}  // namespace

KORVO_MODULE(trie, m) {
    m.doc() = "Dictionaries and ID Maps implemented by Double-Array Trie";

    m.attr("logging") = nb::module_::import_("logging");
    m.attr("sys") = nb::module_::import_("sys");
    nb::module_ buildshim = nb::module_::import_("korvo.backends.buildshim");
    m.attr("buildshim") = buildshim;
    nb::module_ compat = nb::module_::import_("korvo.common.compat");
    m.attr("compat") = compat;
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    nb::module_ pycedar = nb::module_::import_("korvo._pycedar");
    m.attr("pycedar") = pycedar;

    bound.trie_dict = reinterpret_cast<PyTypeObject *>(nb::object(pycedar.attr("dict")).release().ptr());
    bound.compat = compat.release().ptr();
    bound.to_bytes = nb::object(nb::handle(bound.compat).attr("to_bytes")).release().ptr();
    bound.to_str = nb::object(nb::handle(bound.compat).attr("to_str")).release().ptr();
    bound.walk = host::hidden_generator_type<Generator, generator_item>(m, "_generator");

    auto idmap = nb::class_<IDMap>(m, "IDMap", "auto mapping class from string to unique int",
                                   nb::type_slots(idmap_slots));
    bound.idmap = reinterpret_cast<PyTypeObject *>(idmap.ptr());
    host::add_method<IDMAP_INIT, idmap_init>(m, idmap);
    host::add_method<IDMAP_APPEND, idmap_append_method>(m, idmap);
    host::add_method<IDMAP_REMOVE, idmap_remove_method>(m, idmap);
    host::add_method<IDMAP_STR2ID, idmap_str2id_method>(m, idmap);
    host::add_method<IDMAP_HAS, idmap_has>(m, idmap);
    host::add_method<IDMAP_KEYS, idmap_keys>(m, idmap);
    host::add_method<IDMAP_IDS, idmap_ids>(m, idmap);
    host::add_method<IDMAP_ITEMS, idmap_items>(m, idmap);
    host::add_method<IDMAP_REDUCE, idmap_reduce>(m, idmap);
    host::add_method<IDMAP_SETSTATE, idmap_restore>(m, idmap);
    host::remember_own_methods(idmap, idmap_ops, MAP_OPS);

    auto two_way = nb::class_<TwoWayIDMap, IDMap>(
        m, "TwoWayIDMap", "auto mapping class from string to unique int and vice versa",
        nb::type_slots(two_way_slots));
    bound.two_way = reinterpret_cast<PyTypeObject *>(two_way.ptr());
    host::add_method<TWO_WAY_INIT, two_way_init>(m, two_way);
    host::add_method<TWO_WAY_APPEND, two_way_append_method>(m, two_way);
    host::add_method<TWO_WAY_REMOVE, two_way_remove_method>(m, two_way);
    host::add_method<TWO_WAY_ID2STR, two_way_id2str>(m, two_way);
    host::add_method<TWO_WAY_PURGE, two_way_purge>(m, two_way);
    host::add_method<TWO_WAY_IDS, two_way_ids>(m, two_way);
    host::add_method<TWO_WAY_KEYS, two_way_keys>(m, two_way);
    host::add_method<TWO_WAY_ITEMS, two_way_items>(m, two_way);
    host::add_method<TWO_WAY_REDUCE, two_way_reduce>(m, two_way);
    host::add_method<TWO_WAY_SETSTATE, two_way_setstate>(m, two_way);
    host::remember_own_methods(two_way, two_way_ops, TW_OPS);
    // The generators pass through the build shim's declarations, which give
    // them back unchanged unless the accelerator package is present.
    nb::object size_t_name = buildshim.attr("size_t");
    nb::object object_type = nb::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    nb::object locals = buildshim.attr("locals");
    nb::setattr(two_way, "ids", locals(nb::arg("i") = size_t_name)(two_way.attr("__dict__")["ids"]));
    nb::setattr(two_way, "items",
                locals(nb::arg("i") = size_t_name, nb::arg("k") = object_type)(two_way.attr("__dict__")["items"]));
    nb::setattr(two_way, "keys",
                locals(nb::arg("i") = size_t_name, nb::arg("k") = object_type)(two_way.attr("__dict__")["keys"]));

    auto dict = nb::class_<Dict>(m, "Dict", "mapping class from string to any object", nb::type_slots(dict_slots));
    bound.dict = reinterpret_cast<PyTypeObject *>(dict.ptr());
    host::add_method<DICT_INIT, dict_init>(m, dict);
    host::add_method<DICT_GET, dict_get_method>(m, dict);
    host::add_method(dict, &DICT_REMOVE_DEF);
    host::add_method<DICT_SETDEFAULT, dict_setdefault_method>(m, dict);
    host::add_method<DICT_HAS, dict_has>(m, dict);
    host::add_method<DICT_KEYS, dict_keys>(m, dict);
    host::add_method<DICT_VALUES, dict_values>(m, dict);
    host::add_method<DICT_ITEMS, dict_items>(m, dict);
    host::add_method<DICT_REDUCE, dict_reduce>(m, dict);
    host::add_method<DICT_SETSTATE, dict_restore>(m, dict);
    host::remember_own_methods(dict, dict_ops, DICT_OPS);

    host::add_function<UNPICKLE_IDMAP, unpickle_idmap>(m);
    host::add_function<UNPICKLE_DICT, unpickle_dict>(m);
}
