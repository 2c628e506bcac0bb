// What the files of korvo.smt.trans_models.records share: the references
// the module keeps, the instance data of its classes and the operations one
// file calls in another. records.cpp registers the module; text.cpp holds the
// small host helpers, counts.cpp binds CoOccurrence, record.cpp Record,
// travatar.cpp TravatarRecord, moses.cpp MosesRecord; codecs.cpp reads and
// writes the feature, score and alignment fields; symbols.cpp the rule-symbol
// operations; functions.cpp the module functions.
#pragma once
#include <nanobind/nanobind.h>

#include "classes/records/shared.hpp"
#include "host/args.hpp"
#include "host/classes.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/native.hpp"
#include "host/objects.hpp"
#include "host/plain_native.hpp"
#include "host/unraisable.hpp"
#include "records/number_text.hpp"
#include "records/rule_line.hpp"

#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvo::records_module {

namespace nb = nanobind;
namespace host = korvo::host;
namespace rec = korvo::records;
using host::checked;
using host::truth;

constexpr char MODULE_NAME[] = "korvo.smt.trans_models.records";
constexpr char NO_REDUCE[] = "no default __reduce__ due to non-trivial __cinit__";

// What the module holds once loaded.
struct ModuleRefs {
    host::ModuleRef module;
    host::ModuleRef counts_type, record_type, travatar_type, moses_type;
    host::ModuleRef compat, numbers, logging, math;
    host::ModuleRef empty, zero, empty_tuple;
    host::ModuleRef blank;  // " "
    host::ModuleRef init_name;
    host::ModuleRef travatar_init, moses_init;  // the classes' own __init__ objects
    host::ModuleRef moses_keys[4];
    // Attribute names looked up per record, interned so the lookups hit the
    // interpreter's method cache.
    host::ModuleRef delim_name, load_line_name, is_tree_name, src_terms_name;
};
inline ModuleRefs refs;

// The UTF-8 form of a host text. Texts holding lone surrogates have none;
// they are encoded with "surrogatepass", and texts made from their parts
// decode the same way.
struct Utf8 {
    std::string_view view;
    nb::object owner;  // the encoded bytes, when a copy was needed
    bool surrogates = false;

    explicit Utf8(nb::handle text) {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (data) {
            view = std::string_view(data, (size_t)size);
            return;
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
            throw nb::python_error();
        PyErr_Clear();
        owner = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        view = std::string_view(PyBytes_AS_STRING(owner.ptr()), (size_t)PyBytes_GET_SIZE(owner.ptr()));
        surrogates = true;
    }
};

using host::OwnMethod;
using host::override_of;

inline constexpr std::string_view MOSES_SCORE_NAMES[4] = {"fgep", "fgel", "egfp", "egfl"};

struct Counts {
    rec::Counts c;
};

enum CountsOp { K_EGFP, K_FGEP, K_SET_COUNTS, K_TO_STR, K_REVERSED, K_OPS };
inline OwnMethod counts_ops[K_OPS] = {{"calcEGFP"}, {"calcFGEP"}, {"setCounts"}, {"to_str"}, {"getReversed"}};

// What a line reader has read but not yet made host objects of: the
// features and the alignment points, as views into the UTF-8 text that
// `owner` holds. They become a dict and a set when first read, and the line
// writers write them without ever making those.
// The buffers of pending lines whose records are gone, for the next records:
// reading a table record by record then allocates no buffers per line. Used
// under the interpreter lock only.
struct SpareBuffers {
    static constexpr size_t KEPT = 64;
    std::vector<std::vector<rec::Feature>> features;
    std::vector<std::vector<std::string_view>> points;

    static SpareBuffers &get() {
        static SpareBuffers *spare = new SpareBuffers;  // lives as long as the process
        return *spare;
    }
    template <class T>
    static void take(std::vector<std::vector<T>> &from, std::vector<T> &to) {
        if (!from.empty()) {
            to = std::move(from.back());
            from.pop_back();
        }
    }
    template <class T>
    static void give(std::vector<std::vector<T>> &to, std::vector<T> &from) {
        if (from.capacity() && to.size() < KEPT) {
            from.clear();
            to.push_back(std::move(from));
        }
    }
};

struct PendingLine {
    nb::object owner;
    bool surrogates = false;
    bool features = false;
    bool aligns = false;
    // The sides too wait as views until first read: most records are
    // filtered or written without anyone looking at their sides, and making
    // (and, for Moses, interning) two texts per line costs more than
    // anything else the reader does.
    bool src = false;
    bool trg = false;
    bool intern_sides = false;
    std::string_view src_side, trg_side;
    std::vector<rec::Feature> feature_list;
    std::vector<std::string_view> points;

    PendingLine() {
        SpareBuffers &spare = SpareBuffers::get();
        SpareBuffers::take(spare.features, feature_list);
        SpareBuffers::take(spare.points, points);
    }
    PendingLine(const PendingLine &) = delete;
    PendingLine &operator=(const PendingLine &) = delete;
    ~PendingLine() {
        SpareBuffers &spare = SpareBuffers::get();
        SpareBuffers::give(spare.features, feature_list);
        SpareBuffers::give(spare.points, points);
    }

    bool sides() const { return src || trg; }
    void settle() {
        if (!features && !aligns && !src && !trg)
            nb::object released = std::move(owner);
    }
};

struct RecordFields {
    nb::object src, trg, features, counts, aligns, data;
    PendingLine pending;
    // A record's own counts stay here, in C++, until `counts` is first read
    // (own_counts true, `counts` null): most records are read and written
    // without anyone looking at their CoOccurrence.
    rec::Counts counts_here;
    bool own_counts = false;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(pending.owner.ptr());
        Py_VISIT(src.ptr());
        Py_VISIT(trg.ptr());
        Py_VISIT(features.ptr());
        Py_VISIT(counts.ptr());
        Py_VISIT(aligns.ptr());
        Py_VISIT(data.ptr());
        return 0;
    }
    void clear() {
        pending.features = pending.aligns = pending.src = pending.trg = own_counts = false;
        nb::object released[7] = {std::move(src),   std::move(trg),    std::move(features),     std::move(counts),
                                  std::move(aligns), std::move(data), std::move(pending.owner)};
    }
};

struct TravatarFields : RecordFields {
    nb::object delim;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(delim.ptr());
        return RecordFields::traverse(visit, arg);
    }
    void clear() {
        nb::object released = std::move(delim);
        RecordFields::clear();
    }
};

// The record operations that native code calls through the table.
enum RecordOp { R_ALIGN_MAP, R_ALIGN_MAP_REV, R_LOAD_LINE, R_OPS };
inline OwnMethod record_ops[R_OPS] = {{"getAlignMap"}, {"getAlignMapRev"}, {"loadLine"}};


// The slots of the native classes.
extern PyType_Slot counts_slots[];
extern PyType_Slot record_slots[];
extern PyType_Slot travatar_slots[];

// text.cpp
nb::str new_text(std::string_view utf8, bool surrogates = false);
// The length of the ASCII start of a UTF-8 text, read eight bytes at a time.
size_t ascii_prefix(std::string_view text);
nb::object host_number(const rec::Number &n);
double to_double(nb::handle value);
nb::object feature_name(std::string_view name, bool surrogates);
nb::object point_text(std::string_view point, bool surrogates);

// counts.cpp
nb::object new_counts(float src, float trg, float cooc);
void counts_set(nb::handle counts, const rec::Number &src, const rec::Number &trg, const rec::Number &cooc);
rec::Counts &counts_rounded(nb::handle counts, const char *missing);
nb::object counts_reversed(nb::handle counts);
void register_counts_methods(nb::module_ &m, nb::handle cls);
// __reduce__ and __setstate__ that refuse pickling whatever the arguments.
void register_refused_pickling(nb::module_ &m, nb::handle cls);

// record.cpp
RecordFields &fields_of(nb::handle self);
TravatarFields &travatar_of(nb::handle self);
nb::object field_value(const nb::object &field);
void fill_defaults(RecordFields &f);
nb::object read_field(RecordFields &f, nb::object RecordFields::*field);
void settle_pending(RecordFields &f);
rec::Counts &record_counts_rounded(RecordFields &f);
void record_counts_set(RecordFields &f, const rec::Number &src, const rec::Number &trg, const rec::Number &cooc);
void check_text(nb::handle value);
void store_text(nb::handle self, nb::object RecordFields::*field, nb::object value);
nb::object iterate(nb::handle iterable);
nb::object get_rev_align_set(nb::handle aligns);
nb::object get_align_map(nb::handle aligns, bool reverse);
nb::object get_align_set(nb::handle field);
nb::object travatar_reversed(nb::handle self);
void register_record_methods(nb::module_ &m, nb::handle cls);

// symbols.cpp
nb::object item_at(nb::handle item, Py_ssize_t index);
bool equals(nb::handle a, nb::handle b);
nb::object split_blanks(nb::handle side);
bool is_variable(nb::handle token);
nb::object base_view(nb::handle phrase);
// base_view, taking the rule-table index's `hiero` flag as
// TravatarRecord.getSymbols does: a plain phrase has no variable labels for
// it to hide, so it changes nothing.
nb::object base_symbols(nb::handle phrase, nb::handle hiero);
nb::object travatar_symbols(nb::handle rule, bool hiero);
nb::object travatar_terms(nb::handle symbols);
nb::object is_tree(nb::handle symbols);
nb::object fix_order_strings(nb::handle src, nb::handle trg);
nb::object flatten_symbols(nb::handle symbols, nb::handle grammar);
bool is_tagged(nb::handle symbols);
void append_to(nb::handle list, nb::handle item);
void set_item(nb::handle sequence, Py_ssize_t i, nb::handle item);
nb::object sync_tags(nb::handle src_symbols, nb::handle trg_symbols, nb::handle sync);

// codecs.cpp
using FieldWriter = void (*)(std::string &tail, RecordFields &f, bool &surrogates);
using CountsWriter = void (*)(std::string &out, const rec::Counts &counts);
nb::object travatar_features_dict(std::string_view field, bool surrogates);
nb::object as_field_text(nb::handle field);
nb::object travatar_features_text(nb::handle features);
void moses_scores_text(std::string &out, nb::handle features, bool &surrogates);
nb::object pending_features_dict(const PendingLine &pending);
nb::object pending_aligns_set(const PendingLine &pending);
nb::object moses_features_dict(std::string_view field);
void append_travatar_features_field(std::string &tail, RecordFields &f, bool &surrogates);
void append_moses_scores_field(std::string &tail, RecordFields &f, bool &surrogates);
nb::object write_line(nb::handle self, nb::handle s, const char *order, FieldWriter features, CountsWriter counts);

// travatar.cpp
void hold_pending(nb::handle self, nb::handle line, const Utf8 &text, bool surrogates, bool features, bool aligns);
void hold_pending_side(nb::handle self, nb::handle line, const Utf8 &text, bool surrogates, bool intern,
                       bool PendingLine::*held, std::string_view PendingLine::*view, std::string_view side);
int travatar_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept;
bool own_init(PyTypeObject *type, PyObject *native);
PyObject *generic_call(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames);
PyObject *travatar_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames);
void register_travatar_methods(nb::module_ &m, nb::handle cls);

// moses.cpp
nb::object interned_side(std::string_view utf8, bool surrogates);
PyObject *moses_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames);
void register_moses_methods(nb::module_ &m, nb::handle cls);

// functions.cpp
void register_functions(nb::module_ &m);

using korvo::classes::records::line_step;

inline const rec::NumberReader &NUMBERS = korvo::classes::records::host_numbers();

// 0 after `body` ran, -1 with the host error set after it threw: the result
// of a setter or an initialiser slot.
template <class Body>
int setter_status(Body &&body) noexcept {
    return host::guarded_or(-1, [&] {
        body();
        return 0;
    });
}

template <class Each>
void for_each_item(nb::handle iterable, Each &&each) {
    nb::object it = iterate(iterable);
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object held = nb::steal(item);
        each(held);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
}

template <class T>
PyObject *record_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    return host::guarded([&] {
        nb::object self = host::new_plain<T>(type);
        fill_defaults(reinterpret_cast<host::PlainInstance<T> *>(self.ptr())->fields);
        return self.release().ptr();
    });
}

// A static method of `cls`.
template <const auto &sig, auto body>
void add_static(nb::module_ &m, nb::handle cls) {
    nb::object function = host::function_object<sig, body>(m);
    nb::setattr(cls, function.attr("__name__"), checked(PyStaticMethod_New(function.ptr())));
}

// A line being read into a record: its UTF-8 text and fields. Each step
// stores what it read at once, so a line that fails part way leaves the
// fields read before the failing one.
struct LineRead {
    nb::handle self, line;
    Utf8 text;
    bool surrogates;
    rec::LineFields fields;

    LineRead(nb::handle self, nb::handle line, std::string_view sep, bool sep_surrogates, bool whitespace)
        : self(self), line(line), text(line), surrogates(text.surrogates || sep_surrogates) {
        fields = line_step([&] { return rec::split_fields(text.view, sep, whitespace); });
    }

    std::string_view field(size_t i) const { return line_step([&] { return fields[i]; }); }

    // Fields 0 and 1, stripped, as the pending sides; each stored before
    // the next field is split out, so a line short of fields keeps them.
    void sides(bool intern) {
        hold_pending_side(self, line, text, surrogates, intern, &PendingLine::src, &PendingLine::src_side,
                          rec::strip(field(0)));
        hold_pending_side(self, line, text, surrogates, intern, &PendingLine::trg, &PendingLine::trg_side,
                          rec::strip(field(1)));
    }
    // Field i read by `read` into the pending features.
    template <class Read>
    void features(size_t i, Read &&read) {
        std::string_view features_field = field(i);
        PendingLine &pending = fields_of(self).pending;
        line_step([&] { read(features_field, pending.feature_list); });
        hold_pending(self, line, text, surrogates, true, false);
    }
    // Field i as the pending alignment points.
    void aligns(size_t i) {
        std::string_view aligns_field = field(i);
        rec::read_aligns(aligns_field, fields_of(self).pending.points);
        hold_pending(self, line, text, surrogates, false, true);
    }
};

}  // namespace korvo::records_module
