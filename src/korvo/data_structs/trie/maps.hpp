// What the files of korvo.data_structs.trie share: the references the module
// keeps, the instance data of its classes and the operations one file calls
// in another. trie.cpp registers the module; keys.cpp holds the key checks,
// idmap.cpp, two_way.cpp and dict.cpp the classes IDMap, TwoWayIDMap and
// Dict, walks.cpp their generators, slots.cpp their mapping slots and
// pickling.cpp their pickling.
//
// Each class has a table of operations (IDMap: append, remove, str2id; Dict:
// get, remove, setdefault and the internal store). The map's own code calls
// them through `call_*`, which run a host subclass's method of the same name
// when the instance's class defines one, and the C++ operation otherwise;
// the host-visible methods run the class's own code, since the host's method
// lookup has already chosen them over any override.
//
// Keys are exactly `str` or None (the empty key, ID 0, kept in `numEmpty`
// and never in the trie). Operations on exact texts go straight to the key
// index inside the trie dictionary, with no host call in between.
#pragma once
#include <nanobind/nanobind.h>

#include "classes/trie/text_keys.hpp"
#include "host/args.hpp"
#include "host/native.hpp"
#include "host/objects.hpp"
#include "trie/byte_list.hpp"
#include "trie/key_index.hpp"

#include <string>
#include <string_view>

namespace korvo::trie_module {

namespace nb = nanobind;
namespace host = korvo::host;
using korvo::trie::ByteList;
using korvo::trie::KeyIndex;

// Set once while the module loads.
struct ModuleRefs {
    host::ModuleRef module;
    host::ModuleRef trie_dict;  // pycedar.dict
    host::ModuleRef idmap, two_way, dict;
    host::ModuleRef walk;  // the generators' hidden type
    host::ModuleRef compat;
    host::ModuleRef to_bytes, to_str;  // compat's own functions, to see replacements
    host::ModuleRef to_bytes_name, to_str_name;
};
inline ModuleRefs refs;

// The overridable operations, by class: each class's own method objects, to
// tell them from a host subclass's replacements.
enum MapOp { APPEND, REMOVE, STR2ID, MAP_KEYS, MAP_OPS };
inline host::OwnMethod idmap_ops[MAP_OPS] = {{"append"}, {"remove"}, {"str2id"}, {"keys"}};
enum TwoWayOp { TW_APPEND, TW_REMOVE, TW_OPS };
inline host::OwnMethod two_way_ops[TW_OPS] = {{"append"}, {"remove"}};
enum DictOp { GET, DICT_REMOVE, DICT_KEYS_OP, DICT_OPS };
inline host::OwnMethod dict_ops[DICT_OPS] = {{"get"}, {"remove"}, {"keys"}};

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

// keys.cpp
bool is_empty_key(nb::handle key);
// KeyError with the key as its one argument (also a None or tuple key).
[[noreturn]] void raise_key_error(nb::handle key);
// "korvo.data_structs.trie.IDMap": the module and qualified name of a class.
std::string full_name(PyTypeObject *type);
// Keys of item access, item deletion and __has__: a text or None.
void require_text(nb::handle key);
// Keys of the host-visible methods: exactly a text.
void require_key(nb::handle key);
// The key index inside a trie dictionary; nullptr for any other object.
KeyIndex *key_index(nb::handle dict);
// Errors that mean "this key cannot be looked up" rather than a failure of
// the process: everything of the host's Exception class but MemoryError.
bool is_lookup_failure();
// compat.to_str of stored bytes.
nb::object key_text(std::string_view bytes);

// idmap.cpp
IDMap &map_of(nb::handle self);
long call_str2id(nb::handle self, nb::handle key);
long call_append(nb::handle self, nb::handle key);
long call_remove(nb::handle self, nb::handle key);
void register_idmap_methods(nb::module_ &m, nb::handle cls);

// two_way.cpp
TwoWayIDMap &two_way_of(nb::handle self);
void register_two_way_methods(nb::module_ &m, nb::handle cls);
void declare_two_way_generators(nb::handle cls, nb::handle buildshim);

// dict.cpp
Dict &dict_of(nb::handle self);
nb::handle key_map(const Dict &d);
// Element `n` of a value list; an ID outside the list raises instead of
// reading past it.
nb::object element(nb::handle list, long n);
nb::object subscript(nb::handle self, nb::handle key);
nb::object call_dict_remove(nb::handle self, nb::handle key);
void register_dict_methods(nb::module_ &m, nb::handle cls);

// walks.cpp
enum class Yield { keys, ids, items };
nb::object idmap_walk(nb::handle self, Yield what);
nb::object two_way_walk(nb::handle self, Yield what);
nb::object dict_walk(nb::handle self, Yield what);
void register_walk_type(nb::module_ &m);

// slots.cpp
extern PyType_Slot *const idmap_slots;
extern PyType_Slot *const two_way_slots;
extern PyType_Slot dict_slots[];
PyObject *idmap_iter(PyObject *self) noexcept;
PyObject *dict_iter(PyObject *self) noexcept;

// pickling.cpp
void register_idmap_pickling(nb::module_ &m, nb::handle cls);
void register_two_way_pickling(nb::module_ &m, nb::handle cls);
void register_dict_pickling(nb::module_ &m, nb::handle cls);
// _unpickle_IDMap and _unpickle_Dict.
void register_unpickle_functions(nb::module_ &m);

}  // namespace korvo::trie_module
