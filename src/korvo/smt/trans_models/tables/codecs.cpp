// The table's text operations on its tries: fields into the field trie, a
// line as its track line and back, source keys, pair keys.
#include "tables/module.hpp"

#include "host/args.hpp"
#include "host/objects.hpp"

#include <stdexcept>

namespace korvo::tables_module {

nb::object logger() {
    return refs.logging.attr("getColorLogger")(LOGGER_NAME);
}

KeyIndex *key_index(nb::handle dict) {
    if (Py_TYPE(dict.ptr()) != refs.trie_dict.type() || !nb::inst_ready(dict))
        return nullptr;
    return nb::inst_ptr<KeyIndex>(dict);
}

nb::object new_trie_dict() {
    return refs.pycedar.attr("dict")(nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
}

std::string track_text(std::size_t node, std::size_t length) {
    std::string text;
    korvo::trie::append_track(text, node, length);
    return text;
}

// get_track_str: the node's track as text, blanks removed.
nb::object track_str(nb::handle node) {
    nb::str text = nb::str(node.attr("track")());
    return text.attr("replace")(" ", "");
}

// Stores `key` with the value 1.
void put(nb::handle dict, std::string_view utf8, nb::handle key) {
    if (KeyIndex *index = key_index(dict)) {
        try {
            index->store(utf8, 1);
        } catch (const std::length_error &e) {
            host::raise(PyExc_ValueError, "%s", e.what());
        }
        return;
    }
    dict.attr("update")(key, 1);
}

// The pieces of a text cut at every `separator`, each stripped as str.strip()
// strips.
std::vector<std::string_view> stripped_pieces(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    korvo::trie::cut_stripped(text, separator, pieces);
    return pieces;
}

[[noreturn]] void raise_no_split(nb::handle value) {
    host::raise(PyExc_AttributeError, "'%.50s' object has no attribute 'split'", Py_TYPE(value.ptr())->tp_name);
}

// A text the table's operations work on; None and other objects fail as
// calling .split on them would.
std::string_view text_arg(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise_no_split(text);
    return utf8_of(text);
}

// ------------------------------------------------------------ text codecs

// add_fields: each non-empty field of `line` into the field trie; a field the
// trie refuses is logged at debug level and skipped.
void add_fields(Table &t, nb::handle line) {
    std::vector<std::string_view> pieces = stripped_pieces(text_arg(line), "|||");
    std::vector<KeyIndex::Node> held(pieces.size(), KeyIndex::no_node);
    if (KeyIndex *index = key_index(t.field_dict))
        index->find_many(pieces.data(), pieces.size(), held.data());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        // A field already held is stored again with the same value: nothing
        // to do.
        if (piece.empty() || held[i] != KeyIndex::no_node)
            continue;
        try {
            nb::object text = key_index(t.field_dict) ? nb::object() : text_of(piece);
            put(t.field_dict, piece, text);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            nb::object log = logger();
            log.attr("debug")(e.value());
            log.attr("debug")(text_of(piece));
        }
    }
}

// The track text of `piece` in the field trie, or (-1,-1).
std::string field_track(Table &t, std::string_view piece) {
    if (KeyIndex *index = key_index(t.field_dict)) {
        KeyIndex::Node node = index->find(piece);
        return node == KeyIndex::no_node ? std::string(MISSING_TRACK) : track_text(node, piece.size());
    }
    nb::object key = text_of(piece);
    int held = PySequence_Contains(t.field_dict.ptr(), key.ptr());
    if (held < 0)
        throw nb::python_error();
    if (!held)
        return std::string(MISSING_TRACK);
    nb::object text = track_str(t.field_dict.attr("get_node")(key));
    return std::string(utf8_of(text));
}

nb::object line2tracks(Table &t, nb::handle line) {
    std::vector<std::string_view> pieces = stripped_pieces(text_arg(line), "|||");
    std::string out;
    if (KeyIndex *index = key_index(t.field_dict)) {
        std::vector<KeyIndex::Node> nodes(pieces.size());
        index->find_many(pieces.data(), pieces.size(), nodes.data());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i)
                out += " | ";
            if (pieces[i].empty())
                continue;
            out += nodes[i] == KeyIndex::no_node ? std::string(MISSING_TRACK) : track_text(nodes[i], pieces[i].size());
        }
        return text_of(out);
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out += " | ";
        if (!pieces[i].empty())
            out += field_track(t, pieces[i]);
    }
    return text_of(out);
}

// track2key: the key that a track text names in `dict`.
nb::object track2key(nb::handle dict, nb::handle track) {
    if (!PyUnicode_Check(track.ptr()) && !track.is_none())
        host::raise(PyExc_TypeError, "track text expected, got %.200s", Py_TYPE(track.ptr())->tp_name);
    if (track.is_none())
        host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    std::string_view text = utf8_of(track);
    // "(node,length)" in plain digits is read here; anything else goes
    // through the host's own slicing and int(), with their errors.
    std::size_t node = 0, length = 0;
    if (KeyIndex *index = key_index(dict); index && korvo::trie::read_track(text, node, length)) {
        try {
            return text_of(index->suffix(node, length));
        } catch (const std::invalid_argument &e) {
            host::raise(PyExc_ValueError, "%s", e.what());
        }
    }
    nb::object pieces = nb::handle(track)[nb::slice(1, -1)].attr("split")(",");
    nb::object node_id = host::checked(PyNumber_Long(nb::object(pieces[0]).ptr()));
    nb::object length_text = host::checked(PyNumber_Long(nb::object(pieces[1]).ptr()));
    std::size_t n = PyLong_AsSize_t(node_id.ptr());
    if (n == static_cast<std::size_t>(-1) && PyErr_Occurred())
        throw nb::python_error();
    std::size_t l = PyLong_AsSize_t(length_text.ptr());
    if (l == static_cast<std::size_t>(-1) && PyErr_Occurred())
        throw nb::python_error();
    return dict.attr("trie").attr("suffix")(n, l);
}

nb::object tracks2line(Table &t, nb::handle tracks) {
    std::vector<std::string_view> pieces = stripped_pieces(text_arg(tracks), "|");
    KeyIndex *index = key_index(t.field_dict);
    std::vector<std::size_t> nodes(pieces.size()), lengths(pieces.size());
    std::vector<bool> plain(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        plain[i] = index && korvo::trie::read_track(pieces[i], nodes[i], lengths[i]) && nodes[i] < KeyIndex::no_node;
        if (plain[i])
            index->prefetch_entry(static_cast<KeyIndex::Node>(nodes[i]));
    }
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (plain[i])
            index->prefetch_key(static_cast<KeyIndex::Node>(nodes[i]));
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out += " ||| ";
        if (pieces[i].empty())
            continue;
        if (!plain[i]) {
            out += utf8_of(track2key(t.field_dict, text_of(pieces[i])));
            continue;
        }
        try {
            out += index->suffix(nodes[i], lengths[i]);
        } catch (const std::invalid_argument &e) {
            host::raise(PyExc_ValueError, "%s", e.what());
        }
    }
    return text_of(out);
}

nb::object format_src_key(Table &t, nb::handle src) {
    auto is = [&](const char *name) { return host::equals(t.key_type, nb::str(name)); };
    if (is("src"))
        return nb::borrow(src);
    bool hiero = is("src_hiero");
    if (!hiero && !is("src_symbols"))
        return nb::none();
    nb::object symbols = t.RecordClass.attr("getSymbols")(src, nb::arg("hiero") = hiero);
    return nb::str(" ").attr("join")(symbols);
}

// ------------------------------------------------------ the operations table

nb::object text_result(nb::object result) {
    if (!result.is_none() && !PyUnicode_Check(result.ptr()))
        host::raise_expected("unicode", result);
    return result;
}

nb::object call_format_src_key(nb::handle self, nb::handle src) {
    if (nb::object method = host::override_of(self, refs.table, table_ops[FORMAT_SRC_KEY]); method.is_valid())
        return text_result(method(src));
    return format_src_key(table_of(self), src);
}

nb::object call_line2tracks(nb::handle self, nb::handle line) {
    if (nb::object method = host::override_of(self, refs.table, table_ops[LINE2TRACKS]); method.is_valid())
        return text_result(method(line));
    return line2tracks(table_of(self), line);
}

nb::object call_tracks2line(nb::handle self, nb::handle tracks) {
    if (nb::object method = host::override_of(self, refs.table, table_ops[TRACKS2LINE]); method.is_valid())
        return text_result(method(tracks));
    return tracks2line(table_of(self), tracks);
}

// The track text of a record node whose key, `line_tracks`, is known: looked
// up in the record trie's key index, or asked of the node.
std::string record_track(Table &t, nb::handle record_node, nb::handle line_tracks) {
    if (KeyIndex *index = key_index(t.record_dict); index && PyUnicode_Check(line_tracks.ptr())) {
        std::string_view k = utf8_of(line_tracks);
        KeyIndex::Node node = k.empty() ? 0 : index->find(k);
        if (node != KeyIndex::no_node)
            return track_text(node, k.size());
    }
    return std::string(utf8_of(track_str(record_node)));
}

// add_key_and_node: "key track | record track" into a pair trie.
void add_key_and_node(Table &t, nb::handle pair_dict, nb::handle key, const std::string &record) {
    std::string pair;
    if (KeyIndex *index = key_index(t.field_dict); index && PyUnicode_Check(key.ptr())) {
        std::string_view k = utf8_of(key);
        KeyIndex::Node node = k.empty() ? 0 : index->find(k);
        if (node == KeyIndex::no_node) {
            PyErr_SetObject(PyExc_KeyError, nb::make_tuple(key).ptr());
            throw nb::python_error();
        }
        pair = track_text(node, k.size());
    } else {
        pair = utf8_of(track_str(t.field_dict.attr("get_node")(key)));
    }
    pair += " | ";
    pair += record;
    put(pair_dict, pair, text_of(pair));
}

// The source or target side of a line: the text before the first "|||", or
// between the first and the second, stripped.
nb::object side(nb::handle line, std::size_t index) {
    std::vector<std::string_view> pieces = stripped_pieces(text_arg(line), "|||");
    if (index >= pieces.size())
        host::raise(PyExc_IndexError, "list index out of range");
    return text_of(pieces[index]);
}


bool overridden(nb::handle self, TableOp op) {
    return host::override_of(self, refs.table, table_ops[op]).is_valid();
}

}  // namespace korvo::tables_module
