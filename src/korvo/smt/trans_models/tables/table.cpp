// Making a table (its tries, then the load), pickling it, and the
// host-visible text operations, which run the table's own code.
#include "tables/module.hpp"

#include "host/args.hpp"
#include "host/objects.hpp"
#include "host/pickling.hpp"

namespace korvo::tables_module {

namespace {

// Unlike require_text, which demands an exact str, this also takes instances of str subclasses,
// and None.
void require_text_or_none(nb::handle value) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr()))
        host::raise_expected("unicode", value);
}

// The order is a contract: table_restore reads these ten items back by position and TABLE_FIELDS
// lists the same names in the same order, so a change here must be made in all three.
nb::tuple table_state(const Table &t) {
    return nb::make_tuple(t.RecordClass, t.field_dict, t.key_type, t.record_dict, t.src_record_dict, t.table_file,
                          t.table_path, t.trg_field_record_dicts, t.trg_key_enabled, t.trg_record_dict);
}

// Calls the kept Table.__init__ with the record class as third positional argument and `options`
// as keywords, so a key_type given there overrides the default.
void init_with(nb::handle self, nb::handle table_path, nb::dict options, const char *record_class) {
    nb::object cls = refs.records.attr(record_class);
    host::checked(PyObject_Call(refs.table_init.ptr(), nb::make_tuple(self, table_path, cls).ptr(), options.ptr()));
}

}  // namespace

void table_init(nb::handle self, nb::handle table_path, nb::handle record_class, bool trg_key, nb::dict options) {
    Table &t = host::init_payload<Table>(self, refs.table);
    // The default "src" is the one value sources_are_keys accepts, so another key_type makes the
    // field and pair passes go item by item.
    nb::object key_type = options.contains("key_type") ? nb::object(options["key_type"]) : nb::str("src");
    // Both checks come before the first assignment, so a wrong type raises with no member set from
    // the arguments.
    require_text_or_none(key_type);
    require_text_or_none(table_path);
    t.key_type = key_type;
    t.RecordClass = nb::borrow(record_class);
    t.table_path = nb::borrow(table_path);
    t.field_dict = new_trie_dict();
    t.record_dict = new_trie_dict();
    t.src_record_dict = new_trie_dict();
    t.trg_key_enabled = trg_key;
    // The list starts empty and the pair pass appends one trie per column position: a target side
    // "a |COL| b" leaves at least two.
    if (trg_key) {
        t.trg_record_dict = new_trie_dict();
        t.trg_field_record_dicts = nb::list();
    } else {
        t.trg_record_dict = nb::none();
        t.trg_field_record_dicts = nb::none();
    }
    // Must come last: the passes fill the tries made above and may call a subclass's methods on
    // `self`. An error here propagates, and what was already stored is not undone.
    load(self);
}

nb::object table_reduce(nb::handle self) {
    Table &t = table_of(self);
    bool had_dict = false;
    nb::tuple state = host::with_instance_dict(self, table_state(t), had_dict);
    nb::object unpickle = nb::module_::import_("korvo.smt.trans_models.tables").attr("_unpickle_Table");
    return host::reduce(self, unpickle, TABLE_CHECKSUM, state, true);
}

void table_restore(nb::handle self, nb::handle state_object) {
    if (state_object.is_none())
        host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    nb::tuple state = host::state_tuple(state_object);
    // Longer states are accepted, since the instance dictionary may follow the ten members, at
    // index 10.
    if (state.size() < 10)
        host::raise(PyExc_IndexError, "tuple index out of range");
    Table &t = host::init_payload<Table>(self, refs.table);
    require_text_or_none(state[2]);
    require_text_or_none(state[6]);
    // Converted before the assignments because a truth test can raise, which would otherwise leave
    // the members half replaced.
    bool enabled = host::truth(state[8]);
    t.RecordClass = state[0];
    t.field_dict = state[1];
    t.key_type = state[2];
    t.record_dict = state[3];
    t.src_record_dict = state[4];
    t.table_file = state[5];
    t.table_path = state[6];
    t.trg_field_record_dicts = state[7];
    t.trg_key_enabled = enabled;
    t.trg_record_dict = state[9];
    host::restore_instance_dict(self, state, 10);
}

nb::object unpickle_table(nb::handle cls, nb::handle checksum, nb::handle state) {
    host::check_checksum(checksum, TABLE_CHECKSUM, TABLE_FIELDS);
    // Checked before the instance is made, because a Table payload is created in whatever type is
    // given.
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), refs.table))
        host::raise(PyExc_TypeError, "%.200R is not a subtype of Table", cls.ptr());
    nb::object t = host::new_instance<Table>(reinterpret_cast<PyTypeObject *>(cls.ptr()));
    if (!state.is_none())
        table_restore(t, state);
    return t;
}

// The host-visible text operations run the table's own code.
nb::object format_src_key_method(nb::handle self, nb::handle src) {
    // Calls format_src_key directly, not call_format_src_key: an override that calls up to this
    // method would otherwise be dispatched to itself without end. The two methods below do
    // likewise.
    require_text(src, "src");
    return format_src_key(table_of(self), src);
}

nb::object line2tracks_method(nb::handle self, nb::handle line) {
    require_text(line, "line");
    return line2tracks(table_of(self), line);
}

nb::object tracks2line_method(nb::handle self, nb::handle tracks) {
    require_text(tracks, "tracks");
    return tracks2line(table_of(self), tracks);
}

void moses_init(nb::handle self, nb::handle table_path, nb::dict options) {
    init_with(self, table_path, options, "MosesRecord");
}

void travatar_init(nb::handle self, nb::handle table_path, nb::dict options) {
    init_with(self, table_path, options, "TravatarRecord");
}

}  // namespace korvo::tables_module
