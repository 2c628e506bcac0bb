#include "records/module.hpp"

#include "text/float_repr.hpp"

#include <algorithm>
#include <cstring>

namespace korvo::records_module {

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
    nb::object logger = nb::borrow(refs.logging).attr("getColorLogger")(MODULE_NAME);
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
        nb::object logged = nb::borrow(refs.math).attr("log")(value);
        return nb::str(checked(PyNumber_Float(nb::module_::import_("builtins").attr("round")(logged, 6).ptr())));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception))
            throw;
    }
    warn = true;
    int zero = PyObject_RichCompareBool(value.ptr(), refs.zero.ptr(), Py_EQ);
    if (zero < 0)
        PyErr_Clear();
    if (zero == 1) {
        std::string text;
        korvo::text::append_float_repr(text, rec::zero_logarithm());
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
        long long integer = 0;
        int overflow = 0;
        if (PyFloat_CheckExact(value.ptr())) {
            f.value.kind = rec::FeatureValue::floating;
            f.value.number = PyFloat_AS_DOUBLE(value.ptr());
        } else if (PyLong_CheckExact(value.ptr()) &&
                   (integer = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow), !overflow)) {
            if (integer == -1 && PyErr_Occurred())
                throw nb::python_error();
            f.value.kind = rec::FeatureValue::integer;
            f.value.integer_value = integer;
        } else {
            // Not a number the codec writes itself (or an int beyond 64 bits).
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
        korvo::text::append_float_repr(out, PyFloat_AS_DOUBLE(value.ptr()));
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
        nb::handle key = refs.moses_keys[i].ptr();
        nb::object value;
        if (PyDict_CheckExact(features.ptr())) {
            PyObject *found = PyDict_GetItemWithError(features.ptr(), key.ptr());
            if (!found && PyErr_Occurred())
                throw nb::python_error();
            value = found ? nb::borrow(found) : nb::borrow(refs.zero);
        } else {
            value = features.attr("get")(key, nb::borrow(refs.zero));
        }
        append_host_value(out, value, keep, surrogates);
    }
}



namespace {

// The names of the last features dict made, and a dict of those names (in
// that order, each to None) to copy. The lines of a table mostly carry the
// same names in the same order, and copying a dict whose table is laid out
// costs less than building one key by key; the values are then put in.
struct FeatureShape {
    static constexpr size_t MOST = 16;
    std::vector<std::string> names;
    std::vector<nb::object> keys;
    bool surrogates = false;
    nb::object dict;

    bool fits(const std::vector<rec::Feature> &features, bool with_surrogates) const {
        if (!dict.is_valid() || features.size() != names.size() || with_surrogates != surrogates)
            return false;
        for (size_t i = 0; i < names.size(); ++i)
            if (features[i].name != names[i])
                return false;
        return true;
    }
    void take(const std::vector<rec::Feature> &features, bool with_surrogates, std::vector<nb::object> &&made) {
        nb::object shape = checked(PyDict_New());
        for (const nb::object &key : made)
            if (PyDict_SetItem(shape.ptr(), key.ptr(), Py_None) < 0)
                throw nb::python_error();
        // Names repeated in a line would leave fewer keys than names.
        if (PyDict_GET_SIZE(shape.ptr()) != (Py_ssize_t)made.size())
            return;
        names.clear();
        for (const rec::Feature &f : features)
            names.emplace_back(f.name);
        keys = std::move(made);
        surrogates = with_surrogates;
        dict = std::move(shape);
    }
};

}  // namespace

// The four scores of a Moses line under their names: the names are the
// reader's own constants, so the dict to copy is made once.
nb::object moses_scores_dict(const std::vector<rec::Feature> &features) {
    static PyObject *shape = [] {
        nb::object dict = checked(PyDict_New());
        for (const host::ModuleRef &key : refs.moses_keys)
            if (PyDict_SetItem(dict.ptr(), key.ptr(), Py_None) < 0)
                throw nb::python_error();
        return dict.release().ptr();  // lives as long as the process
    }();
    nb::object dict = checked(PyDict_Copy(shape));
    for (size_t i = 0; i < 4; ++i)
        if (PyDict_SetItem(dict.ptr(), refs.moses_keys[i].ptr(), host_number(features[i].value()).ptr()) < 0)
            throw nb::python_error();
    return dict;
}

nb::object pending_features_dict(const PendingLine &pending) {
    static FeatureShape &last = *new FeatureShape;  // lives as long as the process
    const std::vector<rec::Feature> &features = pending.feature_list;
    if (features.size() == 4 && features[0].name.data() == MOSES_SCORE_NAMES[0].data())
        return moses_scores_dict(features);
    if (last.fits(features, pending.surrogates)) {
        nb::object dict = checked(PyDict_Copy(last.dict.ptr()));
        for (size_t i = 0; i < features.size(); ++i)
            if (PyDict_SetItem(dict.ptr(), last.keys[i].ptr(), host_number(features[i].value()).ptr()) < 0)
                throw nb::python_error();
        return dict;
    }
    nb::object dict = checked(PyDict_New());
    std::vector<nb::object> keys;
    keys.reserve(features.size());
    for (const rec::Feature &f : features) {
        keys.push_back(feature_name(f.name, pending.surrogates));
        if (PyDict_SetItem(dict.ptr(), keys.back().ptr(), host_number(f.value()).ptr()) < 0)
            throw nb::python_error();
    }
    if (!features.empty() && features.size() <= FeatureShape::MOST)
        last.take(features, pending.surrogates, std::move(keys));
    return dict;
}

nb::object pending_aligns_set(const PendingLine &pending) {
    nb::object aligns = checked(PySet_New(nullptr));
    for (std::string_view point : pending.points)
        if (PySet_Add(aligns.ptr(), point_text(point, pending.surrogates).ptr()) < 0)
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
        if (PyDict_SetItem(dict.ptr(), refs.moses_keys[i].ptr(), host_number(scores[i]).ptr()) < 0)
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
    return checked(PyUnicode_Join(refs.blank.ptr(), sorted.ptr()));
}

namespace {

// The widest character a text's width allows; a text is as narrow as its
// characters allow, so texts put side by side need the widest of these.
Py_UCS4 width_of(PyObject *text) {
    if (PyUnicode_IS_ASCII(text))
        return 0x7f;
    int kind = PyUnicode_KIND(text);
    return kind == PyUnicode_1BYTE_KIND ? 0xff : kind == PyUnicode_2BYTE_KIND ? 0xffff : 0x10ffff;
}

template <class Char>
void widen_ascii(Char *out, std::string_view ascii) {
    for (char c : ascii)
        *out++ = static_cast<Char>(static_cast<unsigned char>(c));
}

}  // namespace

// A written line: `s` between the two sides and `tail`, the UTF-8 text of
// the other fields (with their separators), in one text made at its final
// width with each part copied in once. Sides that are not exactly texts are
// joined by the host, which also gives its errors for a side that is no text.
nb::object finish_line(nb::handle s, nb::handle src, nb::handle trg, const std::string &tail, bool surrogates) {
    if (!PyUnicode_CheckExact(src.ptr()) || !PyUnicode_CheckExact(trg.ptr()) || !PyUnicode_CheckExact(s.ptr())) {
        nb::object items = nb::make_tuple(src, trg, new_text(tail, surrogates));
        return checked(PyUnicode_Join(s.ptr(), items.ptr()));
    }
    nb::object rest;  // the tail as a text, when it is not plain ASCII
    if (surrogates || ascii_prefix(tail) != tail.size())
        rest = new_text(tail, surrogates);
    PyObject *parts[] = {src.ptr(), s.ptr(), trg.ptr(), s.ptr(), rest.is_valid() ? rest.ptr() : nullptr};
    Py_ssize_t length = rest.is_valid() ? 0 : (Py_ssize_t)tail.size();
    Py_UCS4 widest = 0x7f;
    for (PyObject *part : parts)
        if (part) {
            length += PyUnicode_GET_LENGTH(part);
            widest = std::max(widest, width_of(part));
        }
    nb::object line = checked(PyUnicode_New(length, widest));
    int kind = PyUnicode_KIND(line.ptr());
    Py_ssize_t at = 0;
    for (PyObject *part : parts) {
        if (!part)
            continue;
        Py_ssize_t n = PyUnicode_GET_LENGTH(part);
        if (PyUnicode_KIND(part) == kind)
            std::memcpy((char *)PyUnicode_DATA(line.ptr()) + at * kind, PyUnicode_DATA(part), (size_t)(n * kind));
        else if (PyUnicode_CopyCharacters(line.ptr(), at, part, 0, n) < 0)
            throw nb::python_error();
        at += n;
    }
    if (!rest.is_valid()) {
        if (kind == PyUnicode_1BYTE_KIND)
            std::memcpy(PyUnicode_1BYTE_DATA(line.ptr()) + at, tail.data(), tail.size());
        else if (kind == PyUnicode_2BYTE_KIND)
            widen_ascii(PyUnicode_2BYTE_DATA(line.ptr()) + at, tail);
        else
            widen_ascii(PyUnicode_4BYTE_DATA(line.ptr()) + at, tail);
    }
    return line;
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

// A record as one line: the two sides, then the features ('f'), counts ('c')
// and alignment points ('a') in the order `order` gives, with `s` between
// the fields.
nb::object write_line(nb::handle self, nb::handle s, const char *order, FieldWriter features, CountsWriter counts) {
    check_separator(s);
    Utf8 sep(s);
    bool surrogates = sep.surrogates;
    std::string tail;
    tail.reserve(192);  // most lines in one allocation
    for (const char *part = order; *part; ++part) {
        if (part != order)
            tail.append(sep.view);
        if (*part == 'f')
            features(tail, fields_of(self), surrogates);
        else if (*part == 'a')
            append_aligns_field(tail, fields_of(self), surrogates);
        else
            counts(tail, record_counts_rounded(fields_of(self)));
    }
    RecordFields &f = fields_of(self);
    if (f.pending.src && f.pending.trg && PyUnicode_CheckExact(s.ptr())) {
        std::string line;
        line.reserve(f.pending.src_side.size() + f.pending.trg_side.size() + 2 * sep.view.size() + tail.size());
        line.append(f.pending.src_side).append(sep.view).append(f.pending.trg_side).append(sep.view).append(tail);
        return new_text(line, surrogates || f.pending.surrogates);
    }
    return finish_line(s, read_field(f, &RecordFields::src), read_field(f, &RecordFields::trg), tail, surrogates);
}

}  // namespace korvo::records_module
