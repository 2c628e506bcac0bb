// Loading a table: the field pass and the record pass over the table file,
// then the pair pass over the record trie. Each goes line by line through
// the host objects and the table's overridable operations, or in batches in
// the core (trie/table_index.hpp) where nothing of the host's replaces them.
#include "tables/module.hpp"

#include "classes/trie/trie_node.hpp"
#include "host/args.hpp"
#include "host/errors.hpp"
#include "host/objects.hpp"
#include "host/progress_sink.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

namespace korvo::tables_module {

void warn(nb::handle message) {
    logger().attr("warning")(message);
}

void warn_error(nb::python_error &e) {
    logger().attr("warning")(e.value());
}

nb::object view(nb::handle source, const char *header, nb::handle max_count = nb::handle()) {
    nb::object v = refs.progress.attr("view");
    if (max_count.is_valid())
        return v(source, header, max_count);
    return v(source, header);
}

// ------------------------------------------------ loading, line by line
//
// The steps of the passes for one line or record node, through the host
// objects and the table's overridable operations.

// Runs `step` for line `number` of the table file: an ordinary error is
// warned of with the file and the line before it goes on.
template <class Step>
void file_line_step(Table &t, long number, Step &&step) {
    try {
        step();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        warn(nb::str("file: {}, line: {}").format(t.table_path, number));
        warn_error(e);
        throw;
    }
}

void field_line(nb::handle self, Table &t, nb::handle line, long number) {
    file_line_step(t, number, [&] {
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
    });
}

void record_line(nb::handle self, Table &t, nb::handle line, long number) {
    file_line_step(t, number, [&] {
        nb::object stripped = host::checked(PyObject_CallMethodNoArgs(line.ptr(), refs.strip_name.ptr()));
        nb::object tracks = call_line2tracks(self, stripped);
        put(t.record_dict, utf8_of(tracks), tracks);
    });
}

// The most recent track line and line of pass 3, for its warnings.
struct RecordShown {
    nb::object line_tracks = nb::none();
    nb::object line = nb::none();
};

void pair_record(nb::handle self, Table &t, nb::handle node, RecordShown &shown) {
    try {
        shown.line_tracks = host::checked(PyObject_CallMethodNoArgs(node.ptr(), refs.key_name.ptr()));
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
        host::check_signals();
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

// A pass's `queue`: takes a line into `batch` when the batch can do its work.
template <class Batch>
auto queue_into(Batch &batch) {
    return [&batch](std::string_view text) {
        if (!batch.takes(text))
            return false;
        batch.add(text);
        return true;
    };
}

void field_pass(nb::handle self, Table &t) {
    KeyIndex *fields = key_index(t.field_dict);
    bool batched = fields && sources_are_keys(t) && !overridden(self, FORMAT_SRC_KEY);
    korvo::trie::FieldBatch batch(t.trg_key_enabled);
    std::vector<std::pair<std::string, std::string>> refused;
    file_pass(
        t, "building trie of all fields", batched,
        queue_into(batch),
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
        queue_into(batch),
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

// Stores the pairs of the queued records: their source keys, and with target
// keys their target sides and columns (a pair trie made for each new column).
void store_pairs(Table &t, korvo::trie::PairBatch &batch) {
    std::vector<korvo::trie::PairBatch::Target> targets;
    if (t.trg_key_enabled) {
        nb::object tries = t.trg_field_record_dicts;
        while (nb::len(tries) < batch.columns())
            tries.attr("append")(new_trie_dict());
        targets.push_back(pair_target(t.trg_record_dict));
        for (std::size_t i = 0; i < batch.columns(); ++i)
            targets.push_back(pair_target(nb::object(tries[nb::int_(i)])));
    }
    try {
        batch.store(pair_target(t.src_record_dict), targets);
    } catch (const std::length_error &e) {
        host::raise(PyExc_ValueError, "%s", e.what());
    }
}

// The batch of the pair pass over `count` records, when the table's own
// operations do its work.
std::optional<korvo::trie::PairBatch> pair_batch(nb::handle self, Table &t, std::size_t count) {
    KeyIndex *fields = key_index(t.field_dict);
    KeyIndex *records = key_index(t.record_dict);
    bool batched = fields && records && sources_are_keys(t) && !overridden(self, FORMAT_SRC_KEY) &&
                   !overridden(self, LINE2TRACKS) && !overridden(self, TRACKS2LINE) &&
                   (!t.trg_key_enabled || PyList_CheckExact(t.trg_field_record_dicts.ptr()));
    std::optional<korvo::trie::PairBatch> batch;
    if (!batched)
        return batch;
    batch.emplace(*fields, t.trg_key_enabled);
    // Each record adds one key to the source trie and one to the target
    // trie.
    for (nb::handle pairs : {t.src_record_dict, t.trg_record_dict})
        if (KeyIndex *index = key_index(pairs))
            index->reserve(index->size() + count);
    return batch;
}

void pair_pass(nb::handle self, Table &t) {
    std::size_t count = nb::len(t.record_dict);
    nb::object it = host::checked(PyObject_GetIter(
        view(t.record_dict.attr("nodes")(), "registering pair of (key,record)", nb::int_(count)).ptr()));
    KeyIndex *records = key_index(t.record_dict);
    std::optional<korvo::trie::PairBatch> batch = pair_batch(self, t, count);
    bool batched = batch.has_value();
    RecordShown shown;
    // The last record the batch took, whose track line and line the
    // warnings of a record after it show.
    KeyIndex::Node last = KeyIndex::no_node;
    std::size_t queued = 0;
    auto store = [&]() {
        if (!queued)
            return;
        store_pairs(t, *batch);
        queued = 0;
        host::check_signals();
    };
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object node = nb::steal(item);
        if (batched && Py_TYPE(node.ptr()) == refs.trie_node.type() && nb::inst_ready(node)) {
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
    nb::handle path = PyUnicode_Check(t.table_path.ptr()) ? nb::handle(t.table_path) : nb::handle(Py_None);
    host::naming_gzip_input(path, [&] {
        field_pass(self, t);
        record_pass(self, t);
    });
    pair_pass(self, t);
}

}  // namespace korvo::tables_module
