/*
 * Holds the three counts of a CoOccurrence as 32-bit floats inside the Python object and binds its
 * arithmetic, text form and attributes to the interpreter. Values coming in go through
 * narrow_value, and values going out are widened back to double. Calls made from native code first
 * ask override_of whether a subclass replaced the method, and use the native body when it did not.
 * The methods exposed to Python run the native bodies directly. Errors in the ratios and in
 * setCounts are reported as unraisable instead of reaching the caller, while the other entry
 * points raise.
 */
#include "records/module.hpp"

namespace korvo::records_module {

// The reference points into the instance itself, so it is valid only while the object behind self
// is alive.
Counts &counts_of(nb::handle self) { return host::plain_payload<Counts>(self, refs.counts_type.type()); }

// The result is of the base CoOccurrence type, even when the caller started from a subclass
// instance.
nb::object new_counts(float src, float trg, float cooc) {
    nb::object counts = host::new_plain<Counts>(refs.counts_type.type());
    rec::Counts &c = host::plain_payload<Counts>(counts, refs.counts_type.type()).c;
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
    // With src = 4, trg = 8 and cooc = 2 the ratios are 0.5 by source and 0.25 by target. Negative
    // zero also compares equal here and takes the error path.
    if (divisor == 0.0f) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        host::report_unraisable(operation);
        return 0.0f;
    }
    return c.cooc / divisor;
}

const char *const EGFP_OPERATION = "korvo.smt.trans_models.records.CoOccurrence.calcEGFP";
const char *const FGEP_OPERATION = "korvo.smt.trans_models.records.CoOccurrence.calcFGEP";

// Ratio behind the egfp and fgep attributes. A subclass override of calcEGFP or calcFGEP wins over
// the native division.
float counts_ratio(nb::handle self, bool by_source) {
    const char *operation = by_source ? EGFP_OPERATION : FGEP_OPERATION;
    nb::object replaced;
    try {
        replaced = override_of(self, refs.counts_type.type(), counts_ops[by_source ? K_EGFP : K_FGEP]);
        if (replaced.is_valid())
            return narrow_value(replaced());
    } catch (nb::python_error &error) {
        // An exception from the override, or from converting its result, ends here: the attribute
        // then reads 0.0 instead of raising.
        host::report_unraisable(error, operation);
        return 0.0f;
    }
    return native_ratio(self, by_source, operation);
}

void native_set_counts(nb::handle self, nb::handle src, nb::handle trg, nb::handle cooc) {
    host::run_reporting("korvo.smt.trans_models.records.CoOccurrence.setCounts", [&] {
        nb::handle values[3] = {src, trg, cooc};
        for (int i = 0; i < 3; ++i) {
            // None, zero and other false values leave the count as it was, so this method cannot
            // reset a count to 0. On counts (1, 5, 1), setCounts(3, 0, 2) gives (3, 5, 2).
            if (!values[i].is_valid() || !truth(values[i]))
                continue;
            // Each value is stored as soon as it converts, so when trg fails, the new src stays
            // and cooc is not reached.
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
    // An instance of exactly the base type has no subclass override to honour, so the lookup and
    // the making of host numbers are skipped.
    if (Py_TYPE(counts.ptr()) == refs.counts_type.type()) {
        counts_of(counts).c.set(src, trg, cooc);
        return;
    }
    // An object of an unrelated type has no native counts to reach, so its own setCounts is called
    // by keyword, as Python code would do it.
    if (!PyObject_TypeCheck(counts.ptr(), refs.counts_type.type())) {
        counts.attr("setCounts")(nb::arg("src") = host_number(src), nb::arg("trg") = host_number(trg),
                                 nb::arg("cooc") = host_number(cooc));
        return;
    }
    // A subclass may replace setCounts. Only one that does not falls through to the native set
    // below.
    if (nb::object replaced = override_of(counts, refs.counts_type.type(), counts_ops[K_SET_COUNTS])) {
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
    // This goes straight to the stored counts without looking for overrides. The caller gets a
    // reference into the object, not a copy, so it must keep the object alive while using it.
    rec::Counts &c = counts_of(counts).c;
    c.round6();
    return c;
}

nb::object counts_reversed(nb::handle counts) {
    if (counts.is_none())
        host::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'getReversed'");
    if (nb::object replaced = override_of(counts, refs.counts_type.type(), counts_ops[K_REVERSED])) {
        nb::object result = replaced();
        // An override may return None or any CoOccurrence, subclasses included. Other results are
        // refused here, before a caller could treat them as counts.
        if (!result.is_none() && !PyObject_TypeCheck(result.ptr(), refs.counts_type.type()))
            host::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(result.ptr())->tp_name,
                        refs.counts_type.type()->tp_name);
        return result;
    }
    const rec::Counts &c = counts_of(counts).c;
    // Counts (4, 8, 2) become (8, 4, 2): the joint count is the same in both directions.
    return new_counts(c.trg, c.src, c.cooc);
}

// Python code can set these class attributes to anything, so the type is checked before the text
// is joined. None is written as the word None.
nb::object class_attribute_text(nb::handle cls, const char *name) {
    nb::object value = nb::getattr(cls, name);
    if (!value.is_none() && !PyUnicode_Check(value.ptr()))
        host::raise(PyExc_TypeError, "Expected unicode, got %.200s", Py_TYPE(value.ptr())->tp_name);
    return value.is_none() ? nb::str("None") : value;
}

nb::object native_counts_to_str(nb::handle self, double margin) {
    // The runtime type is used, so a subclass shows its own name and module.
    nb::handle cls = (PyObject *)Py_TYPE(self.ptr());
    nb::object name = class_attribute_text(cls, "__name__");
    nb::object module = class_attribute_text(cls, "__module__");
    const rec::Counts &c = counts_of(self).c;
    nb::object to_number = nb::borrow(refs.numbers).attr("toNumber");
    nb::object margin_value = nb::float_(margin);
    // The float is widened before toNumber sees it, so a stored 0.1 arrives as
    // 0.10000000149011612.
    auto part = [&](float value) { return nb::str(to_number(nb::float_((double)value), margin_value)); };
    nb::object src = part(c.src), trg = part(c.trg), cooc = part(c.cooc);
    return module + nb::str(".") + name + nb::str("(src = ") + src + nb::str(", trg = ") + trg +
           nb::str(", cooc = ") + cooc + nb::str(")");
}

PyObject *counts_str_slot(PyObject *self) noexcept {
    return host::entry_result([&] {
        // str() follows a subclass's to_str, called with a margin of 0.0. The interpreter itself
        // rejects a result that is not a string.
        if (nb::object replaced = override_of(self, refs.counts_type.type(), counts_ops[K_TO_STR]))
            return replaced(nb::float_(0.0));
        return native_counts_to_str(self, 0.0);
    });
}

constexpr auto COUNTS_INIT = host::signature("CoOccurrence", {{"src", "0"}, {"trg", "0"}, {"cooc", "0"}}, nullptr);

int counts_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    host::Call<COUNTS_INIT> a;
    if (!a.bind(nullptr, args, kwargs))
        return -1;
    return setter_status([&] {
        float parsed[3];
        // All three arguments are converted before the first is stored, so a bad argument leaves
        // the instance unchanged. Unlike setCounts, zeros are stored here.
        for (int i = 0; i < 3; ++i)
            parsed[i] = narrow_value(a[i]);
        rec::Counts &c = counts_of(self).c;
        c.src = parsed[0];
        c.trg = parsed[1];
        c.cooc = parsed[2];
    });
}

// The member pointer is a template argument, which gives each count its own getter with the plain
// signature the getset table needs.
template <float rec::Counts::*Field>
PyObject *counts_get(PyObject *self, void *) noexcept {
    return host::guarded([&] { return PyFloat_FromDouble((double)(counts_of(self).c.*Field)); });
}

template <float rec::Counts::*Field>
int counts_set_field(PyObject *self, PyObject *value, void *) noexcept {
    // The interpreter passes a null value for a del statement. A count cannot be removed, so this
    // must be caught before the conversion.
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    return setter_status([&] {
        // Converting first keeps the old count when the value is not a number.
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

// The null setters make egfp and fgep read-only. The last, all-null entry ends the table for the
// interpreter.
PyGetSetDef counts_getset[] = {
    {"src", counts_get<&rec::Counts::src>, counts_set_field<&rec::Counts::src>, nullptr, nullptr},
    {"trg", counts_get<&rec::Counts::trg>, counts_set_field<&rec::Counts::trg>, nullptr, nullptr},
    {"cooc", counts_get<&rec::Counts::cooc>, counts_set_field<&rec::Counts::cooc>, nullptr, nullptr},
    {"egfp", counts_egfp, nullptr, "cooc / src, through calcEGFP", nullptr},
    {"fgep", counts_fgep, nullptr, "cooc / trg, through calcFGEP", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No traverse slot is given, as the instance data is three floats and holds no Python references.
// The "--" line in the doc text lets the interpreter split off the signature.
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

// Calls the native ratio and not counts_ratio: an override that calls the inherited method would
// otherwise be found again and recurse without end.
double counts_calc_egfp(nb::handle self) { return (double)native_ratio(self, true, EGFP_OPERATION); }
double counts_calc_fgep(nb::handle self) { return (double)native_ratio(self, false, FGEP_OPERATION); }


nb::object counts_get_reversed(nb::handle self) {
    const rec::Counts &c = counts_of(self).c;
    return new_counts(c.trg, c.src, c.cooc);
}

void counts_set_counts(nb::handle self, nb::handle src, nb::handle trg, nb::handle cooc) {
    // The result is dropped. The call reaches the payload outside run_reporting, and also when no
    // count is true, a case in which native_set_counts never touches self.
    counts_of(self);
    native_set_counts(self, src, trg, cooc);
}

nb::object counts_to_str(nb::handle self, nb::handle margin) {
    // The margin is narrowed to 32 bits like the counts, so 0.1 is compared as
    // 0.10000000149011612.
    return native_counts_to_str(self, (double)rec::narrow(to_double(margin)));
}

void refuse_pickling(nb::handle, nb::handle, nb::handle) { host::raise(PyExc_TypeError, "%s", NO_REDUCE); }

// The None defaults of setCounts are false values, so an omitted count keeps its value.
constexpr std::tuple COUNTS_METHODS{
    host::def<counts_calc_egfp>(host::documented("CoOccurrence.calcEGFP", {"self"}, "cooc / src as a 32-bit float.")),
    host::def<counts_calc_fgep>(host::documented("CoOccurrence.calcFGEP", {"self"}, "cooc / trg as a 32-bit float.")),
    host::def<counts_get_reversed>(
        host::documented("CoOccurrence.getReversed", {"self"}, "A new CoOccurrence with src and trg exchanged.")),
    host::def<counts_set_counts>(host::documented("CoOccurrence.setCounts",
                                                  {"self", {"src", "None"}, {"trg", "None"}, {"cooc", "None"}},
                                                  "Sets each count given with a true value.")),
    host::def<counts_to_str>(host::documented("CoOccurrence.to_str", {"self", {"margin", "0"}},
                                              "The text form, whole counts (within the margin) as integers.")),
};

constexpr std::tuple REFUSED_PICKLING{
    // Pickling is refused whatever the arguments.
    host::def<refuse_pickling>(host::documented("__reduce__", {"self", "*args", "**kwargs"}, nullptr)),
    host::def<refuse_pickling>(host::documented("__setstate__", {"self", "*args", "**kwargs"}, nullptr)),
};

// Kept apart from the CoOccurrence methods so that the registration of other classes can add the
// same refusals.
void register_refused_pickling(nb::module_ &m, nb::handle cls) {
    host::add_methods<REFUSED_PICKLING>(m, cls);
}

void register_counts_methods(nb::module_ &m, nb::handle cls) {
    host::add_methods<COUNTS_METHODS>(m, cls);
    register_refused_pickling(m, cls);
    // The initialiser is a type slot and not in the method table, so its signature is prepared
    // separately for counts_init to bind with.
    host::Call<COUNTS_INIT>::prepare(m);
}

}  // namespace korvo::records_module
