#include "records/module.hpp"

namespace korvo::records_module {

// ===========================================================================
// Module functions




nb::object get_counts(nb::handle field) {
    nb::object tokens = nb::borrow(field).attr("split")();
    nb::object to_number = nb::borrow(refs.numbers).attr("toNumber");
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
    int positive = PyObject_RichCompareBool(margin.ptr(), refs.zero.ptr(), Py_GT);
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

}  // namespace korvo::records_module
