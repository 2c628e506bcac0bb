/*
 * Implements the Travatar rule record: building it, loading a line into it, writing it out, and
 * reordering or tagging its variables. A call of the class goes through travatar_vectorcall or, in
 * the general case, travatar_init; both reach travatar_setup, which stores the delimiter and then
 * loads the line. Loading may leave fields pending, as views into the line's bytes, so the record
 * keeps an owner for those bytes and settles old pending fields before it reads a new line. The
 * methods that change a side read both sides, work on the texts and store the results.
 */
#include "records/module.hpp"

namespace korvo::records_module {

// ===========================================================================
// TravatarRecord

nb::object native_travatar_to_str(nb::handle self, nb::handle s) {
    travatar_of(self);
    return write_line(self, s, "fca", append_travatar_features_field, rec::append_travatar_counts);
}

void check_exact_argument(nb::handle value, const char *name) { host::require_exact(value, &PyUnicode_Type, name); }

// Marks the features or the alignment points just read into the record's
// pending line as the record's own, dropping what the field held.
void hold_pending(nb::handle self, nb::handle line, const Utf8 &text, bool surrogates, bool features, bool aligns) {
    RecordFields &f = fields_of(self);
    // Pending views point into these bytes, so their owner must live as long as they do: the one
    // `text` brings along, or else the line itself.
    f.pending.owner = text.owner.is_valid() ? text.owner : nb::borrow(line);
    f.pending.surrogates = surrogates;
    if (features) {
        // The old value is moved out and released only at the end of the block, after the flag is
        // set. Releasing it can run host code, which then finds the field already marked as
        // pending.
        nb::object old = std::move(f.features);
        f.pending.features = true;
    }
    if (aligns) {
        nb::object old = std::move(f.aligns);
        f.pending.aligns = true;
    }
}

// Marks `side` of the line being read as the record's pending src or trg
// (`held`, its view at `view`), dropping what the field held.
void hold_pending_side(nb::handle self, nb::handle line, const Utf8 &text, bool surrogates, bool intern,
                       bool PendingLine::*held, std::string_view PendingLine::*view, std::string_view side) {
    RecordFields &f = fields_of(self);
    f.pending.owner = text.owner.is_valid() ? text.owner : nb::borrow(line);
    f.pending.surrogates = surrogates;
    f.pending.intern_sides = intern;
    // The field to empty is chosen by `held` alone, so `held` and `view` must name the same side.
    // As in hold_pending, the old value goes last, once the view and flag are in place.
    nb::object old = std::move(held == &PendingLine::src ? f.src : f.trg);
    f.pending.*view = side;
    f.pending.*held = true;
}



void native_travatar_load_line(nb::handle self, nb::handle line, nb::handle delim) {
    // Must come first: the record has one pending line with one owner, and taking a new owner
    // would leave older views without their bytes.
    settle_pending(travatar_of(self));
    // An empty line changes no field, so a record made without arguments keeps its defaults.
    if (line.is_none() || PyUnicode_GET_LENGTH(line.ptr()) == 0)
        return;
    // Declared outside the condition because the reader is given a view into it.
    std::optional<Utf8> sep;
    if (!delim.is_none())
        sep.emplace(delim);
    LineRead read(self, line, sep ? sep->view : std::string_view(), sep && sep->surrogates, delim.is_none());
    // Fields are numbered from 0: the two sides, then features at 2, counts at 3 and alignments at
    // 4.
    read.sides(false);
    read.features(2, [](std::string_view field, std::vector<rec::Feature> &features) {
        rec::read_travatar_features(field, features, NUMBERS);
    });
    rec::Number counts[3];
    std::string_view counts_field = read.field(3);
    // The counts are stored only when the read returns 3; otherwise the record keeps those it had.
    // The setter takes the line's first number last, so "2 4 3" is passed as 4, 3, 2.
    if (line_step([&] { return rec::read_counts(counts_field, counts, NUMBERS); }) == 3)
        record_counts_set(fields_of(self), counts[1], counts[2], counts[0]);
    read.aligns(4);
}

// loadLine through the table, as the constructor calls it.
void travatar_load_line(nb::handle self, nb::handle line, nb::handle delim) {
    // An override takes over the whole load, and the native reading then happens only if the
    // override asks for it.
    if (nb::object replaced = override_of(self, refs.travatar_type.type(), record_ops[R_LOAD_LINE])) {
        replaced(line, delim);
        return;
    }
    native_travatar_load_line(self, line, delim);
}

// The constructor's work after the record exists.
void travatar_setup(nb::handle self, nb::handle line, nb::handle delim) {
    // A reference of its own, since the conversion and an overridden loadLine below can run host
    // code.
    nb::object delim_value = nb::borrow(delim);
    check_exact_argument(delim_value, "delim");
    nb::object text;
    // Only an exact str is used as it is; other values, subclasses of str included, are converted
    // first.
    if (PyUnicode_CheckExact(line.ptr()))
        text = nb::borrow(line);
    else
        text = nb::borrow(refs.compat).attr("to_str")(line);
    TravatarFields &f = travatar_of(self);
    nb::object old = std::move(f.delim);
    // Stored before the load, so that an overridden loadLine already sees the new delimiter on the
    // record.
    f.delim = delim_value;
    travatar_load_line(self, text, delim_value);
}

// Shared by travatar_init and travatar_vectorcall, so both ways in accept the same names and
// defaults.
constexpr auto TRAVATAR_INIT = host::signature("TravatarRecord", {{"line", "''"}, {"delim", "'|||'"}}, nullptr);

int travatar_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    host::Call<TRAVATAR_INIT> a;
    if (!a.bind(nullptr, args, kwargs))
        return -1;
    // No defaults are filled in here: calling __init__ again on a record leaves in place what the
    // new line does not set.
    return setter_status([&] { travatar_setup(self, a[0], a[1]); });
}

// Calling a record class makes the record and runs its initialiser. While the
// class's __init__ is still its own, the call goes straight to the native
// work, without the argument tuple and the slot lookups of a generic call.
// The answer holds while the class stays as it is, which its version tag
// tells (any change to the class drops the tag), so it is looked up again
// only then.
bool own_init(PyTypeObject *type, PyObject *native) {
    struct Seen {
        PyTypeObject *type = nullptr;
        unsigned int tag = 0;
        bool own = false;
    };
    static Seen seen[2];
    // One place for the Moses class and one for the other, so calls that alternate between the two
    // do not push each other out.
    Seen &last = seen[type == refs.moses_type.type()];
    // Without a valid tag a later change could not be noticed, so such an answer is neither reused
    // nor kept.
    bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
    if (tagged && last.type == type && last.tag == type->tp_version_tag)
        return last.own;
    // Compared by identity in the class's own dictionary: putting another __init__ there, even one
    // that wraps the native one, gives false.
    bool own = PyDict_GetItemWithError(type->tp_dict, refs.init_name.ptr()) == native;
    if (tagged)
        last = {type, type->tp_version_tag, own};
    return own;
}

// The host's own type call: new, then the class's __init__.
PyObject *generic_call(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return host::guarded([&] {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        nb::object positional = checked(PyTuple_New(nargs));
        // PyTuple_SET_ITEM takes over a reference, while the caller keeps its own, hence the new
        // one.
        for (Py_ssize_t i = 0; i < nargs; ++i)
            PyTuple_SET_ITEM(positional.ptr(), i, Py_NewRef(args[i]));
        nb::object keywords;
        if (kwnames) {
            keywords = nb::dict();
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
                if (PyDict_SetItem(keywords.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                    throw nb::python_error();
        }
        // Going to the type's tp_call directly avoids the class's vectorcall, which could lead
        // straight back here.
        return PyType_Type.tp_call(type, positional.ptr(), keywords.is_valid() ? keywords.ptr() : nullptr);
    });
}

PyObject *travatar_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyTypeObject *travatar = refs.travatar_type.type();
    // A subclass or a replaced __init__ needs the full protocol, so only the plain class takes the
    // short way.
    if ((PyTypeObject *)type != travatar || !own_init(travatar, refs.travatar_init.ptr()))
        return generic_call(type, args, nargsf, kwnames);
    host::Call<TRAVATAR_INIT> a;
    if (!a.bind(nullptr, args, (Py_ssize_t)nargsf, kwnames))
        return nullptr;
    return host::guarded([&] {
        nb::object self = host::new_plain<TravatarFields>(refs.travatar_type.type());
        // The defaults must be in place before the setup, which reads nothing from an empty line
        // and so would leave the fields unset.
        fill_defaults(host::plain_payload<TravatarFields>(self, refs.travatar_type.type()));
        travatar_setup(self, a[0], a[1]);
        return self.release().ptr();
    });
}

void travatar_load_line_method(nb::handle self, nb::handle line, nb::handle delim) {
    check_exact_argument(line, "line");
    check_exact_argument(delim, "delim");
    // Calls the native work, not travatar_load_line: an override that calls the base loadLine
    // would otherwise be called again without end.
    native_travatar_load_line(self, line, delim);
}




nb::object travatar_fix_order(nb::handle self) {
    TravatarFields &f = travatar_of(self);
    nb::object src = read_field(f, &RecordFields::src), trg = read_field(f, &RecordFields::trg);
    nb::object pair = fix_order_strings(src, trg);
    nb::object new_src = pair[0], new_trg = pair[1];
    // Compared before the stores, and on the source only: "x1 x0" gives true, "x0 x1" gives false.
    bool changed = !equals(new_src, src);
    // Both texts are checked before either is stored, so a failed check leaves both sides as they
    // were.
    check_text(new_src);
    check_text(new_trg);
    store_text(self, &RecordFields::src, new_src);
    store_text(self, &RecordFields::trg, new_trg);
    return nb::bool_(changed);
}

void travatar_sync_tags(nb::handle self) {
    TravatarFields &f = travatar_of(self);
    nb::object src_symbols = split_blanks(read_field(f, &RecordFields::src));
    nb::object trg_symbols = split_blanks(read_field(f, &RecordFields::trg));
    // Calls is_tree itself, so a replacement on the module, which sync_tags would follow, has no
    // effect here.
    if (truth(is_tree(src_symbols)) && !is_tagged(trg_symbols)) {
        Py_ssize_t n = host::length(trg_symbols);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object s = item_at(trg_symbols, i);
            // With a tree as source, the target `x1 "of" x0` becomes `x1:X "of" x0:X @ X`;
            // variables that already have a label are kept.
            if (is_variable(s) && host::length(s) <= 3)
                set_item(trg_symbols, i, s + nb::str(":X"));
        }
        append_to(trg_symbols, nb::str("@"));
        append_to(trg_symbols, nb::str("X"));
        PyObject *joined = checked(PyUnicode_Join(nb::str(" ").ptr(), trg_symbols.ptr())).release().ptr();
        // Interning may swap the pointer for an equal text already known, so `joined` is wrapped
        // only afterwards. Equal targets then share one object.
        PyUnicode_InternInPlace(&joined);
        store_text(self, &RecordFields::trg, nb::steal(joined));
    }
    // A unary string-side rule (x0:NP @ NP) loses its source side.
    if (host::length(src_symbols) == 3 && equals(item_at(src_symbols, 0), nb::str("x0:") + item_at(src_symbols, 2)))
        store_text(self, &RecordFields::src, nb::borrow(refs.empty));
}





nb::object travatar_fix_order_strings(nb::handle src, nb::handle trg) {
    // Unlike the record's method, this takes the caller's values directly, and split_blanks alone
    // would accept anything with a split method.
    check_exact_argument(src, "src");
    check_exact_argument(trg, "trg");
    return fix_order_strings(src, trg);
}

constexpr auto TRAVATAR_LOAD_LINE = host::documented("TravatarRecord.loadLine", {"self", "line", {"delim", "'|||'"}},
                                                     "Reads a Travatar rule-table line into this record.");
constexpr auto TRAVATAR_TO_STR = host::documented("TravatarRecord.to_str", {"self", {"s", "' ||| '"}},
                                                  "The record as one Travatar rule-table line, without a line end.");
constexpr auto TRAVATAR_REVERSED = host::documented("TravatarRecord.getReversed", {"self"},
                                                    "A new TravatarRecord for the opposite translation direction.");
constexpr auto TRAVATAR_FIX_ORDER = host::documented(
    "TravatarRecord.fixOrder", {"self"}, "Renumbers the variables in source order; True when the source side changed.");
constexpr auto TRAVATAR_SYNC_TAGS = host::documented("TravatarRecord.syncTags", {"self"},
                                                     "Tags the target side of a tree-to-string rule in the hiero form.");
constexpr auto TRAVATAR_GET_SYMBOLS = host::documented(
    "getSymbols", {"rule", {"hiero", "False"}}, "Terminal words and bracketed variable labels of a side, up to '@'.");
constexpr auto TRAVATAR_GET_TERMS = host::documented(
    "getTerms", {"symbols"}, "The terminal words of a side (text or token sequence), up to '@'.");
constexpr auto TRAVATAR_FIX_ORDER_STRINGS = host::documented(
    "fixOrderStrings", {"src", "trg"}, "Both sides with their variables renumbered in source order.");

void register_travatar_methods(nb::module_ &m, nb::handle cls) {
    host::add_method<TRAVATAR_LOAD_LINE, travatar_load_line_method>(m, cls);
    host::add_method<TRAVATAR_TO_STR, native_travatar_to_str>(m, cls);
    host::add_method<TRAVATAR_REVERSED, travatar_reversed>(m, cls);
    host::add_method<TRAVATAR_FIX_ORDER, travatar_fix_order>(m, cls);
    host::add_method<TRAVATAR_SYNC_TAGS, travatar_sync_tags>(m, cls);
    // The static ones work on the sides they are given and need no record.
    add_static<TRAVATAR_GET_SYMBOLS, travatar_symbols>(m, cls);
    add_static<TRAVATAR_GET_TERMS, travatar_terms>(m, cls);
    add_static<TRAVATAR_FIX_ORDER_STRINGS, travatar_fix_order_strings>(m, cls);
    // The constructor is not added as a method; only its signature is prepared, for the bind calls
    // in travatar_init and travatar_vectorcall.
    host::Call<TRAVATAR_INIT>::prepare(m);
}


// tp_init serves the general path and direct calls of __init__. In the doc text, the part before
// the "--" line is what Python shows as the signature, so it should agree with TRAVATAR_INIT. The
// zero entry ends the table.
PyType_Slot travatar_slots[] = {
    {Py_tp_new, (void *)record_new<TravatarFields>},
    {Py_tp_dealloc, (void *)host::plain_dealloc<TravatarFields>},
    {Py_tp_init, (void *)travatar_init},
    {Py_tp_traverse, (void *)host::plain_traverse<TravatarFields>},
    {Py_tp_clear, (void *)host::plain_clear<TravatarFields>},
    {Py_tp_doc, (void *)"TravatarRecord(line='', delim='|||')\n--\n\n"
                        "One line of a Travatar rule table: source ||| target ||| features ||| counts ||| alignments."},
    {0, nullptr},
};

}  // namespace korvo::records_module
