// korvo.smt.trans_models.tables: a whole rule table indexed in trie
// dictionaries (korvo._pycedar, bound as `pycedar`), answering lookups by
// field prefix, source key and target side or column with fresh records.
//
// Every distinct field text is stored once, in the field trie; a line is
// stored as its track line (the tracks of its fields joined by " | ") in the
// record trie; pair tries map "key track | record track" for source keys,
// target sides and target columns. The text operations work on the UTF-8 of
// the host texts straight on the key index inside the dictionaries; a
// dictionary of another kind (a restored state may hold one) is used through
// its host methods.
//
// format_src_key, line2tracks, tracks2line, find_src and find_trg are called
// through `call_*` below, which run a host subclass's method of the same name
// when the table's class defines one.
#include <nanobind/nanobind.h>

#include "classes/trie/text_keys.hpp"
#include "classes/trie/trie_node.hpp"
#include "host/args.hpp"
#include "host/classes.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/native.hpp"
#include "host/objects.hpp"
#include "host/pickling.hpp"
#include "records/rule_line.hpp"
#include "trie/key_index.hpp"
#include "trie/table_index.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
namespace host = korvo::host;
using korvo::trie::KeyIndex;
using korvo::trie::text_of;
using korvo::trie::utf8_of;

namespace {

constexpr long TABLE_CHECKSUM = 0x25cf22c;
constexpr const char *TABLE_FIELDS =
    "RecordClass, field_dict, key_type, record_dict, src_record_dict, table_file, table_path, "
    "trg_field_record_dicts, trg_key_enabled, trg_record_dict";
constexpr const char *LOGGER_NAME = "korvo.smt.trans_models.tables";
using korvo::trie::MISSING_TRACK;

struct Refs {
    PyTypeObject *table = nullptr;
    PyTypeObject *trie_dict = nullptr;  // pycedar.dict
    PyTypeObject *trie_node = nullptr;  // pycedar.node
    PyTypeObject *lookup = nullptr;  // the lookups' hidden generator type
    PyObject *pycedar = nullptr;
    PyObject *logging = nullptr;
    PyObject *progress = nullptr;
    PyObject *records = nullptr;
    PyObject *table_init = nullptr;  // Table.__init__
};
Refs refs;

// Method names called once per line or record, made once.
struct Names {
    PyObject *key = nullptr;
    PyObject *strip = nullptr;
};
Names names;

enum TableOp { FORMAT_SRC_KEY, LINE2TRACKS, TRACKS2LINE, FIND_SRC, FIND_TRG, FIND, FIND_KEY, TABLE_OPS };
host::OwnMethod table_ops[TABLE_OPS] = {{"format_src_key"}, {"line2tracks"}, {"tracks2line"}, {"find_src"},
                                        {"find_trg"},       {"find"},        {"__find_key"}};

struct Table {
    nb::object RecordClass = nb::none();
    nb::object table_path = nb::none();
    nb::object table_file = nb::none();
    nb::object key_type = nb::none();
    nb::object field_dict = nb::none();
    nb::object record_dict = nb::none();
    nb::object src_record_dict = nb::none();
    nb::object trg_record_dict = nb::none();
    nb::object trg_field_record_dicts = nb::none();
    bool trg_key_enabled = false;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(RecordClass.ptr());
        Py_VISIT(table_file.ptr());
        Py_VISIT(field_dict.ptr());
        Py_VISIT(record_dict.ptr());
        Py_VISIT(src_record_dict.ptr());
        Py_VISIT(trg_record_dict.ptr());
        Py_VISIT(trg_field_record_dicts.ptr());
        return 0;
    }
    void clear() {
        host::drop(RecordClass);
        host::drop(table_file);
        host::drop(field_dict);
        host::drop(record_dict);
        host::drop(src_record_dict);
        host::drop(trg_record_dict);
        host::drop(trg_field_record_dicts);
    }
};

Table &table_of(nb::handle self) {
    return host::payload<Table>(self, refs.table);
}

nb::object logger() {
    return nb::handle(refs.logging).attr("getColorLogger")(LOGGER_NAME);
}

KeyIndex *key_index(nb::handle dict) {
    if (Py_TYPE(dict.ptr()) != refs.trie_dict || !nb::inst_ready(dict))
        return nullptr;
    return nb::inst_ptr<KeyIndex>(dict);
}

nb::object new_trie_dict() {
    return nb::handle(refs.pycedar).attr("dict")(nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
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

// --------------------------------------------------------------- loading

void warn(nb::handle message) {
    logger().attr("warning")(message);
}

void warn_error(nb::python_error &e) {
    logger().attr("warning")(e.value());
}

nb::object view(nb::handle source, const char *header, nb::handle max_count = nb::handle()) {
    nb::object v = nb::handle(refs.progress).attr("view");
    if (max_count.is_valid())
        return v(source, header, max_count);
    return v(source, header);
}

// ------------------------------------------------ loading, line by line
//
// The steps of the passes for one line or record node, through the host
// objects and the table's overridable operations.

void field_line(nb::handle self, Table &t, nb::handle line, long number) {
    try {
        nb::object src = side(line, 0);
        add_fields(t, line);
        add_fields(t, call_format_src_key(self, src));
        if (t.trg_key_enabled) {
            nb::object trg = side(line, 1);
            add_fields(t, trg);
            std::string_view target = utf8_of(trg);
            if (target.find("|COL|") != target.npos)
                for (std::string_view column : stripped_pieces(target, "|COL|"))
                    add_fields(t, text_of(column));
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        warn(nb::str("file: {}, line: {}").format(t.table_path, number));
        warn_error(e);
        throw;
    }
}

void record_line(nb::handle self, Table &t, nb::handle line, long number) {
    try {
        nb::object stripped = host::checked(PyObject_CallMethodNoArgs(line.ptr(), names.strip));
        nb::object tracks = call_line2tracks(self, stripped);
        put(t.record_dict, utf8_of(tracks), tracks);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        warn(nb::str("file: {}, line: {}").format(t.table_path, number));
        warn_error(e);
        throw;
    }
}

// The most recent track line and line of pass 3, for its warnings.
struct RecordShown {
    nb::object line_tracks = nb::none();
    nb::object line = nb::none();
};

void pair_record(nb::handle self, Table &t, nb::handle node, RecordShown &shown) {
    try {
        shown.line_tracks = host::checked(PyObject_CallMethodNoArgs(node.ptr(), names.key));
        shown.line = call_tracks2line(self, shown.line_tracks);
        std::string record = record_track(t, node, shown.line_tracks);
        nb::object src_key = call_format_src_key(self, side(shown.line, 0));
        add_key_and_node(t, t.src_record_dict, src_key, record);
        if (t.trg_key_enabled) {
            nb::object trg = side(shown.line, 1);
            add_key_and_node(t, t.trg_record_dict, trg, record);
            std::string_view target = utf8_of(trg);
            if (target.find("|COL|") != target.npos) {
                std::vector<std::string_view> columns = stripped_pieces(target, "|COL|");
                for (std::size_t i = 0; i < columns.size(); ++i) {
                    nb::object tries = t.trg_field_record_dicts;
                    if (nb::len(tries) <= i)
                        tries.attr("append")(new_trie_dict());
                    add_key_and_node(t, nb::object(tries[nb::int_(i)]), text_of(columns[i]), record);
                }
            }
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        warn(nb::str("line_tracks: {}").format(shown.line_tracks));
        warn(nb::str("line: {}").format(shown.line));
        warn_error(e);
        throw;
    }
}

// ------------------------------------------------------ loading in batches
//
// When the table's own operations do a pass's work (no host subclass
// replaces them, the tries are the trie package's own dictionaries, the
// source key is the source side), the pass queues its lines or nodes and
// does the work of many at once in the core (trie/table_index.hpp), storing
// keys in the same order. Lines and nodes still come from progress.view one
// at a time, so what it reads and shows is unchanged. Anything the batch
// does not take (a line without a target side, an item that is not a text,
// a record it cannot rebuild) goes through the steps above, after the batch
// before it has been stored, so errors and their warnings come out as those
// steps give them.

constexpr std::size_t BATCH_ITEMS = 4096;

bool overridden(nb::handle self, TableOp op) {
    return host::override_of(self, refs.table, table_ops[op]).is_valid();
}

// The source key is the source side itself.
bool sources_are_keys(const Table &t) {
    if (!PyUnicode_CheckExact(t.key_type.ptr()))
        return false;
    Py_ssize_t size;
    const char *data = PyUnicode_AsUTF8AndSize(t.key_type.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(data, static_cast<std::size_t>(size)) == "src";
}

void check_signals() {
    if (PyErr_CheckSignals() < 0)
        throw nb::python_error();
}

// The UTF-8 of a line a batch may take: an exact text that encodes.
bool batch_text(nb::handle line, std::string_view &text) {
    if (!PyUnicode_CheckExact(line.ptr()))
        return false;
    Py_ssize_t size;
    const char *data = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    text = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// One pass over the table file. `queue(text)` takes a line into the batch or
// refuses it; `store(first)` stores the batch, whose first line has number
// `first`; `one(line, number)` does one line the batch did not take. The
// queued lines are held until their batch is stored.
template <class Queue, class Store, class One>
void file_pass(Table &t, const char *header, bool batched, Queue queue, Store store, One one) {
    nb::object it = host::checked(PyObject_GetIter(view(t.table_path, header).ptr()));
    std::vector<nb::object> held;
    long number = 0, first = 0;
    auto store_held = [&]() {
        if (held.empty())
            return;
        store(first);
        held.clear();
        check_signals();
    };
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object line = nb::steal(item);
        ++number;
        std::string_view text;
        if (batched && batch_text(line, text) && queue(text)) {
            if (held.empty())
                first = number;
            held.push_back(std::move(line));
            if (held.size() == BATCH_ITEMS)
                store_held();
            continue;
        }
        store_held();
        one(line, number);
    }
    if (PyErr_Occurred()) {
        // The lines read before the failure are stored first, as they would
        // have been one by one.
        nb::python_error error;
        store_held();
        throw error;
    }
    store_held();
}

void log_refused(const std::vector<std::pair<std::string, std::string>> &refused) {
    for (const auto &[key, reason] : refused) {
        nb::object error = host::checked(PyObject_CallOneArg(PyExc_ValueError, nb::str(reason.c_str()).ptr()));
        nb::object log = logger();
        log.attr("debug")(error);
        log.attr("debug")(text_of(key));
    }
}

void field_pass(nb::handle self, Table &t) {
    KeyIndex *fields = key_index(t.field_dict);
    bool batched = fields && sources_are_keys(t) && !overridden(self, FORMAT_SRC_KEY);
    korvo::trie::FieldBatch batch(t.trg_key_enabled);
    std::vector<std::pair<std::string, std::string>> refused;
    file_pass(
        t, "building trie of all fields", batched,
        [&](std::string_view text) {
            if (!batch.takes(text))
                return false;
            batch.add(text);
            return true;
        },
        [&](long) {
            refused.clear();
            batch.store(*fields, refused);
            log_refused(refused);
        },
        [&](nb::handle line, long number) { field_line(self, t, line, number); });
}

void record_pass(nb::handle self, Table &t) {
    KeyIndex *fields = key_index(t.field_dict);
    KeyIndex *records = key_index(t.record_dict);
    bool batched = fields && records && !overridden(self, LINE2TRACKS);
    korvo::trie::RecordBatch batch;
    file_pass(
        t, "building trie of all records", batched,
        [&](std::string_view text) {
            if (!batch.takes(text))
                return false;
            batch.add(text);
            return true;
        },
        [&](long first) {
            try {
                batch.store(*fields, *records);
            } catch (const korvo::trie::RecordBatch::RefusedLine &e) {
                warn(nb::str("file: {}, line: {}").format(t.table_path, first + static_cast<long>(e.index)));
                PyErr_SetString(PyExc_ValueError, e.what());
                nb::python_error error;
                warn_error(error);
                throw error;
            }
        },
        [&](nb::handle line, long number) { record_line(self, t, line, number); });
}

void put_text(void *dict, std::string_view key) {
    nb::handle d(static_cast<PyObject *>(dict));
    put(d, key, text_of(key));
}

korvo::trie::PairBatch::Target pair_target(nb::handle dict) {
    korvo::trie::PairBatch::Target target;
    target.index = key_index(dict);
    if (!target.index) {
        target.put = put_text;
        target.context = dict.ptr();
    }
    return target;
}

void pair_pass(nb::handle self, Table &t) {
    std::size_t count = nb::len(t.record_dict);
    nb::object it = host::checked(PyObject_GetIter(
        view(t.record_dict.attr("nodes")(), "registering pair of (key,record)", nb::int_(count)).ptr()));
    KeyIndex *fields = key_index(t.field_dict);
    KeyIndex *records = key_index(t.record_dict);
    bool batched = fields && records && sources_are_keys(t) && !overridden(self, FORMAT_SRC_KEY) &&
                   !overridden(self, LINE2TRACKS) && !overridden(self, TRACKS2LINE) &&
                   (!t.trg_key_enabled || PyList_CheckExact(t.trg_field_record_dicts.ptr()));
    std::optional<korvo::trie::PairBatch> batch;
    if (batched) {
        batch.emplace(*fields, t.trg_key_enabled);
        // Each record adds one key to the source trie and one to the target
        // trie.
        for (nb::handle pairs : {t.src_record_dict, t.trg_record_dict})
            if (KeyIndex *index = key_index(pairs))
                index->reserve(index->size() + count);
    }
    RecordShown shown;
    // The last record the batch took, whose track line and line the
    // warnings of a record after it show.
    KeyIndex::Node last = KeyIndex::no_node;
    std::size_t queued = 0;
    auto store = [&]() {
        if (!queued)
            return;
        std::vector<korvo::trie::PairBatch::Target> targets;
        if (t.trg_key_enabled) {
            nb::object tries = t.trg_field_record_dicts;
            while (nb::len(tries) < batch->columns())
                tries.attr("append")(new_trie_dict());
            targets.push_back(pair_target(t.trg_record_dict));
            for (std::size_t i = 0; i < batch->columns(); ++i)
                targets.push_back(pair_target(nb::object(tries[nb::int_(i)])));
        }
        try {
            batch->store(pair_target(t.src_record_dict), targets);
        } catch (const std::length_error &e) {
            host::raise(PyExc_ValueError, "%s", e.what());
        }
        queued = 0;
        check_signals();
    };
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object node = nb::steal(item);
        if (batched && Py_TYPE(node.ptr()) == refs.trie_node && nb::inst_ready(node)) {
            const auto &n = *nb::inst_ptr<korvo::trie::TrieNode>(node);
            if (n.owner.is(t.record_dict) && records->holds(n.node) && records->key(n.node).size() == n.length &&
                batch->add(n.node, records->key(n.node))) {
                last = n.node;
                if (++queued == BATCH_ITEMS)
                    store();
                continue;
            }
        }
        if (batched)
            store();
        if (last != KeyIndex::no_node) {
            shown.line_tracks = text_of(records->key(last));
            shown.line = tracks2line(t, shown.line_tracks);
            last = KeyIndex::no_node;
        }
        pair_record(self, t, node, shown);
    }
    if (PyErr_Occurred()) {
        nb::python_error error;
        if (batched)
            store();
        throw error;
    }
    if (batched)
        store();
}

void load(nb::handle self) {
    Table &t = table_of(self);
    field_pass(self, t);
    record_pass(self, t);
    pair_pass(self, t);
}

// -------------------------------------------------------------- lookups

// A pending find or __find_key: the table, the trie searched, the key or
// prefix and force; the trie's walk once the search has started.
struct Lookup {
    bool done = false;
    bool by_key = false;  // __find_key: pair keys; find: track lines
    bool started = false;
    bool force = true;
    nb::object table, dict, key, keys;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(table.ptr());
        Py_VISIT(dict.ptr());
        Py_VISIT(key.ptr());
        Py_VISIT(keys.ptr());
        return 0;
    }
    void clear() {
        host::drop(table);
        host::drop(dict);
        host::drop(key);
        host::drop(keys);
    }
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

// ---------------------------------------------------- construction, pickling

void require_text_or_none(nb::handle value) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr()))
        host::raise_expected("unicode", value);
}

void table_init(nb::handle self, nb::handle table_path, nb::handle record_class, bool trg_key, nb::dict options) {
    Table &t = host::init_payload<Table>(self, refs.table);
    nb::object key_type = options.contains("key_type") ? nb::object(options["key_type"]) : nb::str("src");
    require_text_or_none(key_type);
    require_text_or_none(table_path);
    t.key_type = key_type;
    t.RecordClass = nb::borrow(record_class);
    t.table_path = nb::borrow(table_path);
    t.field_dict = new_trie_dict();
    t.record_dict = new_trie_dict();
    t.src_record_dict = new_trie_dict();
    t.trg_key_enabled = trg_key;
    if (trg_key) {
        t.trg_record_dict = new_trie_dict();
        t.trg_field_record_dicts = nb::list();
    } else {
        t.trg_record_dict = nb::none();
        t.trg_field_record_dicts = nb::none();
    }
    load(self);
}

nb::tuple table_state(const Table &t) {
    return nb::make_tuple(t.RecordClass, t.field_dict, t.key_type, t.record_dict, t.src_record_dict, t.table_file,
                          t.table_path, t.trg_field_record_dicts, t.trg_key_enabled, t.trg_record_dict);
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
    if (state.size() < 10)
        host::raise(PyExc_IndexError, "tuple index out of range");
    Table &t = host::init_payload<Table>(self, refs.table);
    require_text_or_none(state[2]);
    require_text_or_none(state[6]);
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
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), refs.table))
        host::raise(PyExc_TypeError, "%.200R is not a subtype of Table", cls.ptr());
    nb::object t = host::new_instance<Table>(reinterpret_cast<PyTypeObject *>(cls.ptr()));
    if (!state.is_none())
        table_restore(t, state);
    return t;
}

// The host-visible text operations run the table's own code.
nb::object format_src_key_method(nb::handle self, nb::handle src) {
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

void init_with(nb::handle self, nb::handle table_path, nb::dict options, const char *record_class) {
    nb::object cls = nb::handle(refs.records).attr(record_class);
    host::checked(PyObject_Call(refs.table_init, nb::make_tuple(self, table_path, cls).ptr(), options.ptr()));
}

void moses_init(nb::handle self, nb::handle table_path, nb::dict options) {
    init_with(self, table_path, options, "MosesRecord");
}

void travatar_init(nb::handle self, nb::handle table_path, nb::dict options) {
    init_with(self, table_path, options, "TravatarRecord");
}

constexpr auto TABLE_INIT = host::signature("Table.__init__",
                                            {"self", "table_path", "RecordClass", {"trg_key", "False"}, "**options"},
                                            "Loads the rule table at table_path into tries.");
constexpr auto FORMAT_SRC_KEY_SIG = host::signature("Table.format_src_key", {"self", "src"},
                                                    "The source key of a source side under the table's key type.");
constexpr auto LINE2TRACKS_SIG = host::signature("Table.line2tracks", {"self", "line"},
                                                 "The track line of a table line.");
constexpr auto TRACKS2LINE_SIG = host::signature("Table.tracks2line", {"self", "tracks"},
                                                 "The table line that a track line stands for.");
constexpr auto FIND_SIG = host::signature("Table.find", {"self", "prefix", {"force", "True"}},
                                          "Records whose fields begin with those of prefix.");
constexpr auto FIND_SRC_SIG = host::signature("Table.find_src", {"self", "src", {"force", "True"}},
                                              "Records with the source key of src.");
constexpr auto FIND_TRG_SIG = host::signature("Table.find_trg",
                                              {"self", "trg", {"target_index", "None"}, {"force", "True"}},
                                              "Records with target side trg, or target column target_index trg.");
constexpr auto FIND_KEY_SIG = host::signature("Table.__find_key",
                                              {"self", "key_record_dict", "key", {"force", "True"}},
                                              "Records that a pair trie holds under key.");
constexpr auto REDUCE_SIG = host::signature("Table.__reduce__", {"self"}, "Pickling support.");
constexpr auto SETSTATE_SIG = host::signature("Table.__setstate__", {"self", "state"}, "Pickling support.");
constexpr auto UNPICKLE_SIG = host::signature("_unpickle_Table", {"cls", "checksum", "state"},
                                              "Restores a pickled table.");
constexpr auto MOSES_INIT = host::signature("MosesTable.__init__", {"self", "table_path", "**options"},
                                            "Loads a Moses phrase table.");
constexpr auto TRAVATAR_INIT = host::signature("TravatarTable.__init__", {"self", "table_path", "**options"},
                                               "Loads a Travatar rule table.");
constexpr const char *MOSES_TABLE_DOC =
    "A Table of a Moses phrase table, whose lookups give MosesRecord records.\n\n"
    "MosesTable(table_path, **options): loads the table at table_path; the options (trg_key, key_type) are\n"
    "those of Table.";
constexpr const char *TRAVATAR_TABLE_DOC =
    "A Table of a Travatar rule table, whose lookups give TravatarRecord records.\n\n"
    "TravatarTable(table_path, **options): loads the table at table_path; the options (trg_key, key_type) are\n"
    "those of Table.";

}  // namespace

KORVO_MODULE(tables, m) {
    nb::module_ pycedar = nb::module_::import_("korvo._pycedar");
    m.attr("pycedar") = pycedar;
    m.attr("logging") = nb::module_::import_("korvo.common.logging");
    m.attr("progress") = nb::module_::import_("korvo.common.progress");
    m.attr("records") = nb::module_::import_("korvo.smt.trans_models.records");
    refs.pycedar = pycedar.inc_ref().ptr();
    names.key = host::checked(PyUnicode_InternFromString("key")).release().ptr();
    names.strip = host::checked(PyUnicode_InternFromString("strip")).release().ptr();
    refs.trie_dict = reinterpret_cast<PyTypeObject *>(nb::object(pycedar.attr("dict")).release().ptr());
    refs.trie_node = reinterpret_cast<PyTypeObject *>(nb::object(pycedar.attr("node")).release().ptr());
    refs.logging = nb::object(m.attr("logging")).release().ptr();
    refs.progress = nb::object(m.attr("progress")).release().ptr();
    refs.records = nb::object(m.attr("records")).release().ptr();
    nb::list key_types;
    for (const char *name : {"src", "src_hiero", "src_symbols", "src_tree"})
        key_types.append(name);
    m.attr("key_types") = key_types;

    refs.lookup = host::hidden_generator_type<Lookup, lookup_item>(m, "_lookup");

    auto table = nb::class_<Table>(m, "Table", "A rule table indexed in tries", nb::type_slots(table_slots));
    refs.table = reinterpret_cast<PyTypeObject *>(table.ptr());
    host::add_method<TABLE_INIT, table_init>(m, table);
    host::add_method<FORMAT_SRC_KEY_SIG, format_src_key_method>(m, table);
    host::add_method<LINE2TRACKS_SIG, line2tracks_method>(m, table);
    host::add_method<TRACKS2LINE_SIG, tracks2line_method>(m, table);
    host::add_method<FIND_SIG, find>(m, table);
    host::add_method<FIND_SRC_SIG, find_src>(m, table);
    host::add_method<FIND_TRG_SIG, find_trg>(m, table);
    host::add_method<FIND_KEY_SIG, find_key>(m, table);
    host::add_method<REDUCE_SIG, table_reduce>(m, table);
    host::add_method<SETSTATE_SIG, table_restore>(m, table);
    host::remember_own_methods(table, table_ops, TABLE_OPS);
    refs.table_init = nb::object(table.attr("__init__")).release().ptr();
    table.def_prop_ro("RecordClass", [](nb::handle self) { return table_of(self).RecordClass; })
        .def_prop_ro("field_dict", [](nb::handle self) { return table_of(self).field_dict; })
        .def_prop_ro("record_dict", [](nb::handle self) { return table_of(self).record_dict; })
        .def_prop_ro("src_record_dict", [](nb::handle self) { return table_of(self).src_record_dict; })
        .def_prop_ro("trg_record_dict", [](nb::handle self) { return table_of(self).trg_record_dict; })
        .def_prop_ro("trg_field_record_dicts",
                     [](nb::handle self) { return table_of(self).trg_field_record_dicts; });

    // The constructors are method descriptors of their classes, as Table's
    // is, so that inspect.signature reads them.
    nb::tuple bases = nb::make_tuple(table);
    nb::dict moses_ns;
    moses_ns["__doc__"] = MOSES_TABLE_DOC;
    host::add_method<MOSES_INIT, moses_init>(m, host::make_class(m, "MosesTable", bases, moses_ns));
    nb::dict travatar_ns;
    travatar_ns["__doc__"] = TRAVATAR_TABLE_DOC;
    host::add_method<TRAVATAR_INIT, travatar_init>(m, host::make_class(m, "TravatarTable", bases, travatar_ns));

    host::add_function<UNPICKLE_SIG, unpickle_table>(m);
}
