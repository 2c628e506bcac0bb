/*
 * Holds the fields of a translation rule and makes host objects of them as late as possible. A
 * line reader may leave sides, features and alignments pending, and counts may stay plain numbers;
 * read_field turns each into an object on first use and clears the flag that marked it. Setters
 * must clear the same flags, or a later read would replace the assigned value. The alignment
 * helpers, the views and the reversal are built on read_field, and the tables at the end expose
 * them to Python.
 */
#include "records/module.hpp"

namespace korvo::records_module {

// ===========================================================================
// Record



RecordFields &fields_of(nb::handle self) { return host::plain_payload<RecordFields>(self, refs.record_type.type()); }
TravatarFields &travatar_of(nb::handle self) {
    return host::plain_payload<TravatarFields>(self, refs.travatar_type.type());
}

nb::object field_value(const nb::object &field) { return field.is_valid() ? field : nb::none(); }

// The fields of a new record: empty sides, no features, zero counts, no
// alignments. The empty features dict and alignment set are made when first
// read: a line reader replaces both before anyone sees them.
void fill_defaults(RecordFields &f) {
    // The counts slot itself stays unset here: while own_counts is true the numbers in counts_here
    // are the record's counts, and read_field makes the object when it is asked for.
    f.src = nb::borrow(refs.empty);
    f.trg = nb::borrow(refs.empty);
    f.counts_here = rec::Counts{};
    f.own_counts = true;
    f.data = nb::none();
}

nb::object pending_features_dict(const PendingLine &pending);
nb::object pending_aligns_set(const PendingLine &pending);

// A side the reader left pending, as the text the record keeps.
nb::object pending_side(PendingLine &pending, bool PendingLine::*held, std::string_view PendingLine::*view) {
    std::string_view side = pending.*view;
    nb::object text = pending.intern_sides ? interned_side(side, pending.surrogates)
                                           : nb::object(new_text(side, pending.surrogates));
    pending.*held = false;
    return text;
}

// Returns the field as a new reference, first making the object if the record holds only its raw
// form. In each pending case the slot is filled before the flag falls, so a conversion that throws
// leaves the field marked as pending.
nb::object read_field(RecordFields &f, nb::object RecordFields::*field) {
    nb::object &slot = f.*field;
    if (field == &RecordFields::src && f.pending.src) {
        slot = pending_side(f.pending, &PendingLine::src, &PendingLine::src_side);
        f.pending.settle();
    } else if (field == &RecordFields::trg && f.pending.trg) {
        slot = pending_side(f.pending, &PendingLine::trg, &PendingLine::trg_side);
        f.pending.settle();
    } else if (field == &RecordFields::features && f.pending.features) {
        slot = pending_features_dict(f.pending);
        f.pending.features = false;
        f.pending.settle();
    } else if (field == &RecordFields::aligns && f.pending.aligns) {
        slot = pending_aligns_set(f.pending);
        f.pending.aligns = false;
        f.pending.settle();
    } else if (field == &RecordFields::counts && f.own_counts) {
        slot = new_counts(f.counts_here.src, f.counts_here.trg, f.counts_here.cooc);
        f.own_counts = false;
    } else if (!slot.is_valid()) {
        // The new container is kept in the slot, not just returned, so that what a caller adds to
        // it is still there at the next read. Any other unset field reads as None and stays unset.
        if (field == &RecordFields::features)
            slot = nb::dict();
        else if (field == &RecordFields::aligns)
            slot = checked(PySet_New(nullptr));
        else
            return nb::none();
    }
    return slot;
}

// The counts the line writers write, rounded in place.
rec::Counts &record_counts_rounded(RecordFields &f) {
    if (f.own_counts) {
        f.counts_here.round6();
        return f.counts_here;
    }
    return counts_rounded(field_value(f.counts), "round");
}

// setCounts of the record's counts, as the line readers call it.
void record_counts_set(RecordFields &f, const rec::Number &src, const rec::Number &trg, const rec::Number &cooc) {
    if (f.own_counts)
        f.counts_here.set(src, trg, cooc);
    else
        counts_set(field_value(f.counts), src, trg, cooc);
}

// Makes host objects of whatever an earlier line left pending.
void settle_pending(RecordFields &f) {
    if (f.pending.src)
        read_field(f, &RecordFields::src);
    if (f.pending.trg)
        read_field(f, &RecordFields::trg);
    if (f.pending.features)
        read_field(f, &RecordFields::features);
    if (f.pending.aligns)
        read_field(f, &RecordFields::aligns);
}



// Accepts any arguments and ignores them; the fields are not touched.
int record_init(PyObject *, PyObject *, PyObject *) noexcept { return 0; }



// Field setters with the record's type rules.
void check_text(nb::handle value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr()))
        host::raise(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode", Py_TYPE(value.ptr())->tp_name);
}
void check_dict(nb::handle value) {
    if (!value.is_none() && !PyDict_CheckExact(value.ptr()))
        host::raise(PyExc_TypeError, "Expected %.16s, got %.200s", "dict", Py_TYPE(value.ptr())->tp_name);
}
void check_set(nb::handle value) {
    if (!value.is_none() && !PySet_CheckExact(value.ptr()))
        host::raise(PyExc_TypeError, "Expected %.16s, got %.200s", "set", Py_TYPE(value.ptr())->tp_name);
}
// Unlike the checks above, this one lets instances of subclasses through.
void check_counts(nb::handle value) {
    if (!value.is_none() && !PyObject_TypeCheck(value.ptr(), refs.counts_type.type()))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value.ptr())->tp_name,
                    refs.counts_type.type()->tp_name);
}
// Lets the data slot use the same setter template as the typed fields.
void check_any(nb::handle) {}

template <nb::object RecordFields::*Field, void (*Check)(nb::handle)>
PyObject *record_get(PyObject *self, void *) noexcept {
    return host::guarded([&] { return read_field(fields_of(self), Field).release().ptr(); });
}

// Stores a value under the field's type rule. Deleting the attribute arrives as a null value and
// is stored as None. The check comes before any change, so a refused value leaves the record as it
// was.
template <nb::object RecordFields::*Field, void (*Check)(nb::handle)>
int record_set(PyObject *self, PyObject *value, void *) noexcept {
    return setter_status([&] {
        RecordFields &f = fields_of(self);
        nb::handle given = value ? value : Py_None;
        Check(given);
        // The old value is held until the end of the block, because releasing it can run arbitrary
        // Python code, which must find the record already complete.
        nb::object old = std::move(f.*Field);
        f.*Field = nb::borrow(given);
        // Drops whatever raw form the field still had. Otherwise the next read_field would
        // overwrite the assigned value with the pending one or, for counts, with an object built
        // from counts_here.
        if (Field == &RecordFields::features)
            f.pending.features = false;
        if (Field == &RecordFields::aligns)
            f.pending.aligns = false;
        if (Field == &RecordFields::counts)
            f.own_counts = false;
        if (Field == &RecordFields::src)
            f.pending.src = false;
        if (Field == &RecordFields::trg)
            f.pending.trg = false;
        f.pending.settle();
    });
}

// The counterpart of record_set for C++ callers, without a type check: the caller must pass a text
// or None. It clears pending flags for the two sides only, so it is not meant for the other
// fields.
void store_text(nb::handle self, nb::object RecordFields::*field, nb::object value) {
    RecordFields &f = fields_of(self);
    nb::object old = std::move(f.*field);
    f.*field = std::move(value);
    if (field == &RecordFields::src)
        f.pending.src = false;
    if (field == &RecordFields::trg)
        f.pending.trg = false;
    f.pending.settle();
}

// --- Alignment strings -----------------------------------------------------

// Splits an alignment string at "-" into its two integers, with the errors
// of unpacking and of int().
std::pair<nb::object, nb::object> alignment_pair(nb::handle point) {
    nb::object parts;
    if (PyUnicode_Check(point.ptr()))
        parts = checked(PyUnicode_Split(point.ptr(), nb::str("-").ptr(), -1));
    else
        parts = point.attr("split")(nb::str("-"));
    // A split method of a foreign object may return anything, so its length can fail and can also
    // be 0, the case that needs the plural "values" in the message below.
    Py_ssize_t n = PyObject_Length(parts.ptr());
    if (n < 0)
        throw nb::python_error();
    if (n > 2)
        host::raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
    if (n < 2)
        host::raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    nb::object first = checked(PySequence_GetItem(parts.ptr(), 0));
    nb::object second = checked(PySequence_GetItem(parts.ptr(), 1));
    auto as_int = [](nb::handle text) {
        if (PyUnicode_Check(text.ptr()))
            return checked(PyLong_FromUnicodeObject(text.ptr(), 10));
        return checked(PyNumber_Long(text.ptr()));
    };
    nb::object i = as_int(first);
    nb::object j = as_int(second);
    return {i, j};
}

// The point passes through integers, so the result is also normalised: "03-5" becomes "5-3".
nb::object reversed_point(nb::handle point) {
    auto [i, j] = alignment_pair(point);
    return nb::str(j) + nb::str("-") + nb::str(i);
}

nb::object iterate(nb::handle iterable) { return checked(PyObject_GetIter(iterable.ptr())); }



// Builds a new set and leaves the given one alone. Points that differ only in spelling merge:
// "3-5" and "03-5" both end as "5-3".
nb::object rev_align_set(nb::handle aligns) {
    nb::object points = checked(PySet_New(nullptr));
    for_each_item(aligns, [&](nb::handle point) {
        if (PySet_Add(points.ptr(), reversed_point(point).ptr()) < 0)
            throw nb::python_error();
    });
    return points;
}

// The points are sorted as strings, not as numbers, so "10-0" comes before "2-0".
nb::object get_rev_align_set(nb::handle aligns) {
    nb::object sorted = checked(PySequence_List(rev_align_set(aligns).ptr()));
    if (PyList_Sort(sorted.ptr()) < 0)
        throw nb::python_error();
    return sorted;
}

// Groups the points by one of their ends: "0-1" and "0-2" give {0: [1, 2]}, or {1: [0], 2: [0]}
// when reversed. The order within a list follows the iteration of `aligns`, so for a set it is not
// sorted.
nb::object get_align_map(nb::handle aligns, bool reverse) {
    nb::dict map;
    for_each_item(aligns, [&](nb::handle point) {
        auto [i, j] = alignment_pair(point);
        nb::object key = reverse ? j : i;
        nb::object value = reverse ? i : j;
        // The lookup returns a borrowed pointer, and null means either a missing key or an error,
        // which PyErr_Occurred tells apart.
        PyObject *list = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!list) {
            if (PyErr_Occurred())
                throw nb::python_error();
            nb::object fresh = checked(PyList_New(0));
            if (PyDict_SetItem(map.ptr(), key.ptr(), fresh.ptr()) < 0)
                throw nb::python_error();
            // The pointer outlives `fresh` because the dict now holds its own reference to the
            // list.
            list = fresh.ptr();
        }
        if (PyList_Append(list, value.ptr()) < 0)
            throw nb::python_error();
    });
    return map;
}

// Splits at runs of whitespace and drops duplicates: "0-0 1-1 0-0" gives two points, and a blank
// field gives an empty set. The points are not checked here; a malformed one fails later, in
// alignment_pair.
nb::object get_align_set(nb::handle field) {
    nb::object parts;
    if (PyUnicode_Check(field.ptr()))
        parts = checked(PyUnicode_Split(field.ptr(), nullptr, -1));
    else
        parts = field.attr("split")();
    return checked(PySet_New(parts.ptr()));
}


// The four view methods look the static views up on the record.
nb::object record_view(nb::handle self, bool source, const char *view) {
    RecordFields &f = fields_of(self);
    nb::object side = read_field(f, source ? &RecordFields::src : &RecordFields::trg);
    return nb::borrow(self).attr(view)(side);
}

PyObject *view_src_symbols(PyObject *self, void *) noexcept {
    return host::entry_result([&] { return record_view(self, true, "getSymbols"); });
}
PyObject *view_src_terms(PyObject *self, void *) noexcept {
    return host::entry_result([&] { return record_view(self, true, "getTerms"); });
}
PyObject *view_trg_symbols(PyObject *self, void *) noexcept {
    return host::entry_result([&] { return record_view(self, false, "getSymbols"); });
}
PyObject *view_trg_terms(PyObject *self, void *) noexcept {
    return host::entry_result([&] { return record_view(self, false, "getTerms"); });
}

// Used by the properties: a subclass that overrides the matching method has its version called,
// and otherwise the map is built directly, without a method call.
nb::object record_align_map(nb::handle self, bool reverse) {
    if (nb::object replaced = override_of(self, refs.record_type.type(), record_ops[reverse ? R_ALIGN_MAP_REV : R_ALIGN_MAP]))
        return replaced();
    return get_align_map(read_field(fields_of(self), &RecordFields::aligns), reverse);
}

PyObject *prop_align_map(PyObject *self, void *) noexcept {
    return host::entry_result([&] { return record_align_map(self, false); });
}
PyObject *prop_align_map_rev(PyObject *self, void *) noexcept {
    return host::entry_result([&] { return record_align_map(self, true); });
}

// --- Reversal ------------------------------------------------------------------

nb::object reversed_features(nb::handle features, nb::handle record) {
    if (features.is_none())
        host::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    static const char *const moves[][2] = {{"egfp", "fgep"}, {"egfl", "fgel"}, {"fgep", "egfp"}, {"fgel", "egfl"}, {"p", "p"}};
    nb::dict out;
    for (const auto &move : moves) {
        nb::object value = host::get_or_none(features, nb::str(move[0]));
        // get_or_none gives None both for a missing name and for a stored None. The second lookup
        // separates the two for a dict, so a stored None is carried over.
        bool present = !value.is_none() || (PyDict_Check(features.ptr()) &&
                                             PyDict_Contains(features.ptr(), nb::str(move[0]).ptr()) == 1);
        if (present)
            out[move[1]] = value;
    }
    // `record` is still the unreversed one: its source terms are the target side of the result,
    // and "w" is their number.
    nb::object terms = nb::borrow(record).attr(refs.src_terms_name);
    out["w"] = nb::int_(host::length(terms));
    return out;
}

// Fills `fresh` as the reversal of `self`.
void fill_reversed(nb::handle fresh, nb::handle self) {
    RecordFields &f = fields_of(self);
    nb::object src = read_field(f, &RecordFields::trg), trg = read_field(f, &RecordFields::src);
    nb::object counts = counts_reversed(read_field(f, &RecordFields::counts));
    nb::object aligns = rev_align_set(read_field(f, &RecordFields::aligns));
    nb::object features = reversed_features(read_field(f, &RecordFields::features), self);
    RecordFields &n = fields_of(fresh);
    n.src = src;
    n.trg = trg;
    n.counts = counts;
    // Without this, read_field would ignore the counts just stored and build an object from the
    // plain numbers of `fresh`.
    n.own_counts = false;
    n.aligns = aligns;
    n.features = features;
}

// The class of `self` is called without arguments, so a subclass must allow that to be reversible.
// The result is checked because a class may return an object of another type when called.
nb::object base_reversed(nb::handle self) {
    fields_of(self);
    nb::object fresh = nb::borrow((PyObject *)Py_TYPE(self.ptr()))();
    if (!PyObject_TypeCheck(fresh.ptr(), refs.record_type.type()))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(fresh.ptr())->tp_name,
                    refs.record_type.type()->tp_name);
    fill_reversed(fresh, self);
    return fresh;
}

// Builds the plain Travatar type even when `self` belongs to a subclass, so no check of the result
// is needed.
nb::object travatar_reversed(nb::handle self) {
    travatar_of(self);
    nb::object fresh = nb::borrow(refs.travatar_type)();
    fill_reversed(fresh, self);
    return fresh;
}

// --- Record methods ------------------------------------------------------------

bool record_fix_order(nb::handle self) {
    fields_of(self);
    return false;
}

// Does not look for an override, unlike record_align_map: an override that calls this base method
// would otherwise be sent back to itself without end.
template <bool Reverse>
nb::object record_get_align_map(nb::handle self) {
    return get_align_map(read_field(fields_of(self), &RecordFields::aligns), Reverse);
}


template <bool Source, bool Symbols>
nb::object record_view_method(nb::handle self) {
    return record_view(self, Source, Symbols ? "getSymbols" : "getTerms");
}




constexpr auto RECORD_FIX_ORDER = host::documented(
    "Record.fixOrder", {"self"}, "Renumbers the rule's variables; the base record has none and returns False.");
constexpr auto RECORD_ALIGN_MAP = host::documented("Record.getAlignMap", {"self"},
                                                   "Source position to the list of its target positions.");
constexpr auto RECORD_ALIGN_MAP_REV = host::documented("Record.getAlignMapRev", {"self"},
                                                       "Target position to the list of its source positions.");
constexpr auto RECORD_REVERSED = host::documented(
    "Record.getReversed", {"self"}, "A new record of the same class for the opposite translation direction.");
constexpr auto RECORD_SRC_SYMBOLS = host::documented("Record.getSrcSymbols", {"self"}, "getSymbols of the source side.");
constexpr auto RECORD_SRC_TERMS = host::documented("Record.getSrcTerms", {"self"}, "getTerms of the source side.");
constexpr auto RECORD_TRG_SYMBOLS = host::documented("Record.getTrgSymbols", {"self"}, "getSymbols of the target side.");
constexpr auto RECORD_TRG_TERMS = host::documented("Record.getTrgTerms", {"self"}, "getTerms of the target side.");
constexpr auto RECORD_GET_SYMBOLS = host::documented(
    "getSymbols", {"phrase", {"hiero", "False"}},
    "The side split at single blanks (any other value unchanged); hiero changes nothing for a plain phrase.");
constexpr auto RECORD_GET_TERMS = host::documented(
    "getTerms", {"phrase"}, "The side split at single blanks (any other value unchanged).");

// getSymbols and getTerms are added as statics under the very names that record_view looks up, so
// those names must stay in step with the strings there.
void register_record_methods(nb::module_ &m, nb::handle cls) {
    host::add_method<RECORD_FIX_ORDER, record_fix_order>(m, cls);
    host::add_method<RECORD_ALIGN_MAP, record_get_align_map<false>>(m, cls);
    host::add_method<RECORD_ALIGN_MAP_REV, record_get_align_map<true>>(m, cls);
    host::add_method<RECORD_REVERSED, base_reversed>(m, cls);
    host::add_method<RECORD_SRC_SYMBOLS, record_view_method<true, true>>(m, cls);
    host::add_method<RECORD_SRC_TERMS, record_view_method<true, false>>(m, cls);
    host::add_method<RECORD_TRG_SYMBOLS, record_view_method<false, true>>(m, cls);
    host::add_method<RECORD_TRG_TERMS, record_view_method<false, false>>(m, cls);
    register_refused_pickling(m, cls);
    add_static<RECORD_GET_SYMBOLS, base_symbols>(m, cls);
    add_static<RECORD_GET_TERMS, base_view>(m, cls);
}


// Rows with a null setter are read-only from Python. Each writable row passes the same field and
// check to getter and setter, and the row of nulls ends the table.
PyGetSetDef record_getset[] = {
    {"src", record_get<&RecordFields::src, check_text>, record_set<&RecordFields::src, check_text>,
     "source side of the rule", nullptr},
    {"trg", record_get<&RecordFields::trg, check_text>, record_set<&RecordFields::trg, check_text>,
     "target side of the rule", nullptr},
    {"features", record_get<&RecordFields::features, check_dict>, record_set<&RecordFields::features, check_dict>,
     "feature name to value", nullptr},
    {"counts", record_get<&RecordFields::counts, check_counts>, record_set<&RecordFields::counts, check_counts>,
     "the rule's CoOccurrence counts", nullptr},
    {"aligns", record_get<&RecordFields::aligns, check_set>, record_set<&RecordFields::aligns, check_set>,
     "set of alignment points", nullptr},
    {"data", record_get<&RecordFields::data, check_any>, record_set<&RecordFields::data, check_any>,
     "any object a caller attaches", nullptr},
    {"alignMap", prop_align_map, nullptr, "getAlignMap(), through the record's class", nullptr},
    {"alignMapRev", prop_align_map_rev, nullptr, "getAlignMapRev(), through the record's class", nullptr},
    {"src_symbols", view_src_symbols, nullptr, "getSymbols of the source side", nullptr},
    {"srcTerms", view_src_terms, nullptr, "getTerms of the source side", nullptr},
    {"trgSymbols", view_trg_symbols, nullptr, "getSymbols of the target side", nullptr},
    {"trgTerms", view_trg_terms, nullptr, "getTerms of the target side", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Traverse and clear are needed because a field, the free data slot above all, can refer back to
// the record and form a cycle that reference counting alone cannot release. In the doc text, the
// part before the "--" line is what Python takes as the signature.
PyType_Slot record_slots[] = {
    {Py_tp_new, (void *)record_new<RecordFields>},
    {Py_tp_dealloc, (void *)host::plain_dealloc<RecordFields>},
    {Py_tp_init, (void *)record_init},
    {Py_tp_traverse, (void *)host::plain_traverse<RecordFields>},
    {Py_tp_clear, (void *)host::plain_clear<RecordFields>},
    {Py_tp_getset, (void *)record_getset},
    {Py_tp_doc, (void *)"Record(*args, **kwargs)\n--\n\n"
                        "One translation rule: sides, features, counts, alignments and a free data slot."},
    {0, nullptr},
};

}  // namespace korvo::records_module
