// The table's searches: find by field prefix, __find_key in a pair trie,
// find_src and find_trg through it, and iteration over every record. A
// search is a small native generator that walks the trie when first asked.
#include "tables/module.hpp"

#include "host/args.hpp"
#include "host/entry.hpp"
#include "host/objects.hpp"

namespace korvo::tables_module {

namespace {

// A pending find or __find_key: the table, the trie searched, the key or
// prefix and force; the trie's walk once the search has started.
struct Lookup {
    bool done = false;
    bool by_key = false;  // __find_key: pair keys; find: track lines
    bool started = false;
    bool force = true;
    nb::object table, dict, key, keys;

    int traverse(visitproc visit, void *arg) const { return visit_held(visit, arg, table, dict, key, keys); }
    void clear() { drop_held(table, dict, key, keys); }
};

PyObject *lookup_item(Lookup &l) {
    if (!l.table.is_valid()) {
        l.done = true;
        return nullptr;
    }
    if (!l.started) {
        l.started = true;
        nb::object tracks = call_line2tracks(l.table, l.key);
        // A key the field trie does not hold finds nothing; nor does a key
        // of several fields, whose track line could otherwise match a record
        // track in the pair keys.
        std::string_view key_track = utf8_of(tracks);
        if (l.by_key && (key_track.find(MISSING_TRACK) != key_track.npos || key_track.find('|') != key_track.npos)) {
            l.done = true;
            return nullptr;
        }
        nb::object dict = l.by_key ? l.dict : table_of(l.table).record_dict;
        l.keys = nb::iter(dict.attr("find_keys")(tracks, nb::arg("force") = l.force));
    }
    PyObject *next = PyIter_Next(l.keys.ptr());
    if (!next) {
        l.done = true;
        return nullptr;
    }
    nb::object found = nb::steal(next);
    nb::object line_tracks = found;
    if (l.by_key) {
        nb::object record_track = found.attr("split")("|", 1)[1].attr("strip")();
        line_tracks = track2key(table_of(l.table).record_dict, record_track);
    }
    nb::object line = call_tracks2line(l.table, line_tracks);
    return table_of(l.table).RecordClass(line).release().ptr();
}

nb::object new_lookup(nb::handle self, bool by_key, nb::handle dict, nb::handle key, nb::handle force) {
    nb::object lookup = host::new_instance<Lookup>(refs.lookup);
    Lookup &l = *nb::inst_ptr<Lookup>(lookup);
    l.by_key = by_key;
    l.force = host::truth(force);
    l.table = nb::borrow(self);
    l.dict = nb::borrow(dict);
    l.key = nb::borrow(key);
    return lookup;
}


}  // namespace

void require_text(nb::handle value, const char *name) {
    host::require_exact(value, &PyUnicode_Type, name);
}

nb::object find(nb::handle self, nb::handle prefix, nb::handle force) {
    table_of(self);
    require_text(prefix, "prefix");
    return new_lookup(self, false, nb::none(), prefix, force);
}

nb::object find_key(nb::handle self, nb::handle key_record_dict, nb::handle key, nb::handle force) {
    table_of(self);
    require_text(key, "key");
    return new_lookup(self, true, key_record_dict, key, force);
}

nb::object find_src(nb::handle self, nb::handle src, nb::handle force) {
    Table &t = table_of(self);
    require_text(src, "src");
    nb::object key = call_format_src_key(self, src);
    return self.attr("__find_key")(t.src_record_dict, key, nb::arg("force") = force);
}

nb::object find_trg(nb::handle self, nb::handle trg, nb::handle target_index, nb::handle force) {
    Table &t = table_of(self);
    require_text(trg, "trg");
    nb::object trie = PyLong_Check(target_index.ptr()) ? nb::object(t.trg_field_record_dicts[target_index])
                                                       : t.trg_record_dict;
    return self.attr("__find_key")(trie, trg, nb::arg("force") = force);
}

PyObject *table_iter(PyObject *self) noexcept {
    return host::guarded([&]() -> PyObject * {
        nb::object lookup = nb::handle(self).attr("find")(nb::str(""));
        return host::checked(PyObject_GetIter(lookup.ptr())).release().ptr();
    });
}

Py_ssize_t table_length(PyObject *self) noexcept {
    try {
        return static_cast<Py_ssize_t>(nb::len(table_of(self).record_dict));
    } catch (nb::python_error &e) {
        e.restore();
    }
    return -1;
}

PyType_Slot table_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(host::construct_new<Table>)},
    {Py_tp_traverse, reinterpret_cast<void *>(host::traverse_slot<Table>)},
    {Py_tp_clear, reinterpret_cast<void *>(host::clear_slot<Table>)},
    {Py_tp_iter, reinterpret_cast<void *>(table_iter)},
    {Py_mp_length, reinterpret_cast<void *>(table_length)},
    {0, nullptr},
};

void register_lookup(nb::module_ &m) { refs.lookup = host::hidden_generator_type<Lookup, lookup_item>(m, "_lookup"); }

}  // namespace korvo::tables_module
