// korvo.data_structs.trie: dense integer IDs for text keys (IDMap), the map
// back from IDs to keys (TwoWayIDMap) and a text-keyed dictionary of any
// values (Dict), on the package's trie dictionaries (korvo._pycedar, bound
// here as `pycedar`). The classes live in the folder trie/ (maps.hpp says
// which file holds what); this file registers the module.
#include <nanobind/nanobind.h>

#include "host/module.hpp"
#include "trie/maps.hpp"

namespace nb = nanobind;
using namespace korvo::trie_module;

namespace {

// The module's imports, kept as its attributes under these names.
void import_modules(nb::module_ &m) {
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("buildshim") = nb::module_::import_("korvo.backends.buildshim");
    nb::module_ compat = nb::module_::import_("korvo.common.compat");
    m.attr("compat") = compat;
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    nb::module_ pycedar = nb::module_::import_("korvo._pycedar");
    m.attr("pycedar") = pycedar;

    refs.module = m;
    refs.trie_dict = pycedar.attr("dict");
    refs.compat = compat;
    refs.to_bytes = compat.attr("to_bytes");
    refs.to_str = compat.attr("to_str");
    refs.to_bytes_name.intern("to_bytes");
    refs.to_str_name.intern("to_str");
}

}  // namespace

KORVO_MODULE(trie, m) {
    m.doc() = "Dictionaries and ID Maps implemented by Double-Array Trie";
    import_modules(m);
    register_walk_type(m);

    auto idmap = nb::class_<IDMap>(m, "IDMap", "auto mapping class from string to unique int",
                                   nb::type_slots(idmap_slots));
    refs.idmap = idmap;
    register_idmap_methods(m, idmap);
    register_idmap_pickling(m, idmap);
    host::remember_own_methods(idmap, idmap_ops, MAP_OPS);

    auto two_way = nb::class_<TwoWayIDMap, IDMap>(
        m, "TwoWayIDMap", "auto mapping class from string to unique int and vice versa",
        nb::type_slots(two_way_slots));
    refs.two_way = two_way;
    register_two_way_methods(m, two_way);
    register_two_way_pickling(m, two_way);
    host::remember_own_methods(two_way, two_way_ops, TW_OPS);
    declare_two_way_generators(two_way, m.attr("buildshim"));

    auto dict = nb::class_<Dict>(m, "Dict", "mapping class from string to any object", nb::type_slots(dict_slots));
    refs.dict = dict;
    register_dict_methods(m, dict);
    register_dict_pickling(m, dict);
    host::remember_own_methods(dict, dict_ops, DICT_OPS);

    register_unpickle_functions(m);
}
