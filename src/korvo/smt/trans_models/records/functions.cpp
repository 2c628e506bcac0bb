/*
 * Gives Python the module-level functions that convert counts, numbers and the Travatar and Moses
 * feature fields, and lists them in one table together with alignment and symbol functions defined
 * elsewhere. The field readers take a UTF-8 view of the text and pass it to the codecs, and the
 * writers turn a features object back into text. Only the number conversion has real logic of its
 * own, deciding between an integer and a float. Errors leave as Python exceptions.
 */
#include "records/module.hpp"

namespace korvo::records_module {

// ===========================================================================
// Module functions




nb::object get_counts(nb::handle field) {
    // Splitting without a separator drops runs of whitespace, so an empty or blank field gives an
    // empty list.
    nb::object tokens = nb::borrow(field).attr("split")();
    nb::object to_number = nb::borrow(refs.numbers).attr("toNumber");
    nb::list numbers;
    for_each_item(tokens, [&](nb::handle token) { numbers.append(to_number(token)); });
    return numbers;
}

nb::object get_number(nb::handle any, nb::handle margin) {
    // Accepts whatever Python's float() does, numeric strings included, and the result is a float
    // object that can be returned as it is.
    nb::object number = checked(PyNumber_Float(any.ptr()));
    double value = PyFloat_AS_DOUBLE(number.ptr());
    rec::Number rounded;
    // This runs before the margin is looked at, so NaN raises ValueError and the other number
    // errors raise OverflowError whatever the margin.
    try {
        rounded = rec::to_number(value);
    } catch (const rec::NumberError &error) {
        host::raise(error.kind == rec::NumberError::nan ? PyExc_ValueError : PyExc_OverflowError, "%s",
                    error.message());
    }
    // Under the default rounding mode nearbyint sends ties to the even neighbour: 2.5 gives 2 and
    // 3.5 gives 4.
    double whole = rec::to_number(std::nearbyint(value)).value;
    // The margin is compared as a Python object, so it need not be a float. A negative margin
    // takes the same branch as zero, and -1 means the comparison itself raised.
    int positive = PyObject_RichCompareBool(margin.ptr(), refs.zero.ptr(), Py_GT);
    if (positive < 0)
        throw nb::python_error();
    bool integral;
    if (positive) {
        nb::object distance = nb::float_(std::fabs(whole - value));
        // The distance must be strictly below the margin. With margin 0.1, 2.95 is 0.05 away from
        // 3 and becomes 3; with margin 0.5, 2.5 is exactly 0.5 away and stays a float.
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
    // The view points into memory owned by text or by utf8, so both must live until the dict is
    // built. The surrogates flag lets the names decode the way they were encoded.
    Utf8 utf8(text);
    return travatar_features_dict(utf8.view, utf8.surrogates);
}

nb::object get_str_travatar_features(nb::handle features) {
    // Dict subclasses do not pass this exact type check.
    host::require_exact(features, &PyDict_Type, "dict_features");
    return travatar_features_text(features);
}

nb::object get_moses_features(nb::handle field) {
    nb::object text = as_field_text(field);
    Utf8 utf8(text);
    // No surrogates flag is needed, as the keys are the four fixed score names and not text from
    // the field.
    return moses_features_dict(utf8.view);
}

nb::object get_str_moses_features(nb::handle features) {
    std::string text;
    bool surrogates = false;
    // The writer appends to text and sets surrogates when needed, so new_text must come after it
    // to decode with the right flag.
    moses_scores_text(text, features, surrogates);
    return new_text(text, surrogates);
}

// Defaults are written as Python source text, which is why 'scfg' carries its own quotes.
constexpr std::tuple RECORD_FUNCTIONS{
    host::def<get_align_set>(host::documented("getAlignSet", {"strField"},
                                              "The set of the whitespace-separated alignment points of a field.")),
    host::def<get_rev_align_set>(host::documented("getRevAlignSet", {"aligns"},
                                                  "The reversed alignment points (j-i), each once, sorted as text.")),
    host::def<get_align_map>(host::documented("getAlignMap", {"aligns", {"reverse", "False"}},
                                              "Position to the list of its aligned positions.")),
    host::def<get_counts>(
        host::documented("getCounts", {"field"}, "The numbers of a counts field, integers for whole values.")),
    host::def<get_number>(
        host::documented("getNumber", {"anyNum", {"margin", "0"}},
                         "The number as an integer when it is whole (or within the margin), else a float.")),
    host::def<get_travatar_features>(
        host::documented("getTravatarFeatures", {"field"},
                         "The features of a Travatar features field; long names hold e raised to the value.")),
    host::def<get_str_travatar_features>(host::documented("getStrTravatarFeatures", {"dict_features"},
                                                          "The Travatar features field of a features dict.")),
    host::def<get_moses_features>(host::documented(
        "getMosesFeatures", {"field"}, "The four scores of a Moses scores field as fgep, fgel, egfp and egfl.")),
    host::def<get_str_moses_features>(host::documented(
        "getStrMosesFeatures", {"dicFeatures"}, "The Moses scores field: fgep, fgel, egfp and egfl, 0 when missing.")),
    host::def<is_tree>(
        host::documented("isTree", {"symbols"}, "True for a tree side: more than three tokens, the second '('.")),
    host::def<flatten_symbols>(
        host::documented("getFlattenSymbols", {"symbols", {"grammar", "'scfg'"}}, "A tree side as a string side.")),
    host::def<sync_tags>(host::documented("syncTags", {"src_symbols", "trgSymbols", "sync"},
                                          "Copies a tree side's labels onto the other side's variables.")),
};

void register_functions(nb::module_ &m) {
    host::add_functions<RECORD_FUNCTIONS>(m);
}

}  // namespace korvo::records_module
