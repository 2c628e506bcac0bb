/*
 * Turns one Moses phrase-table line into a record's fields and writes a record back as such a
 * line. Both ways of constructing, moses_vectorcall and the registered __init__, end in
 * moses_setup, which stores the delimiter and then loads the line. Loading takes sides, features,
 * alignments and counts in turn through one LineRead. interned_side serves the sides, and
 * record.cpp calls it when a pending side is first read.
 */
#include "records/module.hpp"

#include <cstring>

namespace korvo::records_module {

// ===========================================================================
// MosesRecord (a host class derived from Record)

// The interned text of a side. Tables repeat their sides (a run of lines
// per source side, common target phrases throughout), so the interned texts
// of recent sides are kept at hand, a thousand at most, and a side met
// again costs no decoding, hashing or lookup in the interpreter's table.
nb::object interned_side(std::string_view utf8, bool surrogates) {
    struct Slot {
        PyObject *text = nullptr;  // held while the slot holds it
        uint64_t hash = 0;
        std::string utf8;
    };
    // Shared by the whole process and never emptied: a filled slot owns one reference to its text
    // until another side lands on the same slot.
    static Slot slots[1024];
    // A quick hash of eight bytes at a time: it only picks the slot, the
    // bytes are compared anyway.
    uint64_t hash = utf8.size();
    size_t i = 0;
    for (uint64_t word; i + 8 <= utf8.size(); i += 8) {
        std::memcpy(&word, utf8.data() + i, 8);
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ull;
        hash ^= hash >> 32;
    }
    // The last one to seven bytes are padded with zeros to a full word: an 11-byte side hashes one
    // whole word, then one holding 3 bytes.
    if (i < utf8.size()) {
        uint64_t word = 0;
        std::memcpy(&word, utf8.data() + i, utf8.size() - i);
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ull;
        hash ^= hash >> 32;
    }
    Slot &slot = slots[hash % std::size(slots)];
    // Texts with surrogates neither use nor fill a slot, so a hit was decoded with the flag off.
    if (!surrogates && slot.text && slot.hash == hash && slot.utf8 == utf8)
        return nb::borrow(slot.text);
    PyObject *interned = new_text(utf8, surrogates).release().ptr();
    // This may swap the pointer for an equal string interned earlier, so ownership is taken only
    // afterwards.
    PyUnicode_InternInPlace(&interned);
    nb::object side = nb::steal(interned);
    if (!surrogates) {
        Py_XSETREF(slot.text, Py_NewRef(interned));
        slot.hash = hash;
        slot.utf8.assign(utf8);
    }
    return side;
}

void native_moses_load_line(nb::handle self, nb::handle line, nb::handle delim) {
    // An empty line returns here and leaves the record as it was.
    if (PyUnicode_CheckExact(line.ptr()) ? PyUnicode_GET_LENGTH(line.ptr()) == 0 : !truth(line))
        return;
    if (!PyUnicode_Check(line.ptr())) {
        line.attr("strip")().attr("split")(delim);
        host::raise(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(line.ptr())->tp_name);
    }
    if (!PyUnicode_Check(delim.ptr()))
        host::raise(PyExc_TypeError, "must be str or None, not %.200s", Py_TYPE(delim.ptr())->tp_name);
    settle_pending(fields_of(self));
    Utf8 sep(delim);
    LineRead read(self, line, sep.view, sep.surrogates, false);
    read.sides(true);
    read.features(2, [](std::string_view field, std::vector<rec::Feature> &features) {
        rec::Number scores[4];
        rec::read_moses_scores(field, scores, NUMBERS);
        features.clear();
        for (int i = 0; i < 4; ++i)
            features.push_back({MOSES_SCORE_NAMES[i], scores[i], false});
    });
    read.aligns(3);
    std::string_view counts_field = read.field(4);
    rec::Number counts[3];
    line_step([&] { rec::read_moses_counts(counts_field, counts, NUMBERS); });
    // The target count comes first in the array: 10, 4, 3 is stored as source 4, target 10, joint
    // 3.
    record_counts_set(fields_of(self), counts[1], counts[0], counts[2]);
}

nb::object native_moses_to_str(nb::handle self, nb::handle s) {
    return write_line(self, s, "fac", append_moses_scores_field, rec::append_moses_counts);
}

// The delimiter is stored first, so a subclass's own loadLine, reached through the attribute
// lookup below, can already read it.
void moses_setup(nb::handle self, nb::handle line, nb::handle delim) {
    if (PyObject_SetAttr(self.ptr(), refs.delim_name.ptr(), delim.ptr()) < 0)
        throw nb::python_error();
    if (Py_TYPE(self.ptr()) == refs.moses_type.type())
        native_moses_load_line(self, line, delim);
    else
        nb::borrow(self).attr(refs.load_line_name)(line, delim);
}

constexpr auto MOSES_INIT = host::documented("MosesRecord.__init__", {"self", {"line", "''"}, {"delim", "'|||'"}},
                                             "Reads one Moses phrase-table line (an empty line gives an empty record).");


// Skips the general type call only for exactly MosesRecord with its own __init__ and the base
// tp_new; a subclass or a replaced __init__ takes generic_call. None fills the self position while
// binding, so a[1] is the line and a[2] the delimiter.
PyObject *moses_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyTypeObject *moses = refs.moses_type.type();
    if ((PyTypeObject *)type != moses || !own_init(moses, refs.moses_init.ptr()) ||
        moses->tp_new != refs.record_type.type()->tp_new)
        return generic_call(type, args, nargsf, kwnames);
    host::Call<MOSES_INIT> a;
    if (!a.bind(Py_None, args, (Py_ssize_t)nargsf, kwnames))
        return nullptr;
    return host::guarded([&] {
        nb::object self = checked(moses->tp_new(moses, refs.empty_tuple.ptr(), nullptr));
        moses_setup(self, a[1], a[2]);
        return self.release().ptr();
    });
}

// The fields_of call is there for its type check: an empty line would otherwise return before self
// was looked at.
void moses_load_line(nb::handle self, nb::handle line, nb::handle delim) {
    fields_of(self);
    native_moses_load_line(self, line, delim);
}


constexpr auto MOSES_LOAD_LINE = host::documented("MosesRecord.loadLine", {"self", "line", {"delim", "'|||'"}},
                                                  "Reads a Moses phrase-table line into this record.");
constexpr auto MOSES_TO_STR = host::documented("MosesRecord.to_str", {"self", {"s", "' ||| '"}},
                                               "The record as one Moses phrase-table line, without a line end.");

void register_moses_methods(nb::module_ &m, nb::handle cls) {
    host::add_method<MOSES_INIT, moses_setup>(m, cls);
    host::add_method<MOSES_LOAD_LINE, moses_load_line>(m, cls);
    host::add_method<MOSES_TO_STR, native_moses_to_str>(m, cls);
    host::Call<MOSES_INIT>::prepare(m);
}

}  // namespace korvo::records_module
