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

KORVO_MODULE(records, m) {
    L.module = m.ptr();
    L.empty = nb::str("").release().ptr();
    L.zero = nb::int_(0).release().ptr();
    L.blank = PyUnicode_InternFromString(" ");
    L.delim_name = PyUnicode_InternFromString("delim");
    L.init_name = PyUnicode_InternFromString("__init__");
    L.empty_tuple = PyTuple_New(0);
    L.load_line_name = PyUnicode_InternFromString("loadLine");
    L.is_tree_name = PyUnicode_InternFromString("isTree");
    L.src_terms_name = PyUnicode_InternFromString("srcTerms");
    const char *moses_keys[4] = {"fgep", "fgel", "egfp", "egfl"};
    for (int i = 0; i < 4; ++i)
        L.moses_keys[i] = PyUnicode_InternFromString(moses_keys[i]);

    L.counts_type = host::make_plain_type(m, "CoOccurrence", sizeof(host::PlainInstance<Counts>), false, counts_slots);
    nb::handle counts_cls((PyObject *)L.counts_type);
    add_counts_methods(m, counts_cls);
    host::remember_own_methods(counts_cls, counts_ops, K_OPS);

    L.record_type =
        host::make_plain_type(m, "Record", sizeof(host::PlainInstance<RecordFields>), true, record_slots);
    nb::handle record_cls((PyObject *)L.record_type);
    add_record_methods(m, record_cls);

    L.travatar_type = host::make_plain_type(m, "TravatarRecord", sizeof(host::PlainInstance<TravatarFields>), true,
                                            travatar_slots, L.record_type);
    nb::handle travatar_cls((PyObject *)L.travatar_type);
    add_travatar_methods(m, travatar_cls);
    // The alignment maps are the base class's own; the rest the Travatar
    // record's.
    host::remember_own_methods(record_cls, record_ops + R_ALIGN_MAP, 2);
    host::remember_own_methods(travatar_cls, record_ops + R_LOAD_LINE, 1);
    L.travatar_init = PyDict_GetItem(L.travatar_type->tp_dict, L.init_name);
    L.travatar_type->tp_vectorcall = travatar_vectorcall;

    nb::module_ math = nb::module_::import_("math");
    nb::module_ compat = nb::module_::import_("korvo.common.compat");
    nb::module_ logging = nb::module_::import_("korvo.common.logging");
    nb::module_ numbers = nb::module_::import_("korvo.common.numbers");
    m.attr("math") = math;
    m.attr("compat") = compat;
    m.attr("logging") = logging;
    m.attr("numbers") = numbers;
    L.math = math.ptr();
    L.compat = compat.ptr();
    L.logging = logging.ptr();
    L.numbers = numbers.ptr();

    nb::list match;
    for (const char *kind : {"tree", "tag", "string", "ftree"})
        match.append(nb::str(kind));
    m.attr("MATCH") = match;

    nb::dict moses_namespace;
    moses_namespace["__doc__"] = "MosesRecord(line='', delim='|||')\n\n"
                                 "One line of a Moses phrase table: source ||| target ||| four scores ||| "
                                 "alignments ||| counts.";
    nb::object moses = host::make_class(m, "MosesRecord", nb::make_tuple(nb::handle((PyObject *)L.record_type)),
                                        moses_namespace);
    L.moses_type = (PyTypeObject *)moses.ptr();
    add_moses_methods(m, moses);
    L.moses_init = PyDict_GetItem(L.moses_type->tp_dict, L.init_name);
    L.moses_type->tp_vectorcall = moses_vectorcall;

    add_functions(m);
}
