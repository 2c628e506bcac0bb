// korvo.smt.trans_models.records: one line of a rule table as a record.
//
// CoOccurrence, Record and TravatarRecord keep their fields in C++ and take
// their attribute access through getset descriptors, so the typed setters
// give the record messages and deleting a field means None. The operations
// that other code calls "through the table" (the line reader of the
// constructor, setCounts of the readers, the properties egfp, fgep,
// alignMap and alignMapRev, the text conversion) run a host subclass's
// replacement when it defines one. Lines are split, parsed and written by
// lib/records on UTF-8 views of the host text; only the results become host
// objects.
#include "records/module.hpp"

#include "host/module.hpp"

using namespace korvo::records_module;

namespace {

nb::handle type_handle(PyTypeObject *type) { return nb::handle(reinterpret_cast<PyObject *>(type)); }

// The module, the constants the records share and the names they look up.
void keep_constants(nb::module_ &m) {
    refs.module = m;
    refs.empty = nb::str("");
    refs.zero = nb::int_(0);
    refs.blank.intern(" ");
    refs.delim_name.intern("delim");
    refs.init_name.intern("__init__");
    refs.empty_tuple = nb::tuple();
    refs.load_line_name.intern("loadLine");
    refs.is_tree_name.intern("isTree");
    refs.src_terms_name.intern("srcTerms");
    const char *moses_keys[4] = {"fgep", "fgel", "egfp", "egfl"};
    for (int i = 0; i < 4; ++i)
        refs.moses_keys[i].intern(moses_keys[i]);
}

// The modules the records use, also kept as module attributes.
void import_modules(nb::module_ &m) {
    nb::module_ math = nb::module_::import_("math");
    nb::module_ compat = nb::module_::import_("korvo.common.compat");
    nb::module_ logging = nb::module_::import_("korvo.common.logging");
    nb::module_ numbers = nb::module_::import_("korvo.common.numbers");
    m.attr("math") = math;
    m.attr("compat") = compat;
    m.attr("logging") = logging;
    m.attr("numbers") = numbers;
    refs.math = math;
    refs.compat = compat;
    refs.logging = logging;
    refs.numbers = numbers;
}

}  // namespace

KORVO_MODULE(records, m) {
    m.doc() = "Rule-table records: one line of a Moses phrase table or a Travatar rule table";
    keep_constants(m);

    nb::handle counts_cls = type_handle(
        host::make_plain_type(m, "CoOccurrence", sizeof(host::PlainInstance<Counts>), false, counts_slots));
    refs.counts_type = counts_cls;
    register_counts_methods(m, counts_cls);
    host::remember_own_methods(counts_cls, counts_ops, K_OPS);

    nb::handle record_cls = type_handle(
        host::make_plain_type(m, "Record", sizeof(host::PlainInstance<RecordFields>), true, record_slots));
    refs.record_type = record_cls;
    register_record_methods(m, record_cls);

    nb::handle travatar_cls =
        type_handle(host::make_plain_type(m, "TravatarRecord", sizeof(host::PlainInstance<TravatarFields>), true,
                                          travatar_slots, refs.record_type.type()));
    refs.travatar_type = travatar_cls;
    register_travatar_methods(m, travatar_cls);
    // The alignment maps are the base class's own; the rest the Travatar
    // record's.
    host::remember_own_methods(record_cls, record_ops + R_ALIGN_MAP, 2);
    host::remember_own_methods(travatar_cls, record_ops + R_LOAD_LINE, 1);
    refs.travatar_init = PyDict_GetItem(refs.travatar_type.type()->tp_dict, refs.init_name.ptr());
    refs.travatar_type.type()->tp_vectorcall = travatar_vectorcall;

    import_modules(m);

    nb::list match;
    for (const char *kind : {"tree", "tag", "string", "ftree"})
        match.append(nb::str(kind));
    m.attr("MATCH") = match;

    nb::dict moses_namespace;
    moses_namespace["__doc__"] = "MosesRecord(line='', delim='|||')\n\n"
                                 "One line of a Moses phrase table: source ||| target ||| four scores ||| "
                                 "alignments ||| counts.";
    nb::object moses = host::make_class(m, "MosesRecord", nb::make_tuple(refs.record_type),
                                        moses_namespace);
    refs.moses_type = moses;
    register_moses_methods(m, moses);
    refs.moses_init = PyDict_GetItem(refs.moses_type.type()->tp_dict, refs.init_name.ptr());
    refs.moses_type.type()->tp_vectorcall = moses_vectorcall;

    register_functions(m);
}
