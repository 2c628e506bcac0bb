// What the files of korvo.smt.trans_models.tables share: the table's instance
// data, the references the module keeps, and the operations one file calls in
// another. tables.cpp registers the module; codecs.cpp holds the text
// operations on the tries, loading.cpp the three passes that fill them,
// lookups.cpp the searches, table.cpp construction and pickling.
//
// Every distinct field text is stored once, in the field trie; a line is
// stored as its track line (the tracks of its fields joined by " | ") in the
// record trie; pair tries map "key track | record track" for source keys,
// target sides and target columns. The text operations work on the UTF-8 of
// the host texts straight on the key index inside the dictionaries; a
// dictionary of another kind (a restored state may hold one) is used through
// its host methods.
//
// format_src_key, line2tracks, tracks2line, find_src and find_trg are called
// through `call_*`, which run a host subclass's method of the same name when
// the table's class defines one.
#pragma once
#include <nanobind/nanobind.h>

#include "classes/trie/text_keys.hpp"
#include "host/native.hpp"
#include "host/objects.hpp"
#include "trie/key_index.hpp"
#include "trie/table_index.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::tables_module {

namespace nb = nanobind;
namespace host = korvo::host;
using korvo::trie::KeyIndex;
using korvo::trie::MISSING_TRACK;
using korvo::trie::text_of;
using korvo::trie::utf8_of;

constexpr long TABLE_CHECKSUM = 0x25cf22c;
constexpr const char *TABLE_FIELDS =
    "RecordClass, field_dict, key_type, record_dict, src_record_dict, table_file, table_path, "
    "trg_field_record_dicts, trg_key_enabled, trg_record_dict";
constexpr const char *LOGGER_NAME = "korvo.smt.trans_models.tables";

// What the module keeps once loaded (host/objects.hpp).
struct ModuleRefs {
    PyTypeObject *table = nullptr;
    PyTypeObject *lookup = nullptr;  // the lookups' hidden generator type
    host::ModuleRef trie_dict, trie_node;  // pycedar.dict, pycedar.node
    host::ModuleRef pycedar, logging, progress, records;
    host::ModuleRef table_init;  // Table.__init__
    // Method names called once per line or record.
    host::ModuleRef key_name, strip_name;
};
inline ModuleRefs refs;

enum TableOp { FORMAT_SRC_KEY, LINE2TRACKS, TRACKS2LINE, FIND_SRC, FIND_TRG, FIND, FIND_KEY, TABLE_OPS };
inline host::OwnMethod table_ops[TABLE_OPS] = {{"format_src_key"}, {"line2tracks"}, {"tracks2line"}, {"find_src"},
                                               {"find_trg"},       {"find"},        {"__find_key"}};

// The garbage collector's walk and clearing of the objects a payload holds.
template <class... Held>
int visit_held(visitproc visit, void *arg, const Held &...held) {
    for (PyObject *object : {held.ptr()...})
        Py_VISIT(object);
    return 0;
}

template <class... Held>
void drop_held(Held &...held) {
    (host::drop(held), ...);
}

struct Table {
    nb::object RecordClass = nb::none();
    nb::object table_path = nb::none();
    nb::object table_file = nb::none();
    nb::object key_type = nb::none();
    nb::object field_dict = nb::none();
    nb::object record_dict = nb::none();
    nb::object src_record_dict = nb::none();
    nb::object trg_record_dict = nb::none();
    nb::object trg_field_record_dicts = nb::none();
    bool trg_key_enabled = false;

    int traverse(visitproc visit, void *arg) const {
        return visit_held(visit, arg, RecordClass, table_file, field_dict, record_dict, src_record_dict,
                          trg_record_dict, trg_field_record_dicts);
    }
    void clear() {
        drop_held(RecordClass, table_file, field_dict, record_dict, src_record_dict, trg_record_dict,
                  trg_field_record_dicts);
    }
};

inline Table &table_of(nb::handle self) { return host::payload<Table>(self, refs.table); }

// ------------------------------------------------------------- codecs.cpp

nb::object logger();
// The key index of a trie package dictionary, or null for any other object.
KeyIndex *key_index(nb::handle dict);
nb::object new_trie_dict();
std::string track_text(std::size_t node, std::size_t length);
// Stores `key` (whose UTF-8 is `utf8`) with the value 1.
void put(nb::handle dict, std::string_view utf8, nb::handle key);
// The pieces of a text cut at every `separator`, each stripped as str.strip()
// strips.
std::vector<std::string_view> stripped_pieces(std::string_view text, std::string_view separator);
std::string_view text_arg(nb::handle text);

void add_fields(Table &t, nb::handle line);
nb::object line2tracks(Table &t, nb::handle line);
nb::object track2key(nb::handle dict, nb::handle track);
nb::object tracks2line(Table &t, nb::handle tracks);
nb::object format_src_key(Table &t, nb::handle src);

nb::object call_format_src_key(nb::handle self, nb::handle src);
nb::object call_line2tracks(nb::handle self, nb::handle line);
nb::object call_tracks2line(nb::handle self, nb::handle tracks);
bool overridden(nb::handle self, TableOp op);

std::string record_track(Table &t, nb::handle record_node, nb::handle line_tracks);
void add_key_and_node(Table &t, nb::handle pair_dict, nb::handle key, const std::string &record);
nb::object side(nb::handle line, std::size_t index);

// ------------------------------------------------------------ loading.cpp

// The three passes over the table file and the record trie.
void load(nb::handle self);

// ------------------------------------------------------------ lookups.cpp

nb::object find(nb::handle self, nb::handle prefix, nb::handle force);
nb::object find_key(nb::handle self, nb::handle key_record_dict, nb::handle key, nb::handle force);
nb::object find_src(nb::handle self, nb::handle src, nb::handle force);
nb::object find_trg(nb::handle self, nb::handle trg, nb::handle target_index, nb::handle force);
void require_text(nb::handle value, const char *name);
// Makes the lookups' generator type.
void register_lookup(nb::module_ &m);
extern PyType_Slot table_slots[];

// -------------------------------------------------------------- table.cpp

void table_init(nb::handle self, nb::handle table_path, nb::handle record_class, bool trg_key, nb::dict options);
nb::object table_reduce(nb::handle self);
void table_restore(nb::handle self, nb::handle state_object);
nb::object unpickle_table(nb::handle cls, nb::handle checksum, nb::handle state);
nb::object format_src_key_method(nb::handle self, nb::handle src);
nb::object line2tracks_method(nb::handle self, nb::handle line);
nb::object tracks2line_method(nb::handle self, nb::handle tracks);
void moses_init(nb::handle self, nb::handle table_path, nb::dict options);
void travatar_init(nb::handle self, nb::handle table_path, nb::dict options);

}  // namespace korvo::tables_module
