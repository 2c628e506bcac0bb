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
#include <nanobind/nanobind.h>

#include "classes/records/shared.hpp"
#include "host/args.hpp"
#include "host/classes.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/methods.hpp"
#include "host/module.hpp"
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
#include <vector>

namespace nb = nanobind;
namespace host = korvo::host;
namespace rec = korvo::records;
using host::checked;
using host::truth;

namespace {

constexpr char MODULE_NAME[] = "korvo.smt.trans_models.records";
constexpr char NO_REDUCE[] = "no default __reduce__ due to non-trivial __cinit__";

// What the module holds once loaded; the module lives as long as the
// interpreter, so these are never released.
struct Loaded {
    PyTypeObject *counts_type = nullptr;
    PyTypeObject *record_type = nullptr;
    PyTypeObject *travatar_type = nullptr;
    PyObject *module = nullptr;
    PyObject *compat = nullptr;
    PyObject *numbers = nullptr;
    PyObject *logging = nullptr;
    PyObject *math = nullptr;
    PyObject *empty = nullptr;
    PyObject *zero = nullptr;
    PyObject *blank = nullptr;          // " "
    PyObject *default_delim = nullptr;  // "|||"
    PyObject *default_sep = nullptr;    // " ||| "
    PyTypeObject *moses_type = nullptr;
    PyObject *init_name = nullptr;
    PyObject *travatar_init = nullptr;  // the classes' own __init__ objects
    PyObject *moses_init = nullptr;
    PyObject *empty_tuple = nullptr;
    PyObject *moses_keys[4] = {};
    // Attribute names looked up per record, interned so the lookups hit the
    // interpreter's method cache.
    PyObject *delim_name = nullptr;
    PyObject *load_line_name = nullptr;
    PyObject *is_tree_name = nullptr;
    PyObject *src_terms_name = nullptr;
} L;

// ---------------------------------------------------------------------------
// Small host helpers

nb::str new_text(std::string_view utf8, bool surrogates = false) {
    PyObject *text = surrogates
                         ? PyUnicode_DecodeUTF8(utf8.data(), (Py_ssize_t)utf8.size(), "surrogatepass")
                         : PyUnicode_FromStringAndSize(utf8.data(), (Py_ssize_t)utf8.size());
    return nb::steal<nb::str>(checked(text).release());
}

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

nb::object host_number(const rec::Number &n) {
    if (n.integral)
        return checked(PyLong_FromDouble(n.value));
    return checked(PyFloat_FromDouble(n.value));
}

// A parsed number as the value of a host float field: the interpreter's
// float conversion of the number, no text parsing.
double to_double(nb::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return result;
}

using korvo::classes::records::line_step;

const rec::NumberReader &NUMBERS = korvo::classes::records::host_numbers();

// 0 after `body` ran, -1 with the host error set after it threw: the result
// of a setter or an initialiser slot.
template <class Body>
int setter_status(Body &&body) noexcept {
    PyObject *ok = host::guarded([&] {
        body();
        return Py_NewRef(Py_None);
    });
    if (!ok)
        return -1;
    Py_DECREF(ok);
    return 0;
}

nb::object type_name_of(nb::handle value) { return nb::str(Py_TYPE(value.ptr())->tp_name); }

// Feature names come back as one shared text object per distinct name.
nb::object feature_name(std::string_view name, bool surrogates) {
    static std::unordered_map<std::string, PyObject *> names;
    if (!surrogates) {
        auto found = names.find(std::string(name));
        if (found != names.end())
            return nb::borrow(found->second);
    }
    nb::str text = new_text(name, surrogates);
    PyObject *interned = text.release().ptr();
    PyUnicode_InternInPlace(&interned);
    if (!surrogates && names.size() < 4096) {
        Py_INCREF(interned);
        names.emplace(std::string(name), interned);
    }
    return nb::steal(interned);
}

// ---------------------------------------------------------------------------
// Operations through the table: a host subclass's method of the same name
// replaces the native one (host::override_of).

using host::OwnMethod;
using host::override_of;


// ===========================================================================
// CoOccurrence

struct Counts {
    rec::Counts c;
};

enum CountsOp { K_EGFP, K_FGEP, K_SET_COUNTS, K_TO_STR, K_REVERSED, K_OPS };
OwnMethod counts_ops[K_OPS] = {{"calcEGFP"}, {"calcFGEP"}, {"setCounts"}, {"to_str"}, {"getReversed"}};

Counts &counts_of(nb::handle self) { return host::plain_payload<Counts>(self, L.counts_type); }

nb::object new_counts(float src, float trg, float cooc) {
    nb::object counts = host::new_plain<Counts>(L.counts_type);
    rec::Counts &c = host::plain_payload<Counts>(counts, L.counts_type).c;
    c.src = src;
    c.trg = trg;
    c.cooc = cooc;
    return counts;
}

float narrow_value(nb::handle value) { return rec::narrow(to_double(value)); }

// cooc / src (or trg) in single precision; a zero divisor is reported and
// gives 0.0.
float native_ratio(nb::handle self, bool by_source, const char *operation) {
    const rec::Counts &c = counts_of(self).c;
    float divisor = by_source ? c.src : c.trg;
    if (divisor == 0.0f) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        host::report_unraisable(operation);
        return 0.0f;
    }
    return c.cooc / divisor;
}

const char *const EGFP_OPERATION = "korvo.smt.trans_models.records.CoOccurrence.calcEGFP";
const char *const FGEP_OPERATION = "korvo.smt.trans_models.records.CoOccurrence.calcFGEP";

float counts_ratio(nb::handle self, bool by_source) {
    const char *operation = by_source ? EGFP_OPERATION : FGEP_OPERATION;
    nb::object replaced;
    try {
        replaced = override_of(self, L.counts_type, counts_ops[by_source ? K_EGFP : K_FGEP]);
        if (replaced.is_valid())
            return narrow_value(replaced());
    } catch (nb::python_error &error) {
        host::report_unraisable(error, operation);
        return 0.0f;
    }
    return native_ratio(self, by_source, operation);
}

void native_set_counts(nb::handle self, nb::handle src, nb::handle trg, nb::handle cooc) {
    host::run_reporting("korvo.smt.trans_models.records.CoOccurrence.setCounts", [&] {
        nb::handle values[3] = {src, trg, cooc};
        for (int i = 0; i < 3; ++i) {
            if (!values[i].is_valid() || !truth(values[i]))
                continue;
            float v = narrow_value(values[i]);
            rec::Counts &c = counts_of(self).c;
            (i == 0 ? c.src : i == 1 ? c.trg : c.cooc) = v;
        }
    });
}

// setCounts through the table, as the line readers call it.
void counts_set(nb::handle counts, const rec::Number &src, const rec::Number &trg, const rec::Number &cooc) {
    if (counts.is_none())
        host::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'setCounts'");
    if (Py_TYPE(counts.ptr()) == L.counts_type) {
        counts_of(counts).c.set(src, trg, cooc);
        return;
    }
    if (!PyObject_TypeCheck(counts.ptr(), L.counts_type)) {
        counts.attr("setCounts")(nb::arg("src") = host_number(src), nb::arg("trg") = host_number(trg),
                                 nb::arg("cooc") = host_number(cooc));
        return;
    }
    if (nb::object replaced = override_of(counts, L.counts_type, counts_ops[K_SET_COUNTS])) {
        replaced(nb::arg("src") = host_number(src), nb::arg("trg") = host_number(trg),
                 nb::arg("cooc") = host_number(cooc));
        return;
    }
    counts_of(counts).c.set(src, trg, cooc);
}

// The C-level round of the line writers: 6 decimal places, in place.
rec::Counts &counts_rounded(nb::handle counts, const char *missing) {
    if (counts.is_none())
        host::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", missing);
    rec::Counts &c = counts_of(counts).c;
    c.round6();
    return c;
}

nb::object counts_reversed(nb::handle counts) {
    if (counts.is_none())
        host::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'getReversed'");
    if (nb::object replaced = override_of(counts, L.counts_type, counts_ops[K_REVERSED])) {
        nb::object result = replaced();
        if (!result.is_none() && !PyObject_TypeCheck(result.ptr(), L.counts_type))
            host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(result.ptr())->tp_name,
                        L.counts_type->tp_name);
        return result;
    }
    const rec::Counts &c = counts_of(counts).c;
    return new_counts(c.trg, c.src, c.cooc);
}

nb::object class_attribute_text(nb::handle cls, const char *name) {
    nb::object value = nb::getattr(cls, name);
    if (!value.is_none() && !PyUnicode_Check(value.ptr()))
        host::raise(PyExc_TypeError, "Expected unicode, got %.200s", Py_TYPE(value.ptr())->tp_name);
    return value.is_none() ? nb::str("None") : value;
}

nb::object native_counts_to_str(nb::handle self, double margin) {
    nb::handle cls = (PyObject *)Py_TYPE(self.ptr());
    nb::object name = class_attribute_text(cls, "__name__");
    nb::object module = class_attribute_text(cls, "__module__");
    const rec::Counts &c = counts_of(self).c;
    nb::object to_number = nb::borrow(L.numbers).attr("toNumber");
    nb::object margin_value = nb::float_(margin);
    auto part = [&](float value) { return nb::str(to_number(nb::float_((double)value), margin_value)); };
    nb::object src = part(c.src), trg = part(c.trg), cooc = part(c.cooc);
    return module + nb::str(".") + name + nb::str("(src = ") + src + nb::str(", trg = ") + trg +
           nb::str(", cooc = ") + cooc + nb::str(")");
}

PyObject *counts_str_slot(PyObject *self) noexcept {
    return host::entry_result([&] {
        if (nb::object replaced = override_of(self, L.counts_type, counts_ops[K_TO_STR]))
            return replaced(nb::float_(0.0));
        return native_counts_to_str(self, 0.0);
    });
}

int counts_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    static const char *names[] = {"src", "trg", "cooc", nullptr};
    PyObject *values[3] = {nullptr, nullptr, nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:CoOccurrence", const_cast<char **>(names), &values[0],
                                     &values[1], &values[2]))
        return -1;
    try {
        float parsed[3] = {0.0f, 0.0f, 0.0f};
        for (int i = 0; i < 3; ++i)
            if (values[i])
                parsed[i] = narrow_value(values[i]);
        rec::Counts &c = counts_of(self).c;
        c.src = parsed[0];
        c.trg = parsed[1];
        c.cooc = parsed[2];
        return 0;
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return -1;
}

template <float rec::Counts::*Field>
PyObject *counts_get(PyObject *self, void *) noexcept {
    return host::guarded([&] { return PyFloat_FromDouble((double)(counts_of(self).c.*Field)); });
}

template <float rec::Counts::*Field>
int counts_set_field(PyObject *self, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    return setter_status([&] {
        float v = narrow_value(value);
        counts_of(self).c.*Field = v;
    });
}

PyObject *counts_egfp(PyObject *self, void *) noexcept {
    return host::guarded([&] { return PyFloat_FromDouble((double)counts_ratio(self, true)); });
}

PyObject *counts_fgep(PyObject *self, void *) noexcept {
    return host::guarded([&] { return PyFloat_FromDouble((double)counts_ratio(self, false)); });
}

PyGetSetDef counts_getset[] = {
    {"src", counts_get<&rec::Counts::src>, counts_set_field<&rec::Counts::src>, nullptr, nullptr},
    {"trg", counts_get<&rec::Counts::trg>, counts_set_field<&rec::Counts::trg>, nullptr, nullptr},
    {"cooc", counts_get<&rec::Counts::cooc>, counts_set_field<&rec::Counts::cooc>, nullptr, nullptr},
    {"egfp", counts_egfp, nullptr, "cooc / src, through calcEGFP", nullptr},
    {"fgep", counts_fgep, nullptr, "cooc / trg, through calcFGEP", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot counts_slots[] = {
    {Py_tp_new, (void *)host::plain_new<Counts>},
    {Py_tp_dealloc, (void *)host::plain_dealloc<Counts>},
    {Py_tp_init, (void *)counts_init},
    {Py_tp_str, (void *)counts_str_slot},
    {Py_tp_getset, (void *)counts_getset},
    {Py_tp_doc, (void *)"CoOccurrence(src=0, trg=0, cooc=0)\n--\n\n"
                        "Source, target and joint counts of a rule, as 32-bit floats."},
    {0, nullptr},
};

double counts_calc_egfp(nb::handle self) { return (double)native_ratio(self, true, EGFP_OPERATION); }
double counts_calc_fgep(nb::handle self) { return (double)native_ratio(self, false, FGEP_OPERATION); }


nb::object counts_get_reversed(nb::handle self) {
    const rec::Counts &c = counts_of(self).c;
    return new_counts(c.trg, c.src, c.cooc);
}

void counts_set_counts(nb::handle self, nb::handle src, nb::handle trg, nb::handle cooc) {
    counts_of(self);
    native_set_counts(self, src, trg, cooc);
}

nb::object counts_to_str(nb::handle self, nb::handle margin) {
    return native_counts_to_str(self, (double)rec::narrow(to_double(margin)));
}

PyObject *refuse_reduce_method(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) {
    PyErr_SetString(PyExc_TypeError, NO_REDUCE);
    return nullptr;
}

constexpr auto COUNTS_EGFP = host::documented("CoOccurrence.calcEGFP", {"self"}, "cooc / src as a 32-bit float.");
constexpr auto COUNTS_FGEP = host::documented("CoOccurrence.calcFGEP", {"self"}, "cooc / trg as a 32-bit float.");
constexpr auto COUNTS_REVERSED = host::documented("CoOccurrence.getReversed", {"self"},
                                                  "A new CoOccurrence with src and trg exchanged.");
constexpr auto COUNTS_SET = host::documented("CoOccurrence.setCounts",
                                             {"self", {"src", "None"}, {"trg", "None"}, {"cooc", "None"}},
                                             "Sets each count given with a true value.");
constexpr auto COUNTS_TO_STR = host::documented("CoOccurrence.to_str", {"self", {"margin", "0"}},
                                                "The text form, whole counts (within the margin) as integers.");

// Pickling is refused whatever the arguments.
PyMethodDef no_pickling[] = {
    {"__reduce__", host::fastcall(refuse_reduce_method), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate__", host::fastcall(refuse_reduce_method), METH_FASTCALL | METH_KEYWORDS, nullptr},
};

void add_counts_methods(nb::module_ &m, nb::handle cls) {
    host::add_method<COUNTS_EGFP, counts_calc_egfp>(m, cls);
    host::add_method<COUNTS_FGEP, counts_calc_fgep>(m, cls);
    host::add_method<COUNTS_REVERSED, counts_get_reversed>(m, cls);
    host::add_method<COUNTS_SET, counts_set_counts>(m, cls);
    host::add_method<COUNTS_TO_STR, counts_to_str>(m, cls);
    for (PyMethodDef &def : no_pickling)
        host::add_method(cls, &def);
}

// ===========================================================================
// Record

// What a line reader has read but not yet made host objects of: the
// features and the alignment points, as views into the UTF-8 text that
// `owner` holds. They become a dict and a set when first read, and the line
// writers write them without ever making those.
struct PendingLine {
    nb::object owner;
    bool surrogates = false;
    bool features = false;
    bool aligns = false;
    std::vector<rec::Feature> feature_list;
    std::vector<std::string_view> points;

    void settle() {
        if (!features && !aligns)
            nb::object released = std::move(owner);
    }
};

struct RecordFields {
    nb::object src, trg, features, counts, aligns, data;
    PendingLine pending;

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
        pending.features = pending.aligns = false;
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

RecordFields &fields_of(nb::handle self) { return host::plain_payload<RecordFields>(self, L.record_type); }
TravatarFields &travatar_of(nb::handle self) { return host::plain_payload<TravatarFields>(self, L.travatar_type); }

nb::object field_value(const nb::object &field) { return field.is_valid() ? field : nb::none(); }

// The fields of a new record: empty sides, no features, zero counts, no
// alignments. The empty features dict and alignment set are made when first
// read: a line reader replaces both before anyone sees them.
void fill_defaults(RecordFields &f) {
    f.src = nb::borrow(L.empty);
    f.trg = nb::borrow(L.empty);
    f.counts = new_counts(0.0f, 0.0f, 0.0f);
    f.data = nb::none();
}

nb::object pending_features_dict(const PendingLine &pending);
nb::object pending_aligns_set(const PendingLine &pending);

nb::object read_field(RecordFields &f, nb::object RecordFields::*field) {
    nb::object &slot = f.*field;
    if (field == &RecordFields::features && f.pending.features) {
        slot = pending_features_dict(f.pending);
        f.pending.features = false;
        f.pending.settle();
    } else if (field == &RecordFields::aligns && f.pending.aligns) {
        slot = pending_aligns_set(f.pending);
        f.pending.aligns = false;
        f.pending.settle();
    } else if (!slot.is_valid()) {
        if (field == &RecordFields::features)
            slot = nb::dict();
        else if (field == &RecordFields::aligns)
            slot = checked(PySet_New(nullptr));
        else
            return nb::none();
    }
    return slot;
}

// Makes host objects of whatever an earlier line left pending.
void settle_pending(RecordFields &f) {
    if (f.pending.features)
        read_field(f, &RecordFields::features);
    if (f.pending.aligns)
        read_field(f, &RecordFields::aligns);
}

template <class T>
PyObject *record_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    return host::guarded([&] {
        nb::object self = host::new_plain<T>(type);
        fill_defaults(reinterpret_cast<host::PlainInstance<T> *>(self.ptr())->fields);
        return self.release().ptr();
    });
}

int record_init(PyObject *, PyObject *, PyObject *) noexcept { return 0; }

// The record operations that native code calls through the table.
enum RecordOp { R_ALIGN_MAP, R_ALIGN_MAP_REV, R_LOAD_LINE, R_OPS };
OwnMethod record_ops[R_OPS] = {{"getAlignMap"}, {"getAlignMapRev"}, {"loadLine"}};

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
void check_counts(nb::handle value) {
    if (!value.is_none() && !PyObject_TypeCheck(value.ptr(), L.counts_type))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value.ptr())->tp_name,
                    L.counts_type->tp_name);
}
void check_any(nb::handle) {}

template <nb::object RecordFields::*Field, void (*Check)(nb::handle)>
PyObject *record_get(PyObject *self, void *) noexcept {
    return host::guarded([&] { return read_field(fields_of(self), Field).release().ptr(); });
}

template <nb::object RecordFields::*Field, void (*Check)(nb::handle)>
int record_set(PyObject *self, PyObject *value, void *) noexcept {
    return setter_status([&] {
        RecordFields &f = fields_of(self);
        nb::handle given = value ? value : Py_None;
        Check(given);
        nb::object old = std::move(f.*Field);
        f.*Field = nb::borrow(given);
        if (Field == &RecordFields::features)
            f.pending.features = false;
        if (Field == &RecordFields::aligns)
            f.pending.aligns = false;
        f.pending.settle();
    });
}

void store_text(nb::handle self, nb::object RecordFields::*field, nb::object value) {
    RecordFields &f = fields_of(self);
    nb::object old = std::move(f.*field);
    f.*field = std::move(value);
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

nb::object reversed_point(nb::handle point) {
    auto [i, j] = alignment_pair(point);
    return nb::str(j) + nb::str("-") + nb::str(i);
}

nb::object iterate(nb::handle iterable) { return checked(PyObject_GetIter(iterable.ptr())); }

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

nb::object rev_align_set(nb::handle aligns) {
    nb::object points = checked(PySet_New(nullptr));
    for_each_item(aligns, [&](nb::handle point) {
        if (PySet_Add(points.ptr(), reversed_point(point).ptr()) < 0)
            throw nb::python_error();
    });
    return points;
}

nb::object get_rev_align_set(nb::handle aligns) {
    nb::object sorted = checked(PySequence_List(rev_align_set(aligns).ptr()));
    if (PyList_Sort(sorted.ptr()) < 0)
        throw nb::python_error();
    return sorted;
}

nb::object get_align_map(nb::handle aligns, bool reverse) {
    nb::dict map;
    for_each_item(aligns, [&](nb::handle point) {
        auto [i, j] = alignment_pair(point);
        nb::object key = reverse ? j : i;
        nb::object value = reverse ? i : j;
        PyObject *list = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!list) {
            if (PyErr_Occurred())
                throw nb::python_error();
            nb::object fresh = checked(PyList_New(0));
            if (PyDict_SetItem(map.ptr(), key.ptr(), fresh.ptr()) < 0)
                throw nb::python_error();
            list = fresh.ptr();
        }
        if (PyList_Append(list, value.ptr()) < 0)
            throw nb::python_error();
    });
    return map;
}

nb::object get_align_set(nb::handle field) {
    nb::object parts;
    if (PyUnicode_Check(field.ptr()))
        parts = checked(PyUnicode_Split(field.ptr(), nullptr, -1));
    else
        parts = field.attr("split")();
    return checked(PySet_New(parts.ptr()));
}

// --- Symbol and term views ---------------------------------------------------

// Character tests on a token that is text, or any sequence of texts.
nb::object item_at(nb::handle item, Py_ssize_t index) {
    if (PyUnicode_Check(item.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(item.ptr());
        if (index < 0)
            index += n;
        if (index < 0 || index >= n)
            host::raise(PyExc_IndexError, "string index out of range");
        return checked(PyUnicode_Substring(item.ptr(), index, index + 1));
    }
    return checked(PySequence_GetItem(item.ptr(), index));
}

bool equals(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0)
        throw nb::python_error();
    return result != 0;
}

bool char_is(nb::handle item, Py_ssize_t index, Py_UCS4 ch) {
    if (PyUnicode_Check(item.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(item.ptr());
        if (index < 0)
            index += n;
        if (index < 0 || index >= n)
            host::raise(PyExc_IndexError, "string index out of range");
        return PyUnicode_READ_CHAR(item.ptr(), index) == ch;
    }
    nb::object c = item_at(item, index);
    nb::object expected = checked(PyUnicode_FromOrdinal((int)ch));
    return equals(c, expected);
}

bool digit_at(nb::handle item, Py_ssize_t index) {
    if (PyUnicode_Check(item.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(item.ptr());
        if (index >= n)
            host::raise(PyExc_IndexError, "string index out of range");
        return Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(item.ptr(), index));
    }
    return truth(item_at(item, index).attr("isdigit")());
}

bool text_is(nb::handle item, const char *text) {
    if (PyUnicode_CheckExact(item.ptr()))
        return PyUnicode_CompareWithASCIIString(item.ptr(), text) == 0;
    return equals(item, nb::str(text));
}

nb::object slice_of(nb::handle item, Py_ssize_t start, Py_ssize_t stop = PY_SSIZE_T_MAX) {
    return checked(PySequence_GetSlice(item.ptr(), start, stop));
}

nb::object split_blanks(nb::handle side) {
    if (side.is_none())
        host::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'split'");
    if (PyUnicode_Check(side.ptr()))
        return checked(PyUnicode_Split(side.ptr(), nb::str(" ").ptr(), -1));
    return side.attr("split")(nb::str(" "));
}

// A variable: "x" and a digit (tokens of fewer than two characters are none).
bool is_variable(nb::handle token) {
    return host::length(token) >= 2 && char_is(token, 0, 'x') && digit_at(token, 1);
}

nb::object base_view(nb::handle phrase) {
    if (PyUnicode_CheckExact(phrase.ptr()))
        return checked(PyUnicode_Split(phrase.ptr(), nb::str(" ").ptr(), -1));
    return nb::borrow(phrase);
}

// Appends the token's text between its double quotes, when it is a terminal;
// returns true at the head marker "@", which ends the scan.
template <class Other>
bool scan_token(nb::handle s, nb::list &out, Other &&other) {
    if (host::length(s) <= 1)
        return text_is(s, "@");
    if (char_is(s, 0, '"') && char_is(s, -1, '"'))
        out.append(slice_of(s, 1, host::length(s) - 1));
    else
        other(s);
    return false;
}

nb::object travatar_symbols(nb::handle rule, bool hiero) {
    nb::object tokens = split_blanks(rule);
    nb::list symbols;
    for_each_item(tokens, [&, stop = false](nb::handle s) mutable {
        if (stop)
            return;
        stop = scan_token(s, symbols, [&](nb::handle v) {
            if (!(char_is(v, 0, 'x') && digit_at(v, 1)))
                return;
            if (!hiero && host::length(v) > 3)
                symbols.append(nb::str("[") + slice_of(v, 3) + nb::str("]"));
            else
                symbols.append(nb::str("[X]"));
        });
    });
    return symbols;
}

nb::object travatar_terms(nb::handle symbols) {
    nb::object tokens = PyUnicode_CheckExact(symbols.ptr()) ? split_blanks(symbols) : nb::borrow(symbols);
    if (tokens.is_none())
        host::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    nb::list terms;
    for_each_item(tokens, [&, stop = false](nb::handle s) mutable {
        if (!stop)
            stop = scan_token(s, terms, [](nb::handle) {});
    });
    return terms;
}

// The four view methods look the static views up on the record.
nb::object record_view(nb::handle self, bool source, const char *view) {
    RecordFields &f = fields_of(self);
    nb::object side = field_value(source ? f.src : f.trg);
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

nb::object record_align_map(nb::handle self, bool reverse) {
    if (nb::object replaced = override_of(self, L.record_type, record_ops[reverse ? R_ALIGN_MAP_REV : R_ALIGN_MAP]))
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
        bool present = !value.is_none() || (PyDict_Check(features.ptr()) &&
                                             PyDict_Contains(features.ptr(), nb::str(move[0]).ptr()) == 1);
        if (present)
            out[move[1]] = value;
    }
    nb::object terms = nb::borrow(record).attr(nb::handle(L.src_terms_name));
    out["w"] = nb::int_(host::length(terms));
    return out;
}

// Fills `fresh` as the reversal of `self`.
void fill_reversed(nb::handle fresh, nb::handle self) {
    RecordFields &f = fields_of(self);
    nb::object src = field_value(f.trg), trg = field_value(f.src);
    nb::object counts = counts_reversed(field_value(f.counts));
    nb::object aligns = rev_align_set(read_field(f, &RecordFields::aligns));
    nb::object features = reversed_features(read_field(f, &RecordFields::features), self);
    RecordFields &n = fields_of(fresh);
    n.src = src;
    n.trg = trg;
    n.counts = counts;
    n.aligns = aligns;
    n.features = features;
}

nb::object base_reversed(nb::handle self) {
    fields_of(self);
    nb::object fresh = nb::borrow((PyObject *)Py_TYPE(self.ptr()))();
    if (!PyObject_TypeCheck(fresh.ptr(), L.record_type))
        host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(fresh.ptr())->tp_name,
                    L.record_type->tp_name);
    fill_reversed(fresh, self);
    return fresh;
}

nb::object travatar_reversed(nb::handle self) {
    travatar_of(self);
    nb::object fresh = nb::borrow((PyObject *)L.travatar_type)();
    fill_reversed(fresh, self);
    return fresh;
}

// --- Record methods ------------------------------------------------------------

bool record_fix_order(nb::handle self) {
    fields_of(self);
    return false;
}

template <bool Reverse>
nb::object record_get_align_map(nb::handle self) {
    return get_align_map(read_field(fields_of(self), &RecordFields::aligns), Reverse);
}


template <bool Source, bool Symbols>
nb::object record_view_method(nb::handle self) {
    return record_view(self, Source, Symbols ? "getSymbols" : "getTerms");
}


// A static method of `cls`.
template <const auto &sig, auto body>
void add_static(nb::module_ &m, nb::handle cls) {
    nb::object function = host::function_object<sig, body>(m);
    nb::setattr(cls, function.attr("__name__"), checked(PyStaticMethod_New(function.ptr())));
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
    "getSymbols", {"phrase"}, "The side split at single blanks (any other value unchanged).");
constexpr auto RECORD_GET_TERMS = host::documented(
    "getTerms", {"phrase"}, "The side split at single blanks (any other value unchanged).");

void add_record_methods(nb::module_ &m, nb::handle cls) {
    host::add_method<RECORD_FIX_ORDER, record_fix_order>(m, cls);
    host::add_method<RECORD_ALIGN_MAP, record_get_align_map<false>>(m, cls);
    host::add_method<RECORD_ALIGN_MAP_REV, record_get_align_map<true>>(m, cls);
    host::add_method<RECORD_REVERSED, base_reversed>(m, cls);
    host::add_method<RECORD_SRC_SYMBOLS, record_view_method<true, true>>(m, cls);
    host::add_method<RECORD_SRC_TERMS, record_view_method<true, false>>(m, cls);
    host::add_method<RECORD_TRG_SYMBOLS, record_view_method<false, true>>(m, cls);
    host::add_method<RECORD_TRG_TERMS, record_view_method<false, false>>(m, cls);
    for (PyMethodDef &def : no_pickling)
        host::add_method(cls, &def);
    add_static<RECORD_GET_SYMBOLS, base_view>(m, cls);
    add_static<RECORD_GET_TERMS, base_view>(m, cls);
}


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

// ===========================================================================
// Feature codecs

// Dict of a Travatar features field.
nb::object travatar_features_dict(std::string_view field, bool surrogates) {
    std::vector<rec::Feature> features;
    line_step([&] { rec::read_travatar_features(field, features, NUMBERS); });
    nb::object dict = checked(PyDict_New());
    for (const rec::Feature &f : features) {
        nb::object value = host_number(f.value());
        if (PyDict_SetItem(dict.ptr(), feature_name(f.name, surrogates).ptr(), value.ptr()) < 0)
            throw nb::python_error();
    }
    return dict;
}

// The field of a host value that is not text: its blank-split tokens joined
// again, so the codec reads the same tokens.
nb::object as_field_text(nb::handle field) {
    if (PyUnicode_Check(field.ptr()))
        return nb::borrow(field);
    nb::object tokens = field.attr("split")();
    return checked(PyUnicode_Join(nb::str(" ").ptr(), tokens.ptr()));
}

nb::object log_for_warning(nb::handle name, nb::handle value) {
    nb::object logger = nb::borrow(L.logging).attr("getColorLogger")(MODULE_NAME);
    nb::object pair = nb::make_tuple(name, value);
    logger.attr("warning")(nb::str(nb::repr(pair)));
    return nb::none();
}

// The value text of a feature the codec cannot write itself: the host's
// round(math.log(value), 6) for long names (a zero as the smallest double's
// logarithm, with a warning), else str(value).
nb::object host_feature_text(nb::handle name, nb::handle value, bool logarithm, bool &warn) {
    if (!logarithm)
        return nb::str(value);
    try {
        nb::object logged = nb::borrow(L.math).attr("log")(value);
        return nb::str(checked(PyNumber_Float(nb::module_::import_("builtins").attr("round")(logged, 6).ptr())));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception))
            throw;
    }
    warn = true;
    int zero = PyObject_RichCompareBool(value.ptr(), L.zero, Py_EQ);
    if (zero < 0)
        PyErr_Clear();
    if (zero == 1) {
        std::string text;
        rec::append_float(text, rec::zero_logarithm());
        return nb::str(text.c_str());
    }
    return nb::str(value);
}

nb::object travatar_features_text(nb::handle features) {
    if (features.is_none())
        host::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
    std::vector<rec::FeatureOut> out;
    std::vector<Utf8> names;
    std::vector<nb::object> keep;  // texts the views below point into
    std::vector<std::pair<nb::object, nb::object>> items;
    Py_ssize_t size = PyDict_GET_SIZE(features.ptr());
    names.reserve((size_t)size);
    items.reserve((size_t)size);
    keep.reserve((size_t)size);
    bool surrogates = false;
    {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(features.ptr(), &pos, &key, &value))
            items.emplace_back(nb::borrow(key), nb::borrow(value));
    }
    std::vector<size_t> host_warnings;
    for (auto &[key, value] : items) {
        if (key.is_none())
            host::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "find");
        if (!PyUnicode_Check(key.ptr()))
            host::raise(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode", Py_TYPE(key.ptr())->tp_name);
        names.emplace_back(key);
        surrogates |= names.back().surrogates;
        rec::FeatureOut f;
        f.name = names.back().view;
        if (PyFloat_CheckExact(value.ptr())) {
            f.value.kind = rec::FeatureValue::floating;
            f.value.number = PyFloat_AS_DOUBLE(value.ptr());
        } else if (PyLong_CheckExact(value.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred())
                throw nb::python_error();
            if (overflow) {
                bool warn = false;
                keep.push_back(host_feature_text(key, value, PyUnicode_GET_LENGTH(key.ptr()) > 3, warn));
                f.value.kind = rec::FeatureValue::text;
                f.final_text = true;
                if (warn)
                    host_warnings.push_back(out.size());
            } else {
                f.value.kind = rec::FeatureValue::integer;
                f.value.integer_value = v;
            }
        } else {
            bool warn = false;
            keep.push_back(host_feature_text(key, value, PyUnicode_GET_LENGTH(key.ptr()) > 3, warn));
            f.value.kind = rec::FeatureValue::text;
            f.final_text = true;
            if (warn)
                host_warnings.push_back(out.size());
        }
        if (f.value.kind == rec::FeatureValue::text) {
            Utf8 text(keep.back());
            if (text.owner.is_valid())
                keep.push_back(text.owner);
            f.value.written = text.view;
        }
        out.push_back(f);
    }
    std::string line;
    std::vector<size_t> warnings;
    rec::append_travatar_features(line, out, warnings);
    warnings.insert(warnings.end(), host_warnings.begin(), host_warnings.end());
    for (size_t i : warnings)
        log_for_warning(items[i].first, items[i].second);
    return new_text(line, surrogates);
}

// Text of a value as str() writes it, for the Moses scores.
void append_host_value(std::string &out, nb::handle value, std::vector<nb::object> &keep, bool &surrogates) {
    if (PyFloat_CheckExact(value.ptr())) {
        rec::append_float(out, PyFloat_AS_DOUBLE(value.ptr()));
        return;
    }
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            rec::append_integer(out, v);
            return;
        }
        PyErr_Clear();
    }
    nb::object text = nb::str(value);
    Utf8 utf8(text);
    surrogates |= utf8.surrogates;
    out.append(utf8.view);
    keep.push_back(text);
}

void moses_scores_text(std::string &out, nb::handle features, bool &surrogates) {
    std::vector<nb::object> keep;
    for (int i = 0; i < 4; ++i) {
        if (i)
            out.push_back(' ');
        nb::handle key = L.moses_keys[i];
        nb::object value;
        if (PyDict_CheckExact(features.ptr())) {
            PyObject *found = PyDict_GetItemWithError(features.ptr(), key.ptr());
            if (!found && PyErr_Occurred())
                throw nb::python_error();
            value = found ? nb::borrow(found) : nb::borrow(L.zero);
        } else {
            value = features.attr("get")(key, nb::borrow(L.zero));
        }
        append_host_value(out, value, keep, surrogates);
    }
}

const std::string_view MOSES_SCORE_NAMES[4] = {"fgep", "fgel", "egfp", "egfl"};

nb::object pending_features_dict(const PendingLine &pending) {
    nb::object dict = checked(PyDict_New());
    for (const rec::Feature &f : pending.feature_list)
        if (PyDict_SetItem(dict.ptr(), feature_name(f.name, pending.surrogates).ptr(), host_number(f.value()).ptr()) < 0)
            throw nb::python_error();
    return dict;
}

nb::object pending_aligns_set(const PendingLine &pending) {
    nb::object aligns = checked(PySet_New(nullptr));
    for (std::string_view point : pending.points)
        if (PySet_Add(aligns.ptr(), new_text(point, pending.surrogates).ptr()) < 0)
            throw nb::python_error();
    return aligns;
}

void append_pending_aligns(std::string &out, const PendingLine &pending) {
    thread_local std::vector<std::string_view> points;
    points.assign(pending.points.begin(), pending.points.end());
    rec::append_point_set(out, points);
}

void append_pending_travatar_features(std::string &out, const PendingLine &pending) {
    thread_local std::vector<rec::FeatureOut> features;
    features.clear();
    for (const rec::Feature &f : pending.feature_list)
        features.push_back(f.to_write());
    std::vector<size_t> warnings;
    rec::append_travatar_features(out, features, warnings);
    for (size_t i : warnings) {
        const rec::Feature &f = pending.feature_list[i];
        log_for_warning(feature_name(f.name, pending.surrogates), host_number(f.value()));
    }
}

// Appends the UTF-8 form of a host text.
void append_text(std::string &out, nb::handle text, bool &surrogates) {
    Utf8 utf8(text);
    surrogates |= utf8.surrogates;
    out.append(utf8.view);
}

nb::object moses_features_dict(std::string_view field) {
    rec::Number scores[4];
    line_step([&] { rec::read_moses_scores(field, scores, NUMBERS); });
    nb::object dict = checked(PyDict_New());
    for (int i = 0; i < 4; ++i)
        if (PyDict_SetItem(dict.ptr(), L.moses_keys[i], host_number(scores[i]).ptr()) < 0)
            throw nb::python_error();
    return dict;
}

// --- Shared pieces of the line writers -----------------------------------------

// The separator argument of to_str.
void check_separator(nb::handle s) {
    if (s.is_none())
        host::raise(PyExc_TypeError, "descriptor '%s' requires a '%s' object but received a 'NoneType'", "join",
                    "unicode");
    if (!PyUnicode_Check(s.ptr()))
        host::raise(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode", Py_TYPE(s.ptr())->tp_name);
}

// The alignment points sorted and joined by blanks. A set of ASCII texts (the
// rule) is sorted here; anything else goes the host's way, with its errors.
nb::object aligns_text(nb::handle aligns) {
    thread_local std::vector<std::string_view> points;
    points.clear();
    bool plain = PySet_CheckExact(aligns.ptr());
    if (plain) {
        // The set holds its points while they are looked at.
        nb::object it = checked(PyObject_GetIter(aligns.ptr()));
        while (PyObject *key = PyIter_Next(it.ptr())) {
            bool ascii = PyUnicode_CheckExact(key) && PyUnicode_IS_ASCII(key);
            if (ascii)
                points.emplace_back((const char *)PyUnicode_DATA(key), (size_t)PyUnicode_GET_LENGTH(key));
            Py_DECREF(key);
            if (!ascii) {
                plain = false;
                break;
            }
        }
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    if (plain) {
        std::string out;
        rec::append_sorted(out, points);
        return new_text(out);
    }
    if (aligns.is_none())
        host::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    nb::object sorted = checked(PySequence_List(aligns.ptr()));
    if (PyList_Sort(sorted.ptr()) < 0)
        throw nb::python_error();
    return checked(PyUnicode_Join(L.blank, sorted.ptr()));
}

// A written line: `s` between the two sides and `tail`, the UTF-8 text of
// the other fields (with their separators). ASCII sides are copied into
// one buffer; others are joined by the host, which also gives its errors for
// a side that is no text.
nb::object finish_line(nb::handle s, nb::handle src, nb::handle trg, const std::string &tail, bool surrogates) {
    auto ascii = [](nb::handle side) { return PyUnicode_CheckExact(side.ptr()) && PyUnicode_IS_ASCII(side.ptr()); };
    if (ascii(src) && ascii(trg) && ascii(s)) {
        thread_local std::string line;
        line.clear();
        auto add = [](nb::handle text) {
            line.append((const char *)PyUnicode_DATA(text.ptr()), (size_t)PyUnicode_GET_LENGTH(text.ptr()));
        };
        add(src);
        add(s);
        add(trg);
        add(s);
        line.append(tail);
        return new_text(line, surrogates);
    }
    nb::object parts = nb::make_tuple(src, trg, new_text(tail, surrogates));
    return checked(PyUnicode_Join(s.ptr(), parts.ptr()));
}

// Appends a field the reader left pending as the codec writes it, else the
// text `text` makes of the record's host object.
template <bool PendingLine::*Held, nb::object RecordFields::*Field>
void append_held_field(std::string &tail, RecordFields &f, bool &surrogates,
                       void (*pending)(std::string &, const PendingLine &), nb::object (*text)(nb::handle)) {
    if (f.pending.*Held) {
        pending(tail, f.pending);
        surrogates |= f.pending.surrogates;
    } else {
        append_text(tail, text(read_field(f, Field)), surrogates);
    }
}

void append_aligns_field(std::string &tail, RecordFields &f, bool &surrogates) {
    append_held_field<&PendingLine::aligns, &RecordFields::aligns>(tail, f, surrogates, append_pending_aligns,
                                                                   aligns_text);
}

void append_travatar_features_field(std::string &tail, RecordFields &f, bool &surrogates) {
    append_held_field<&PendingLine::features, &RecordFields::features>(
        tail, f, surrogates, append_pending_travatar_features, travatar_features_text);
}

void append_moses_scores_field(std::string &tail, RecordFields &f, bool &surrogates) {
    if (f.pending.features) {
        for (size_t i = 0; i < f.pending.feature_list.size(); ++i) {
            if (i)
                tail.push_back(' ');
            rec::append_number(tail, f.pending.feature_list[i].value());
        }
    } else {
        nb::object features = read_field(f, &RecordFields::features);
        if (features.is_none())
            host::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "get");
        moses_scores_text(tail, features, surrogates);
    }
}

using FieldWriter = void (*)(std::string &tail, RecordFields &f, bool &surrogates);
using CountsWriter = void (*)(std::string &out, const rec::Counts &counts);

// A record as one line: the two sides, then the features ('f'), counts ('c')
// and alignment points ('a') in the order `order` gives, with `s` between
// the fields.
nb::object write_line(nb::handle self, nb::handle s, const char *order, FieldWriter features, CountsWriter counts) {
    check_separator(s);
    Utf8 sep(s);
    bool surrogates = sep.surrogates;
    std::string tail;
    for (const char *part = order; *part; ++part) {
        if (part != order)
            tail.append(sep.view);
        if (*part == 'f')
            features(tail, fields_of(self), surrogates);
        else if (*part == 'a')
            append_aligns_field(tail, fields_of(self), surrogates);
        else
            counts(tail, counts_rounded(field_value(fields_of(self).counts), "round"));
    }
    RecordFields &f = fields_of(self);
    return finish_line(s, field_value(f.src), field_value(f.trg), tail, surrogates);
}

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
    f.pending.owner = text.owner.is_valid() ? text.owner : nb::borrow(line);
    f.pending.surrogates = surrogates;
    if (features) {
        nb::object old = std::move(f.features);
        f.pending.features = true;
    }
    if (aligns) {
        nb::object old = std::move(f.aligns);
        f.pending.aligns = true;
    }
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

    // Fields 0 and 1, stripped, as host texts made by `side`.
    template <class Side>
    void sides(Side &&side) {
        store_text(self, &RecordFields::src, side(rec::strip(field(0)), surrogates));
        store_text(self, &RecordFields::trg, side(rec::strip(field(1)), surrogates));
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

void native_travatar_load_line(nb::handle self, nb::handle line, nb::handle delim) {
    settle_pending(travatar_of(self));
    if (line.is_none() || PyUnicode_GET_LENGTH(line.ptr()) == 0)
        return;
    std::optional<Utf8> sep;
    if (!delim.is_none())
        sep.emplace(delim);
    LineRead read(self, line, sep ? sep->view : std::string_view(), sep && sep->surrogates, delim.is_none());
    read.sides([](std::string_view side, bool surrogates) { return new_text(side, surrogates); });
    read.features(2, [](std::string_view field, std::vector<rec::Feature> &features) {
        rec::read_travatar_features(field, features, NUMBERS);
    });
    rec::Number counts[3];
    std::string_view counts_field = read.field(3);
    if (line_step([&] { return rec::read_counts(counts_field, counts, NUMBERS); }) == 3)
        counts_set(field_value(fields_of(self).counts), counts[1], counts[2], counts[0]);
    read.aligns(4);
}

// loadLine through the table, as the constructor calls it.
void travatar_load_line(nb::handle self, nb::handle line, nb::handle delim) {
    if (nb::object replaced = override_of(self, L.travatar_type, record_ops[R_LOAD_LINE])) {
        replaced(line, delim);
        return;
    }
    native_travatar_load_line(self, line, delim);
}

// The constructor's work after the record exists.
void travatar_setup(nb::handle self, nb::handle line, nb::handle delim) {
    nb::object delim_value = nb::borrow(delim);
    check_exact_argument(delim_value, "delim");
    nb::object text;
    if (PyUnicode_CheckExact(line.ptr()))
        text = nb::borrow(line);
    else
        text = nb::borrow(L.compat).attr("to_str")(line);
    TravatarFields &f = travatar_of(self);
    nb::object old = std::move(f.delim);
    f.delim = delim_value;
    travatar_load_line(self, text, delim_value);
}

constexpr auto TRAVATAR_INIT = host::signature("TravatarRecord", {{"line", "''"}, {"delim", "'|||'"}}, nullptr);

int travatar_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    host::Call<TRAVATAR_INIT> a;
    if (!a.bind(nullptr, args, kwargs))
        return -1;
    return setter_status([&] { travatar_setup(self, a[0], a[1]); });
}

// Calling a record class makes the record and runs its initialiser. While the
// class's __init__ is still its own, the call goes straight to the native
// work, without the argument tuple and the slot lookups of a generic call.
bool own_init(PyTypeObject *type, PyObject *native) {
    PyObject *init = PyDict_GetItemWithError(type->tp_dict, L.init_name);
    return init == native;
}

// The host's own type call: new, then the class's __init__.
PyObject *generic_call(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return host::guarded([&] {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        nb::object positional = checked(PyTuple_New(nargs));
        for (Py_ssize_t i = 0; i < nargs; ++i)
            PyTuple_SET_ITEM(positional.ptr(), i, Py_NewRef(args[i]));
        nb::object keywords;
        if (kwnames) {
            keywords = nb::dict();
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
                if (PyDict_SetItem(keywords.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                    throw nb::python_error();
        }
        return PyType_Type.tp_call(type, positional.ptr(), keywords.is_valid() ? keywords.ptr() : nullptr);
    });
}

PyObject *travatar_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if ((PyTypeObject *)type != L.travatar_type || !own_init(L.travatar_type, L.travatar_init))
        return generic_call(type, args, nargsf, kwnames);
    host::Call<TRAVATAR_INIT> a;
    if (!a.bind(nullptr, args, (Py_ssize_t)nargsf, kwnames))
        return nullptr;
    return host::guarded([&] {
        nb::object self = host::new_plain<TravatarFields>(L.travatar_type);
        fill_defaults(host::plain_payload<TravatarFields>(self, L.travatar_type));
        travatar_setup(self, a[0], a[1]);
        return self.release().ptr();
    });
}

void travatar_load_line_method(nb::handle self, nb::handle line, nb::handle delim) {
    check_exact_argument(line, "line");
    check_exact_argument(delim, "delim");
    native_travatar_load_line(self, line, delim);
}



// --- Rule-symbol operations ----------------------------------------------------

nb::object is_tree(nb::handle symbols) {
    if (host::length(symbols) > 3 && text_is(item_at(symbols, 1), "("))
        return nb::bool_(true);
    return nb::bool_(false);
}

bool module_is_tree(nb::handle symbols) {
    return truth(nb::borrow(L.module).attr(nb::handle(L.is_tree_name))(symbols));
}

nb::object fix_order_strings(nb::handle src, nb::handle trg) {
    nb::object src_tokens = split_blanks(src);
    nb::list src_elements;
    nb::dict replace;
    bool changed = false;
    for_each_item(src_tokens, [&](nb::handle s) {
        if (char_is(s, 0, 'x') && digit_at(s, 1)) {
            nb::object digit = item_at(s, 1);
            replace[digit] = nb::str(nb::int_(PyDict_GET_SIZE(replace.ptr())));
            nb::object number = replace[digit];
            nb::object symbol = nb::str("x") + number + slice_of(s, 2);
            src_elements.append(symbol);
            if (!equals(item_at(symbol, 1), digit))
                changed = true;
        } else {
            src_elements.append(s);
        }
    });
    if (!changed)
        return nb::make_tuple(src, trg);
    nb::object trg_tokens = split_blanks(trg);
    nb::list trg_elements;
    for_each_item(trg_tokens, [&](nb::handle s) {
        if (char_is(s, 0, 'x') && digit_at(s, 1)) {
            nb::object digit = item_at(s, 1);
            PyObject *number = PyDict_GetItemWithError(replace.ptr(), digit.ptr());
            if (!number) {
                if (!PyErr_Occurred())
                    PyErr_SetObject(PyExc_KeyError, digit.ptr());
                throw nb::python_error();
            }
            trg_elements.append(nb::str("x") + nb::borrow(number) + slice_of(s, 2));
        } else {
            trg_elements.append(s);
        }
    });
    nb::str blank(" ");
    return nb::make_tuple(checked(PyUnicode_Join(blank.ptr(), src_elements.ptr())),
                          checked(PyUnicode_Join(blank.ptr(), trg_elements.ptr())));
}

nb::object flatten_symbols(nb::handle symbols, nb::handle grammar) {
    if (!module_is_tree(symbols))
        return nb::borrow(symbols);
    nb::object tag = item_at(symbols, 0);
    bool scfg = text_is(grammar, "scfg");
    nb::list flattened;
    for_each_item(symbols, [&](nb::handle s) {
        if (char_is(s, 0, '"')) {
            flattened.append(s);
        } else if (char_is(s, 0, 'x')) {
            if (scfg) {
                flattened.append(s);
            } else {
                nb::object head = item_at(s.attr("split")(nb::str(":")), 0);
                flattened.append(head + nb::str(":X"));
            }
        }
    });
    flattened.append(nb::str("@"));
    flattened.append(text_is(grammar, "hiero") ? nb::str("X") : tag);
    return flattened;
}

bool is_tagged(nb::handle symbols) {
    Py_ssize_t n = host::length(symbols);
    return n > 1 && text_is(item_at(symbols, n - 2), "@");
}

void append_to(nb::handle list, nb::handle item) {
    if (PyList_Check(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0)
            throw nb::python_error();
        return;
    }
    list.attr("append")(item);
}

void set_item(nb::handle sequence, Py_ssize_t i, nb::handle item) {
    if (PySequence_SetItem(sequence.ptr(), i, item.ptr()) < 0)
        throw nb::python_error();
}

nb::object sync_tags(nb::handle src_symbols, nb::handle trg_symbols, nb::handle sync) {
    nb::object pair = nb::make_tuple(src_symbols, trg_symbols);
    if (!module_is_tree(src_symbols) || is_tagged(trg_symbols))
        return pair;
    nb::object src_tag = item_at(src_symbols, 0);
    nb::list non_terminals;
    for_each_item(src_symbols, [&](nb::handle s) {
        if (is_variable(s))
            non_terminals.append(s);
    });
    bool scfg = text_is(sync, "scfg");
    bool hiero = text_is(sync, "hiero");
    Py_ssize_t n = host::length(trg_symbols);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object s = item_at(trg_symbols, i);
        if (!is_variable(s) || host::length(s) > 3)
            continue;
        nb::object index = nb::int_(item_at(s, 1));
        if (scfg)
            set_item(trg_symbols, i, checked(PyObject_GetItem(non_terminals.ptr(), index.ptr())));
        else if (hiero)
            set_item(trg_symbols, i, s + nb::str(":X"));
    }
    append_to(trg_symbols, nb::str("@"));
    append_to(trg_symbols, hiero ? nb::str("X") : src_tag);
    return pair;
}

nb::object travatar_fix_order(nb::handle self) {
    TravatarFields &f = travatar_of(self);
    nb::object src = field_value(f.src), trg = field_value(f.trg);
    nb::object pair = fix_order_strings(src, trg);
    nb::object new_src = pair[0], new_trg = pair[1];
    bool changed = !equals(new_src, src);
    check_text(new_src);
    check_text(new_trg);
    store_text(self, &RecordFields::src, new_src);
    store_text(self, &RecordFields::trg, new_trg);
    return nb::bool_(changed);
}

void travatar_sync_tags(nb::handle self) {
    TravatarFields &f = travatar_of(self);
    nb::object src_symbols = split_blanks(field_value(f.src));
    nb::object trg_symbols = split_blanks(field_value(f.trg));
    if (truth(is_tree(src_symbols)) && !is_tagged(trg_symbols)) {
        Py_ssize_t n = host::length(trg_symbols);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object s = item_at(trg_symbols, i);
            if (is_variable(s) && host::length(s) <= 3)
                set_item(trg_symbols, i, s + nb::str(":X"));
        }
        append_to(trg_symbols, nb::str("@"));
        append_to(trg_symbols, nb::str("X"));
        PyObject *joined = checked(PyUnicode_Join(nb::str(" ").ptr(), trg_symbols.ptr())).release().ptr();
        PyUnicode_InternInPlace(&joined);
        store_text(self, &RecordFields::trg, nb::steal(joined));
    }
    // A unary string-side rule (x0:NP @ NP) loses its source side.
    if (host::length(src_symbols) == 3 && equals(item_at(src_symbols, 0), nb::str("x0:") + item_at(src_symbols, 2)))
        store_text(self, &RecordFields::src, nb::borrow(L.empty));
}





nb::object travatar_fix_order_strings(nb::handle src, nb::handle trg) {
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

void add_travatar_methods(nb::module_ &m, nb::handle cls) {
    host::add_method<TRAVATAR_LOAD_LINE, travatar_load_line_method>(m, cls);
    host::add_method<TRAVATAR_TO_STR, native_travatar_to_str>(m, cls);
    host::add_method<TRAVATAR_REVERSED, travatar_reversed>(m, cls);
    host::add_method<TRAVATAR_FIX_ORDER, travatar_fix_order>(m, cls);
    host::add_method<TRAVATAR_SYNC_TAGS, travatar_sync_tags>(m, cls);
    add_static<TRAVATAR_GET_SYMBOLS, travatar_symbols>(m, cls);
    add_static<TRAVATAR_GET_TERMS, travatar_terms>(m, cls);
    add_static<TRAVATAR_FIX_ORDER_STRINGS, travatar_fix_order_strings>(m, cls);
    host::Call<TRAVATAR_INIT>::prepare(m);
}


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

// ===========================================================================
// MosesRecord (a host class derived from Record)

// The interned text of a side. Tables are sorted by source side, so the
// side of the previous line is kept at hand and reused when it repeats.
nb::object interned_side(std::string_view utf8, bool surrogates) {
    static PyObject *last = nullptr;  // held for the interpreter's lifetime
    static std::string last_utf8;
    if (!surrogates && last && last_utf8 == utf8)
        return nb::borrow(last);
    PyObject *interned = new_text(utf8, surrogates).release().ptr();
    PyUnicode_InternInPlace(&interned);
    nb::object side = nb::steal(interned);
    if (!surrogates) {
        Py_XSETREF(last, Py_NewRef(interned));
        last_utf8.assign(utf8);
    }
    return side;
}

void native_moses_load_line(nb::handle self, nb::handle line, nb::handle delim) {
    if (!truth(line))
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
    read.sides(interned_side);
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
    counts_set(field_value(fields_of(self).counts), counts[1], counts[0], counts[2]);
}

nb::object native_moses_to_str(nb::handle self, nb::handle s) {
    return write_line(self, s, "fac", append_moses_scores_field, rec::append_moses_counts);
}

void moses_setup(nb::handle self, nb::handle line, nb::handle delim) {
    if (PyObject_SetAttr(self.ptr(), L.delim_name, delim.ptr()) < 0)
        throw nb::python_error();
    if (Py_TYPE(self.ptr()) == L.moses_type)
        native_moses_load_line(self, line, delim);
    else
        nb::borrow(self).attr(nb::handle(L.load_line_name))(line, delim);
}

constexpr auto MOSES_INIT = host::documented("MosesRecord.__init__", {"self", {"line", "''"}, {"delim", "'|||'"}},
                                             "Reads one Moses phrase-table line (an empty line gives an empty record).");


PyObject *moses_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if ((PyTypeObject *)type != L.moses_type || !own_init(L.moses_type, L.moses_init) ||
        L.moses_type->tp_new != L.record_type->tp_new)
        return generic_call(type, args, nargsf, kwnames);
    host::Call<MOSES_INIT> a;
    if (!a.bind(Py_None, args, (Py_ssize_t)nargsf, kwnames))
        return nullptr;
    return host::guarded([&] {
        nb::object self = checked(L.moses_type->tp_new(L.moses_type, L.empty_tuple, nullptr));
        moses_setup(self, a[1], a[2]);
        return self.release().ptr();
    });
}

void moses_load_line(nb::handle self, nb::handle line, nb::handle delim) {
    fields_of(self);
    native_moses_load_line(self, line, delim);
}


constexpr auto MOSES_LOAD_LINE = host::documented("MosesRecord.loadLine", {"self", "line", {"delim", "'|||'"}},
                                                  "Reads a Moses phrase-table line into this record.");
constexpr auto MOSES_TO_STR = host::documented("MosesRecord.to_str", {"self", {"s", "' ||| '"}},
                                               "The record as one Moses phrase-table line, without a line end.");

void add_moses_methods(nb::module_ &m, nb::handle cls) {
    host::add_method<MOSES_INIT, moses_setup>(m, cls);
    host::add_method<MOSES_LOAD_LINE, moses_load_line>(m, cls);
    host::add_method<MOSES_TO_STR, native_moses_to_str>(m, cls);
    host::Call<MOSES_INIT>::prepare(m);
}

// ===========================================================================
// Module functions




nb::object get_counts(nb::handle field) {
    nb::object tokens = nb::borrow(field).attr("split")();
    nb::object to_number = nb::borrow(L.numbers).attr("toNumber");
    nb::list numbers;
    for_each_item(tokens, [&](nb::handle token) { numbers.append(to_number(token)); });
    return numbers;
}

nb::object get_number(nb::handle any, nb::handle margin) {
    nb::object number = checked(PyNumber_Float(any.ptr()));
    double value = PyFloat_AS_DOUBLE(number.ptr());
    rec::Number rounded;
    try {
        rounded = rec::to_number(value);
    } catch (const rec::NumberError &error) {
        host::raise(error.kind == rec::NumberError::nan ? PyExc_ValueError : PyExc_OverflowError, "%s",
                    error.message());
    }
    double whole = rec::to_number(std::nearbyint(value)).value;
    int positive = PyObject_RichCompareBool(margin.ptr(), L.zero, Py_GT);
    if (positive < 0)
        throw nb::python_error();
    bool integral;
    if (positive) {
        nb::object distance = nb::float_(std::fabs(whole - value));
        int below = PyObject_RichCompareBool(distance.ptr(), margin.ptr(), Py_LT);
        if (below < 0)
            throw nb::python_error();
        integral = below != 0;
    } else {
        integral = rounded.integral;
    }
    if (integral)
        return checked(PyLong_FromDouble(whole));
    return number;
}


nb::object get_travatar_features(nb::handle field) {
    nb::object text = as_field_text(field);
    Utf8 utf8(text);
    return travatar_features_dict(utf8.view, utf8.surrogates);
}

nb::object get_str_travatar_features(nb::handle features) {
    host::require_exact(features, &PyDict_Type, "dict_features");
    return travatar_features_text(features);
}

nb::object get_moses_features(nb::handle field) {
    nb::object text = as_field_text(field);
    Utf8 utf8(text);
    return moses_features_dict(utf8.view);
}

nb::object get_str_moses_features(nb::handle features) {
    std::string text;
    bool surrogates = false;
    moses_scores_text(text, features, surrogates);
    return new_text(text, surrogates);
}







constexpr auto GET_ALIGN_SET = host::documented(
    "getAlignSet", {"strField"}, "The set of the whitespace-separated alignment points of a field.");
constexpr auto GET_REV_ALIGN_SET = host::documented(
    "getRevAlignSet", {"aligns"}, "The reversed alignment points (j-i), each once, sorted as text.");
constexpr auto GET_ALIGN_MAP = host::documented("getAlignMap", {"aligns", {"reverse", "False"}},
                                                "Position to the list of its aligned positions.");
constexpr auto GET_COUNTS = host::documented("getCounts", {"field"},
                                             "The numbers of a counts field, integers for whole values.");
constexpr auto GET_NUMBER = host::documented(
    "getNumber", {"anyNum", {"margin", "0"}},
    "The number as an integer when it is whole (or within the margin), else a float.");
constexpr auto GET_TRAVATAR_FEATURES = host::documented(
    "getTravatarFeatures", {"field"}, "The features of a Travatar features field; long names hold e raised to the value.");
constexpr auto GET_STR_TRAVATAR_FEATURES = host::documented(
    "getStrTravatarFeatures", {"dict_features"}, "The Travatar features field of a features dict.");
constexpr auto GET_MOSES_FEATURES = host::documented(
    "getMosesFeatures", {"field"}, "The four scores of a Moses scores field as fgep, fgel, egfp and egfl.");
constexpr auto GET_STR_MOSES_FEATURES = host::documented(
    "getStrMosesFeatures", {"dicFeatures"}, "The Moses scores field: fgep, fgel, egfp and egfl, 0 when missing.");
constexpr auto IS_TREE = host::documented("isTree", {"symbols"},
                                          "True for a tree side: more than three tokens, the second '('.");
constexpr auto GET_FLATTEN_SYMBOLS = host::documented("getFlattenSymbols", {"symbols", {"grammar", "'scfg'"}},
                                                      "A tree side as a string side.");
constexpr auto SYNC_TAGS = host::documented("syncTags", {"src_symbols", "trgSymbols", "sync"},
                                            "Copies a tree side's labels onto the other side's variables.");

void add_functions(nb::module_ &m) {
    host::add_function<GET_ALIGN_SET, get_align_set>(m);
    host::add_function<GET_REV_ALIGN_SET, get_rev_align_set>(m);
    host::add_function<GET_ALIGN_MAP, get_align_map>(m);
    host::add_function<GET_COUNTS, get_counts>(m);
    host::add_function<GET_NUMBER, get_number>(m);
    host::add_function<GET_TRAVATAR_FEATURES, get_travatar_features>(m);
    host::add_function<GET_STR_TRAVATAR_FEATURES, get_str_travatar_features>(m);
    host::add_function<GET_MOSES_FEATURES, get_moses_features>(m);
    host::add_function<GET_STR_MOSES_FEATURES, get_str_moses_features>(m);
    host::add_function<IS_TREE, is_tree>(m);
    host::add_function<GET_FLATTEN_SYMBOLS, flatten_symbols>(m);
    host::add_function<SYNC_TAGS, sync_tags>(m);
}


}  // namespace

KORVO_MODULE(records, m) {
    L.module = m.ptr();
    L.empty = nb::str("").release().ptr();
    L.zero = nb::int_(0).release().ptr();
    L.blank = PyUnicode_InternFromString(" ");
    L.default_delim = PyUnicode_InternFromString("|||");
    L.default_sep = PyUnicode_InternFromString(" ||| ");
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
