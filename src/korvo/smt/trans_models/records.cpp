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

[[noreturn]] void refuse_reduce() { host::raise(PyExc_TypeError, NO_REDUCE); }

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

// Method definitions: FASTCALL entries whose arguments bind as the host's.
constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

template <size_t N>
struct Bound {
    PyObject *at[N + 1] = {};
    PyObject *operator[](size_t i) const { return at[i]; }
    nb::handle or_default(size_t i, PyObject *fallback) const { return at[i] ? at[i] : fallback; }
};

// A call's argument tuple and keyword dict bound as a vectorcall's.
bool bind_tuple_arguments(const host::Parameters &params, PyObject *args, PyObject *kwargs, PyObject **out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject *> all(nargs + nkw);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        all[i] = PyTuple_GET_ITEM(args, i);
    nb::object kwnames;
    if (nkw) {
        kwnames = nb::steal(PyTuple_New(nkw));
        if (!kwnames.is_valid())
            return false;
        PyObject *key, *value;
        Py_ssize_t pos = 0, i = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(key));
            all[nargs + i++] = value;
        }
    }
    return host::bind_arguments(params, all.data(), nargs, kwnames.is_valid() ? kwnames.ptr() : nullptr, out);
}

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
    PyObject *ok = host::guarded([&] {
        float v = narrow_value(value);
        counts_of(self).c.*Field = v;
        return Py_NewRef(Py_None);
    });
    if (!ok)
        return -1;
    Py_DECREF(ok);
    return 0;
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

const char *const SELF_ONLY[] = {"self"};

PyObject *counts_calc_egfp(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const host::Parameters params{"CoOccurrence.calcEGFP", SELF_ONLY, 1, 1};
    Bound<1> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::guarded([&] { return PyFloat_FromDouble((double)native_ratio(self, true, EGFP_OPERATION)); });
}

PyObject *counts_calc_fgep(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const host::Parameters params{"CoOccurrence.calcFGEP", SELF_ONLY, 1, 1};
    Bound<1> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::guarded([&] { return PyFloat_FromDouble((double)native_ratio(self, false, FGEP_OPERATION)); });
}

PyObject *counts_get_reversed(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const host::Parameters params{"CoOccurrence.getReversed", SELF_ONLY, 1, 1};
    Bound<1> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        const rec::Counts &c = counts_of(self).c;
        return new_counts(c.trg, c.src, c.cooc);
    });
}

PyObject *counts_set_counts(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"self", "src", "trg", "cooc"};
    static const host::Parameters params{"CoOccurrence.setCounts", names, 4, 1};
    Bound<4> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        counts_of(self);
        native_set_counts(self, a[1], a[2], a[3]);
        return nb::none();
    });
}

PyObject *counts_to_str(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"self", "margin"};
    static const host::Parameters params{"CoOccurrence.to_str", names, 2, 1};
    Bound<2> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        double margin = a[1] ? (double)rec::narrow(to_double(a[1])) : 0.0;
        return native_counts_to_str(self, margin);
    });
}

PyObject *refuse_reduce_method(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) {
    PyErr_SetString(PyExc_TypeError, NO_REDUCE);
    return nullptr;
}

PyMethodDef counts_methods[] = {
    {"calcEGFP", host::fastcall(counts_calc_egfp), FASTCALL, "calcEGFP($self, /)\n--\n\ncooc / src as a 32-bit float."},
    {"calcFGEP", host::fastcall(counts_calc_fgep), FASTCALL, "calcFGEP($self, /)\n--\n\ncooc / trg as a 32-bit float."},
    {"getReversed", host::fastcall(counts_get_reversed), FASTCALL,
     "getReversed($self, /)\n--\n\nA new CoOccurrence with src and trg exchanged."},
    {"setCounts", host::fastcall(counts_set_counts), FASTCALL,
     "setCounts($self, /, src=None, trg=None, cooc=None)\n--\n\nSets each count given with a true value."},
    {"to_str", host::fastcall(counts_to_str), FASTCALL,
     "to_str($self, /, margin=0)\n--\n\nThe text form, whole counts (within the margin) as integers."},
    {"__reduce__", host::fastcall(refuse_reduce_method), FASTCALL, nullptr},
    {"__setstate__", host::fastcall(refuse_reduce_method), FASTCALL, nullptr},
};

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
    PyObject *ok = host::guarded([&] {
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
        return Py_NewRef(Py_None);
    });
    if (!ok)
        return -1;
    Py_DECREF(ok);
    return 0;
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
Py_ssize_t length_of(nb::handle item) {
    Py_ssize_t n = PyObject_Length(item.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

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
    return length_of(token) >= 2 && char_is(token, 0, 'x') && digit_at(token, 1);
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
    if (length_of(s) <= 1)
        return text_is(s, "@");
    if (char_is(s, 0, '"') && char_is(s, -1, '"'))
        out.append(slice_of(s, 1, length_of(s) - 1));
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
            if (!hiero && length_of(v) > 3)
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
    out["w"] = nb::int_(length_of(terms));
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

PyObject *record_fix_order(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const host::Parameters params{"Record.fixOrder", SELF_ONLY, 1, 1};
    Bound<1> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::guarded([&] {
        fields_of(self);
        return Py_NewRef(Py_False);
    });
}

template <bool Reverse>
PyObject *record_get_align_map(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const host::Parameters params{Reverse ? "Record.getAlignMapRev" : "Record.getAlignMap", SELF_ONLY, 1, 1};
    Bound<1> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return get_align_map(read_field(fields_of(self), &RecordFields::aligns), Reverse); });
}

PyObject *record_get_reversed(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const host::Parameters params{"Record.getReversed", SELF_ONLY, 1, 1};
    Bound<1> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return base_reversed(self); });
}

template <bool Source, bool Symbols>
PyObject *record_view_method(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const host::Parameters params{
        Source ? (Symbols ? "Record.getSrcSymbols" : "Record.getSrcTerms")
               : (Symbols ? "Record.getTrgSymbols" : "Record.getTrgTerms"),
        SELF_ONLY, 1, 1};
    Bound<1> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return record_view(self, Source, Symbols ? "getSymbols" : "getTerms"); });
}

template <const char *Name>
PyObject *record_static_view(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"phrase"};
    static const host::Parameters params{Name, names, 1, 1};
    Bound<1> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return base_view(a[0]); });
}

constexpr char GET_SYMBOLS[] = "getSymbols";
constexpr char GET_TERMS[] = "getTerms";

PyMethodDef record_methods[] = {
    {"fixOrder", host::fastcall(record_fix_order), FASTCALL,
     "fixOrder($self, /)\n--\n\nRenumbers the rule's variables; the base record has none and returns False."},
    {"getAlignMap", host::fastcall(record_get_align_map<false>), FASTCALL,
     "getAlignMap($self, /)\n--\n\nSource position to the list of its target positions."},
    {"getAlignMapRev", host::fastcall(record_get_align_map<true>), FASTCALL,
     "getAlignMapRev($self, /)\n--\n\nTarget position to the list of its source positions."},
    {"getReversed", host::fastcall(record_get_reversed), FASTCALL,
     "getReversed($self, /)\n--\n\nA new record of the same class for the opposite translation direction."},
    {"getSrcSymbols", host::fastcall(record_view_method<true, true>), FASTCALL,
     "getSrcSymbols($self, /)\n--\n\ngetSymbols of the source side."},
    {"getSrcTerms", host::fastcall(record_view_method<true, false>), FASTCALL,
     "getSrcTerms($self, /)\n--\n\ngetTerms of the source side."},
    {"getTrgSymbols", host::fastcall(record_view_method<false, true>), FASTCALL,
     "getTrgSymbols($self, /)\n--\n\ngetSymbols of the target side."},
    {"getTrgTerms", host::fastcall(record_view_method<false, false>), FASTCALL,
     "getTrgTerms($self, /)\n--\n\ngetTerms of the target side."},
    {"__reduce__", host::fastcall(refuse_reduce_method), FASTCALL, nullptr},
    {"__setstate__", host::fastcall(refuse_reduce_method), FASTCALL, nullptr},
};

PyMethodDef record_static_methods[] = {
    {"getSymbols", host::fastcall(record_static_view<GET_SYMBOLS>), FASTCALL,
     "getSymbols(phrase)\n--\n\nThe side split at single blanks (any other value unchanged)."},
    {"getTerms", host::fastcall(record_static_view<GET_TERMS>), FASTCALL,
     "getTerms(phrase)\n--\n\nThe side split at single blanks (any other value unchanged)."},
};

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

// ===========================================================================
// TravatarRecord

nb::object native_travatar_to_str(nb::handle self, nb::handle s) {
    check_separator(s);
    Utf8 sep(s);
    bool surrogates = sep.surrogates;
    std::string tail;
    TravatarFields &f = travatar_of(self);
    if (f.pending.features) {
        append_pending_travatar_features(tail, f.pending);
        surrogates |= f.pending.surrogates;
    } else {
        append_text(tail, travatar_features_text(read_field(f, &RecordFields::features)), surrogates);
    }
    tail.append(sep.view);
    rec::append_travatar_counts(tail, counts_rounded(field_value(travatar_of(self).counts), "round"));
    tail.append(sep.view);
    TravatarFields &g = travatar_of(self);
    if (g.pending.aligns) {
        append_pending_aligns(tail, g.pending);
        surrogates |= g.pending.surrogates;
    } else {
        append_text(tail, aligns_text(read_field(g, &RecordFields::aligns)), surrogates);
    }
    TravatarFields &h = travatar_of(self);
    return finish_line(s, field_value(h.src), field_value(h.trg), tail, surrogates);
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

void native_travatar_load_line(nb::handle self, nb::handle line, nb::handle delim) {
    settle_pending(travatar_of(self));
    if (line.is_none() || PyUnicode_GET_LENGTH(line.ptr()) == 0)
        return;
    Utf8 text(line);
    bool surrogates = text.surrogates;
    std::string_view sep;
    std::optional<Utf8> delim_text;
    if (!delim.is_none()) {
        delim_text.emplace(delim);
        sep = delim_text->view;
        surrogates |= delim_text->surrogates;
    }
    rec::LineFields fields = line_step([&] { return rec::split_fields(text.view, sep, delim.is_none()); });
    auto field = [&](size_t i) { return line_step([&] { return fields[i]; }); };
    store_text(self, &RecordFields::src, new_text(rec::strip(field(0)), surrogates));
    store_text(self, &RecordFields::trg, new_text(rec::strip(field(1)), surrogates));
    std::string_view features_field = field(2);
    PendingLine &pending = fields_of(self).pending;
    line_step([&] { rec::read_travatar_features(features_field, pending.feature_list, NUMBERS); });
    hold_pending(self, line, text, surrogates, true, false);
    rec::Number counts[3];
    std::string_view counts_field = field(3);
    if (line_step([&] { return rec::read_counts(counts_field, counts, NUMBERS); }) == 3)
        counts_set(field_value(fields_of(self).counts), counts[1], counts[2], counts[0]);
    std::string_view aligns_field = field(4);
    rec::read_aligns(aligns_field, fields_of(self).pending.points);
    hold_pending(self, line, text, surrogates, false, true);
}

// loadLine through the table, as the constructor calls it.
void travatar_load_line(nb::handle self, nb::handle line, nb::handle delim) {
    if (nb::object replaced = override_of(self, L.travatar_type, record_ops[R_LOAD_LINE])) {
        replaced(line, delim);
        return;
    }
    native_travatar_load_line(self, line, delim);
}

// The constructor's work after the record exists: `line` and `delim` may be
// null for their defaults.
void travatar_setup(nb::handle self, PyObject *line, PyObject *delim) {
    nb::object delim_value = delim ? nb::borrow(delim) : nb::borrow(L.default_delim);
    check_exact_argument(delim_value, "delim");
    nb::object text;
    if (!line)
        text = nb::borrow(L.empty);
    else if (PyUnicode_CheckExact(line))
        text = nb::borrow(line);
    else
        text = nb::borrow(L.compat).attr("to_str")(nb::handle(line));
    TravatarFields &f = travatar_of(self);
    nb::object old = std::move(f.delim);
    f.delim = delim_value;
    travatar_load_line(self, text, delim_value);
}

const char *const TRAVATAR_INIT_NAMES[] = {"line", "delim"};
const host::Parameters TRAVATAR_INIT{"TravatarRecord", TRAVATAR_INIT_NAMES, 2, 0};

int travatar_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    Bound<2> a;
    if (!bind_tuple_arguments(TRAVATAR_INIT, args, kwargs, a.at))
        return -1;
    PyObject *ok = host::guarded([&] {
        travatar_setup(self, a[0], a[1]);
        return Py_NewRef(Py_None);
    });
    if (!ok)
        return -1;
    Py_DECREF(ok);
    return 0;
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
    Bound<2> a;
    if (!host::bind_arguments(TRAVATAR_INIT, args, (Py_ssize_t)nargsf, kwnames, a.at))
        return nullptr;
    return host::guarded([&] {
        nb::object self = host::new_plain<TravatarFields>(L.travatar_type);
        fill_defaults(host::plain_payload<TravatarFields>(self, L.travatar_type));
        travatar_setup(self, a[0], a[1]);
        return self.release().ptr();
    });
}

PyObject *travatar_load_line_method(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"self", "line", "delim"};
    static const host::Parameters params{"TravatarRecord.loadLine", names, 3, 2};
    Bound<3> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        nb::object delim = a[2] ? nb::borrow(a[2]) : nb::borrow(L.default_delim);
        check_exact_argument(a[1], "line");
        check_exact_argument(delim, "delim");
        native_travatar_load_line(self, a[1], delim);
        return nb::none();
    });
}

PyObject *travatar_to_str_method(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"self", "s"};
    static const host::Parameters params{"TravatarRecord.to_str", names, 2, 1};
    Bound<2> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        nb::object s = a[1] ? nb::borrow(a[1]) : nb::borrow(L.default_sep);
        return native_travatar_to_str(self, s);
    });
}

PyObject *travatar_get_reversed(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const host::Parameters params{"TravatarRecord.getReversed", SELF_ONLY, 1, 1};
    Bound<1> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return travatar_reversed(self); });
}

// --- Rule-symbol operations ----------------------------------------------------

nb::object is_tree(nb::handle symbols) {
    if (length_of(symbols) > 3 && text_is(item_at(symbols, 1), "("))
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
    Py_ssize_t n = length_of(symbols);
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
    Py_ssize_t n = length_of(trg_symbols);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object s = item_at(trg_symbols, i);
        if (!is_variable(s) || length_of(s) > 3)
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
        Py_ssize_t n = length_of(trg_symbols);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object s = item_at(trg_symbols, i);
            if (is_variable(s) && length_of(s) <= 3)
                set_item(trg_symbols, i, s + nb::str(":X"));
        }
        append_to(trg_symbols, nb::str("@"));
        append_to(trg_symbols, nb::str("X"));
        PyObject *joined = checked(PyUnicode_Join(nb::str(" ").ptr(), trg_symbols.ptr())).release().ptr();
        PyUnicode_InternInPlace(&joined);
        store_text(self, &RecordFields::trg, nb::steal(joined));
    }
    // A unary string-side rule (x0:NP @ NP) loses its source side.
    if (length_of(src_symbols) == 3 && equals(item_at(src_symbols, 0), nb::str("x0:") + item_at(src_symbols, 2)))
        store_text(self, &RecordFields::src, nb::borrow(L.empty));
}

PyObject *travatar_fix_order_method(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const host::Parameters params{"TravatarRecord.fixOrder", SELF_ONLY, 1, 1};
    Bound<1> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return travatar_fix_order(self); });
}

PyObject *travatar_sync_tags_method(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const host::Parameters params{"TravatarRecord.syncTags", SELF_ONLY, 1, 1};
    Bound<1> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        travatar_sync_tags(self);
        return nb::none();
    });
}

PyObject *travatar_get_symbols(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"rule", "hiero"};
    static const host::Parameters params{"getSymbols", names, 2, 1};
    Bound<2> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return travatar_symbols(a[0], a[1] ? truth(a[1]) : false); });
}

PyObject *travatar_get_terms(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"symbols"};
    static const host::Parameters params{"getTerms", names, 1, 1};
    Bound<1> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return travatar_terms(a[0]); });
}

PyObject *travatar_fix_order_strings(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"src", "trg"};
    static const host::Parameters params{"fixOrderStrings", names, 2, 2};
    Bound<2> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        check_exact_argument(a[0], "src");
        check_exact_argument(a[1], "trg");
        return fix_order_strings(a[0], a[1]);
    });
}

PyMethodDef travatar_methods[] = {
    {"loadLine", host::fastcall(travatar_load_line_method), FASTCALL,
     "loadLine($self, /, line, delim='|||')\n--\n\nReads a Travatar rule-table line into this record."},
    {"to_str", host::fastcall(travatar_to_str_method), FASTCALL,
     "to_str($self, /, s=' ||| ')\n--\n\nThe record as one Travatar rule-table line, without a line end."},
    {"getReversed", host::fastcall(travatar_get_reversed), FASTCALL,
     "getReversed($self, /)\n--\n\nA new TravatarRecord for the opposite translation direction."},
    {"fixOrder", host::fastcall(travatar_fix_order_method), FASTCALL,
     "fixOrder($self, /)\n--\n\nRenumbers the variables in source order; True when the source side changed."},
    {"syncTags", host::fastcall(travatar_sync_tags_method), FASTCALL,
     "syncTags($self, /)\n--\n\nTags the target side of a tree-to-string rule in the hiero form."},
};

PyMethodDef travatar_static_methods[] = {
    {"getSymbols", host::fastcall(travatar_get_symbols), FASTCALL,
     "getSymbols(rule, hiero=False)\n--\n\nTerminal words and bracketed variable labels of a side, up to '@'."},
    {"getTerms", host::fastcall(travatar_get_terms), FASTCALL,
     "getTerms(symbols)\n--\n\nThe terminal words of a side (text or token sequence), up to '@'."},
    {"fixOrderStrings", host::fastcall(travatar_fix_order_strings), FASTCALL,
     "fixOrderStrings(src, trg)\n--\n\nBoth sides with their variables renumbered in source order."},
};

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
    Utf8 text(line);
    Utf8 sep(delim);
    bool surrogates = text.surrogates || sep.surrogates;
    rec::LineFields fields = line_step([&] { return rec::split_fields(text.view, sep.view, false); });
    auto field = [&](size_t i) { return line_step([&] { return fields[i]; }); };
    auto side = [&](size_t i) { return interned_side(rec::strip(field(i)), surrogates); };
    store_text(self, &RecordFields::src, side(0));
    store_text(self, &RecordFields::trg, side(1));
    std::string_view scores_field = field(2);
    rec::Number scores[4];
    line_step([&] { rec::read_moses_scores(scores_field, scores, NUMBERS); });
    PendingLine &pending = fields_of(self).pending;
    pending.feature_list.clear();
    for (int i = 0; i < 4; ++i)
        pending.feature_list.push_back({MOSES_SCORE_NAMES[i], scores[i], false});
    hold_pending(self, line, text, surrogates, true, false);
    std::string_view aligns_field = field(3);
    rec::read_aligns(aligns_field, fields_of(self).pending.points);
    hold_pending(self, line, text, surrogates, false, true);
    std::string_view counts_field = field(4);
    rec::Number counts[3];
    line_step([&] { rec::read_moses_counts(counts_field, counts, NUMBERS); });
    counts_set(field_value(fields_of(self).counts), counts[1], counts[0], counts[2]);
}

nb::object native_moses_to_str(nb::handle self, nb::handle s) {
    check_separator(s);
    Utf8 sep(s);
    bool surrogates = sep.surrogates;
    std::string tail;
    RecordFields &f = fields_of(self);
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
    tail.append(sep.view);
    RecordFields &g = fields_of(self);
    if (g.pending.aligns) {
        append_pending_aligns(tail, g.pending);
        surrogates |= g.pending.surrogates;
    } else {
        append_text(tail, aligns_text(read_field(g, &RecordFields::aligns)), surrogates);
    }
    tail.append(sep.view);
    rec::append_moses_counts(tail, counts_rounded(field_value(fields_of(self).counts), "round"));
    RecordFields &h = fields_of(self);
    return finish_line(s, field_value(h.src), field_value(h.trg), tail, surrogates);
}

void moses_setup(nb::handle self, nb::handle line, nb::handle delim_given) {
    nb::object delim = delim_given.is_valid() ? nb::borrow(delim_given) : nb::borrow(L.default_delim);
    if (PyObject_SetAttr(self.ptr(), L.delim_name, delim.ptr()) < 0)
        throw nb::python_error();
    if (Py_TYPE(self.ptr()) == L.moses_type)
        native_moses_load_line(self, line, delim);
    else
        nb::borrow(self).attr(nb::handle(L.load_line_name))(line, delim);
}

const char *const MOSES_INIT_NAMES[] = {"self", "line", "delim"};
const host::Parameters MOSES_INIT{"MosesRecord.__init__", MOSES_INIT_NAMES, 3, 1};

PyObject *moses_init(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    Bound<3> a;
    if (!host::bind_method_arguments(MOSES_INIT, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        moses_setup(self, a.or_default(1, L.empty), nb::handle(a[2]));
        return nb::none();
    });
}

PyObject *moses_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if ((PyTypeObject *)type != L.moses_type || !own_init(L.moses_type, L.moses_init) ||
        L.moses_type->tp_new != L.record_type->tp_new)
        return generic_call(type, args, nargsf, kwnames);
    Bound<3> a;
    if (!host::bind_method_arguments(MOSES_INIT, Py_None, args, (Py_ssize_t)nargsf, kwnames, a.at))
        return nullptr;
    return host::guarded([&] {
        nb::object self = checked(L.moses_type->tp_new(L.moses_type, L.empty_tuple, nullptr));
        moses_setup(self, a.or_default(1, L.empty), nb::handle(a[2]));
        return self.release().ptr();
    });
}

PyObject *moses_load_line(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"self", "line", "delim"};
    static const host::Parameters params{"MosesRecord.loadLine", names, 3, 2};
    Bound<3> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        nb::object delim = a[2] ? nb::borrow(a[2]) : nb::borrow(L.default_delim);
        fields_of(self);
        native_moses_load_line(self, a[1], delim);
        return nb::none();
    });
}

PyObject *moses_to_str(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"self", "s"};
    static const host::Parameters params{"MosesRecord.to_str", names, 2, 1};
    Bound<2> a;
    if (!host::bind_method_arguments(params, self, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        nb::object s = a[1] ? nb::borrow(a[1]) : nb::borrow(L.default_sep);
        return native_moses_to_str(self, s);
    });
}

PyMethodDef moses_methods[] = {
    {"__init__", host::fastcall(moses_init), FASTCALL,
     "__init__($self, /, line='', delim='|||')\n--\n\nReads one Moses phrase-table line (an empty line gives an empty record)."},
    {"loadLine", host::fastcall(moses_load_line), FASTCALL,
     "loadLine($self, /, line, delim='|||')\n--\n\nReads a Moses phrase-table line into this record."},
    {"to_str", host::fastcall(moses_to_str), FASTCALL,
     "to_str($self, /, s=' ||| ')\n--\n\nThe record as one Moses phrase-table line, without a line end."},
};

// ===========================================================================
// Module functions

PyObject *fn_get_align_set(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"strField"};
    static const host::Parameters params{"getAlignSet", names, 1, 1};
    Bound<1> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return get_align_set(a[0]); });
}

PyObject *fn_get_rev_align_set(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"aligns"};
    static const host::Parameters params{"getRevAlignSet", names, 1, 1};
    Bound<1> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return get_rev_align_set(a[0]); });
}

PyObject *fn_get_align_map(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"aligns", "reverse"};
    static const host::Parameters params{"getAlignMap", names, 2, 1};
    Bound<2> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return get_align_map(a[0], a[1] ? truth(a[1]) : false); });
}

PyObject *fn_get_counts(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"field"};
    static const host::Parameters params{"getCounts", names, 1, 1};
    Bound<1> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        nb::object tokens = nb::borrow(a[0]).attr("split")();
        nb::object to_number = nb::borrow(L.numbers).attr("toNumber");
        nb::list numbers;
        for_each_item(tokens, [&](nb::handle token) { numbers.append(to_number(token)); });
        return numbers;
    });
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

PyObject *fn_get_number(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"anyNum", "margin"};
    static const host::Parameters params{"getNumber", names, 2, 1};
    Bound<2> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return get_number(a[0], a.or_default(1, L.zero)); });
}

PyObject *fn_get_travatar_features(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"field"};
    static const host::Parameters params{"getTravatarFeatures", names, 1, 1};
    Bound<1> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        nb::object field = as_field_text(a[0]);
        Utf8 text(field);
        return travatar_features_dict(text.view, text.surrogates);
    });
}

PyObject *fn_get_str_travatar_features(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"dict_features"};
    static const host::Parameters params{"getStrTravatarFeatures", names, 1, 1};
    Bound<1> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        host::require_exact(a[0], &PyDict_Type, "dict_features");
        return travatar_features_text(a[0]);
    });
}

PyObject *fn_get_moses_features(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"field"};
    static const host::Parameters params{"getMosesFeatures", names, 1, 1};
    Bound<1> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        nb::object field = as_field_text(a[0]);
        Utf8 text(field);
        return moses_features_dict(text.view);
    });
}

PyObject *fn_get_str_moses_features(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"dicFeatures"};
    static const host::Parameters params{"getStrMosesFeatures", names, 1, 1};
    Bound<1> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        std::string text;
        bool surrogates = false;
        moses_scores_text(text, a[0], surrogates);
        return new_text(text, surrogates);
    });
}

PyObject *fn_is_tree(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"symbols"};
    static const host::Parameters params{"isTree", names, 1, 1};
    Bound<1> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return is_tree(a[0]); });
}

PyObject *fn_get_flatten_symbols(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"symbols", "grammar"};
    static const host::Parameters params{"getFlattenSymbols", names, 2, 1};
    Bound<2> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] {
        nb::object grammar = a[1] ? nb::borrow(a[1]) : nb::str("scfg");
        return flatten_symbols(a[0], grammar);
    });
}

PyObject *fn_sync_tags(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"src_symbols", "trgSymbols", "sync"};
    static const host::Parameters params{"syncTags", names, 3, 3};
    Bound<3> a;
    if (!host::bind_arguments(params, args, nargsf, kwnames, a.at))
        return nullptr;
    return host::entry_result([&] { return sync_tags(a[0], a[1], a[2]); });
}

PyMethodDef FUNCTIONS[] = {
    {"getAlignSet", host::fastcall(fn_get_align_set), FASTCALL,
     "getAlignSet(strField)\n--\n\nThe set of the whitespace-separated alignment points of a field."},
    {"getRevAlignSet", host::fastcall(fn_get_rev_align_set), FASTCALL,
     "getRevAlignSet(aligns)\n--\n\nThe reversed alignment points (j-i), each once, sorted as text."},
    {"getAlignMap", host::fastcall(fn_get_align_map), FASTCALL,
     "getAlignMap(aligns, reverse=False)\n--\n\nPosition to the list of its aligned positions."},
    {"getCounts", host::fastcall(fn_get_counts), FASTCALL,
     "getCounts(field)\n--\n\nThe numbers of a counts field, integers for whole values."},
    {"getNumber", host::fastcall(fn_get_number), FASTCALL,
     "getNumber(anyNum, margin=0)\n--\n\nThe number as an integer when it is whole (or within the margin), else a float."},
    {"getTravatarFeatures", host::fastcall(fn_get_travatar_features), FASTCALL,
     "getTravatarFeatures(field)\n--\n\nThe features of a Travatar features field; long names hold e raised to the value."},
    {"getStrTravatarFeatures", host::fastcall(fn_get_str_travatar_features), FASTCALL,
     "getStrTravatarFeatures(dict_features)\n--\n\nThe Travatar features field of a features dict."},
    {"getMosesFeatures", host::fastcall(fn_get_moses_features), FASTCALL,
     "getMosesFeatures(field)\n--\n\nThe four scores of a Moses scores field as fgep, fgel, egfp and egfl."},
    {"getStrMosesFeatures", host::fastcall(fn_get_str_moses_features), FASTCALL,
     "getStrMosesFeatures(dicFeatures)\n--\n\nThe Moses scores field: fgep, fgel, egfp and egfl, 0 when missing."},
    {"isTree", host::fastcall(fn_is_tree), FASTCALL,
     "isTree(symbols)\n--\n\nTrue for a tree side: more than three tokens, the second '('."},
    {"getFlattenSymbols", host::fastcall(fn_get_flatten_symbols), FASTCALL,
     "getFlattenSymbols(symbols, grammar='scfg')\n--\n\nA tree side as a string side."},
    {"syncTags", host::fastcall(fn_sync_tags), FASTCALL,
     "syncTags(src_symbols, trgSymbols, sync)\n--\n\nCopies a tree side's labels onto the other side's variables."},
};

void add_static(nb::handle cls, PyMethodDef *def) {
    nb::object function = checked(PyCFunction_NewEx(def, nullptr, nullptr));
    nb::setattr(cls, def->ml_name, checked(PyStaticMethod_New(function.ptr())));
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
    for (PyMethodDef &def : counts_methods)
        host::add_method(counts_cls, &def);
    host::remember_own_methods(counts_cls, counts_ops, K_OPS);

    L.record_type =
        host::make_plain_type(m, "Record", sizeof(host::PlainInstance<RecordFields>), true, record_slots);
    nb::handle record_cls((PyObject *)L.record_type);
    for (PyMethodDef &def : record_methods)
        host::add_method(record_cls, &def);
    for (PyMethodDef &def : record_static_methods)
        add_static(record_cls, &def);

    L.travatar_type = host::make_plain_type(m, "TravatarRecord", sizeof(host::PlainInstance<TravatarFields>), true,
                                            travatar_slots, L.record_type);
    nb::handle travatar_cls((PyObject *)L.travatar_type);
    for (PyMethodDef &def : travatar_methods)
        host::add_method(travatar_cls, &def);
    for (PyMethodDef &def : travatar_static_methods)
        add_static(travatar_cls, &def);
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
    for (PyMethodDef &def : moses_methods)
        host::add_method(moses, &def);
    L.moses_init = PyDict_GetItem(L.moses_type->tp_dict, L.init_name);
    L.moses_type->tp_vectorcall = moses_vectorcall;

    for (PyMethodDef &def : FUNCTIONS)
        host::add_function(m, &def);
}
