// korvo.smt.trans_models.tables: a whole rule table indexed in trie
// dictionaries (korvo._pycedar, bound as `pycedar`), answering lookups by
// field prefix, source key and target side or column with fresh records.
// This file registers the module; what it registers lives in tables/ (see
// tables/module.hpp).
#include "tables/module.hpp"

#include "host/classes.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"

namespace nb = nanobind;
namespace host = korvo::host;
using namespace korvo::tables_module;

namespace {

// Each entry ties a native function to the Python signature it is called by, defaults written as
// Python source text. Nothing is registered here: the module body hands the whole tuple to
// add_methods once the class exists, so a method left out of it is missing from Table and from its
// two subclasses.
constexpr std::tuple TABLE_METHODS{
    host::def<table_init>(host::signature("Table.__init__",
                                          {"self", "table_path", "RecordClass", {"trg_key", "False"}, "**options"},
                                          "Loads the rule table at table_path into tries.")),
    host::def<format_src_key_method>(host::signature("Table.format_src_key", {"self", "src"},
                                                     "The source key of a source side under the table's key type.")),
    host::def<line2tracks_method>(
        host::signature("Table.line2tracks", {"self", "line"}, "The track line of a table line.")),
    host::def<tracks2line_method>(
        host::signature("Table.tracks2line", {"self", "tracks"}, "The table line that a track line stands for.")),
    host::def<find>(host::signature("Table.find", {"self", "prefix", {"force", "True"}},
                                    "Records whose fields begin with those of prefix.")),
    host::def<find_src>(
        host::signature("Table.find_src", {"self", "src", {"force", "True"}}, "Records with the source key of src.")),
    host::def<find_trg>(host::signature("Table.find_trg", {"self", "trg", {"target_index", "None"}, {"force", "True"}},
                                        "Records with target side trg, or target column target_index trg.")),
    host::def<find_key>(host::signature("Table.__find_key", {"self", "key_record_dict", "key", {"force", "True"}},
                                        "Records that a pair trie holds under key.")),
    host::def<table_reduce>(host::signature("Table.__reduce__", {"self"}, "Pickling support.")),
    host::def<table_restore>(host::signature("Table.__setstate__", {"self", "state"}, "Pickling support.")),
};
// Registered on the module and not on the class, because pickle stores a function by module and
// name; pickles that refer to it stop loading if it is renamed.
constexpr auto UNPICKLE_SIG = host::signature("_unpickle_Table", {"cls", "checksum", "state"},
                                              "Restores a pickled table.");
// Unlike Table.__init__, this takes no RecordClass, and trg_key is not a named parameter but
// arrives in **options, so it has to be passed by keyword, as in MosesTable(path, trg_key=True).
constexpr auto MOSES_INIT = host::signature("MosesTable.__init__", {"self", "table_path", "**options"},
                                            "Loads a Moses phrase table.");
constexpr auto TRAVATAR_INIT = host::signature("TravatarTable.__init__", {"self", "table_path", "**options"},
                                               "Loads a Travatar rule table.");
constexpr const char *MOSES_TABLE_DOC =
    "A Table of a Moses phrase table, whose lookups give MosesRecord records.\n\n"
    "MosesTable(table_path, **options): loads the table at table_path; the options (trg_key, key_type) are\n"
    "those of Table.";
constexpr const char *TRAVATAR_TABLE_DOC =
    "A Table of a Travatar rule table, whose lookups give TravatarRecord records.\n\n"
    "TravatarTable(table_path, **options): loads the table at table_path; the options (trg_key, key_type) are\n"
    "those of Table.";

}  // namespace

// The order matters: refs is filled first because the helpers reach the tries, the logger and the
// records module through it, then Table is built, and last the subclasses that need it as their
// base.
KORVO_MODULE(tables, m) {
    m.doc() = "Whole rule tables indexed in tries, looked up by field prefix, source key and target side";
    nb::module_ pycedar = nb::module_::import_("korvo._pycedar");
    m.attr("pycedar") = pycedar;
    m.attr("logging") = nb::module_::import_("korvo.common.logging");
    m.attr("progress") = nb::module_::import_("korvo.common.progress");
    m.attr("records") = nb::module_::import_("korvo.smt.trans_models.records");
    refs.pycedar = pycedar;
    refs.key_name.intern("key");
    refs.strip_name.intern("strip");
    // key_index compares an object's exact type with this class. A match lets the text operations
    // work directly on the native index, while any other trie object, even of a subclass, goes
    // through its Python methods.
    refs.trie_dict = pycedar.attr("dict");
    refs.trie_node = pycedar.attr("node");
    refs.logging = m.attr("logging");
    refs.progress = m.attr("progress");
    refs.records = m.attr("records");
    // format_src_key compares a table's key type with these spellings: "src" returns the source
    // side unchanged, "src_hiero" and "src_symbols" join the result of getSymbols with blanks, and
    // "src_tree" gives None.
    nb::list key_types;
    for (const char *name : {"src", "src_hiero", "src_symbols", "src_tree"})
        key_types.append(name);
    m.attr("key_types") = key_types;

    register_lookup(m);

    auto table = nb::class_<Table>(m, "Table", "A rule table indexed in tries", nb::type_slots(table_slots));
    refs.table = reinterpret_cast<PyTypeObject *>(table.ptr());
    host::add_methods<TABLE_METHODS>(m, table);
    // Has to follow add_methods, since it records the methods Table itself defines. The call_
    // functions compare against that record: a subclass with its own line2tracks gets it called
    // and its result checked to be text or None, while a plain table goes straight to the native
    // function.
    host::remember_own_methods(table, table_ops, TABLE_OPS);
    // Read after add_methods has put the constructor on the class; any earlier, the lookup would
    // find a different __init__.
    refs.table_init = table.attr("__init__");
    // The properties cannot be assigned from Python, but field_dict and record_dict hand out the
    // table's own tries, not copies, so a change made through them changes later lookups.
    table.def_prop_ro("RecordClass", [](nb::handle self) { return table_of(self).RecordClass; })
        .def_prop_ro("field_dict", [](nb::handle self) { return table_of(self).field_dict; })
        .def_prop_ro("record_dict", [](nb::handle self) { return table_of(self).record_dict; })
        .def_prop_ro("src_record_dict", [](nb::handle self) { return table_of(self).src_record_dict; })
        .def_prop_ro("trg_record_dict", [](nb::handle self) { return table_of(self).trg_record_dict; })
        .def_prop_ro("trg_field_record_dicts",
                     [](nb::handle self) { return table_of(self).trg_field_record_dicts; });

    // The constructors are method descriptors of their classes, as Table's
    // is, so that inspect.signature reads them.
    nb::tuple bases = nb::make_tuple(table);
    nb::dict moses_ns;
    moses_ns["__doc__"] = MOSES_TABLE_DOC;
    // Without a constructor of its own the class would inherit Table's, and MosesTable(path) would
    // fail for want of RecordClass.
    host::add_method<MOSES_INIT, moses_init>(m, host::make_class(m, "MosesTable", bases, moses_ns));
    nb::dict travatar_ns;
    travatar_ns["__doc__"] = TRAVATAR_TABLE_DOC;
    host::add_method<TRAVATAR_INIT, travatar_init>(m, host::make_class(m, "TravatarTable", bases, travatar_ns));

    host::add_function<UNPICKLE_SIG, unpickle_table>(m);
}
