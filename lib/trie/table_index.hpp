// The texts by which a rule table is indexed in key indexes, and the batches
// in which its loading passes fill them.
//
// A field is a piece of a line cut at every "|||" and stripped; a track text
// is "(node,length)"; a track line is the entries of a line's fields joined
// by " | " (an empty field gives nothing, a field the field index does not
// hold "(-1,-1)"); a pair key is "key track | record track". The batches
// queue the work of many lines and then do it with the memory of many
// lookups requested together, so that their cache misses overlap; the keys
// are stored in the order in which one line after the other would store
// them, so node numbers come out the same.
#pragma once
#include "trie/key_index.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::trie {

inline constexpr std::string_view FIELD_SEPARATOR = "|||";
inline constexpr std::string_view COLUMN_SEPARATOR = "|COL|";
inline constexpr std::string_view TRACK_SEPARATOR = " | ";
inline constexpr std::string_view MISSING_TRACK = "(-1,-1)";

// The pieces of `text` cut at every `separator`, each stripped as the host's
// str.strip() strips, appended to `out`.
void cut_stripped(std::string_view text, std::string_view separator, std::vector<std::string_view> &out);
// "(node,length)"
void append_track(std::string &out, std::size_t node, std::size_t length);
// The numbers of a track text written in plain decimal digits; false for
// any other text.
bool read_track(std::string_view text, std::size_t &node, std::size_t &length);

// Lines longer than this are left to the caller, whose key texts may then be
// too long for an index.
inline constexpr std::size_t BATCH_LINE_LIMIT = std::size_t(1) << 20;

// The fields of lines for the field index: each non-empty field, then the
// source side, then, with target keys, the target side and each of its
// "|COL|" columns. A key the index holds already is left as it is.
class FieldBatch {
public:
    explicit FieldBatch(bool target_keys) : target_keys_(target_keys) {}

    // Whether add() takes `line`: with target keys it must have a target
    // side.
    bool takes(std::string_view line) const;
    void add(std::string_view line);
    bool empty() const { return keys_.empty(); }
    // Stores the queued keys in order and empties the batch. A key the
    // index refuses is skipped; it and the reason go to `refused`, in order.
    void store(KeyIndex &fields, std::vector<std::pair<std::string, std::string>> &refused);

private:
    bool target_keys_;
    std::vector<std::string_view> pieces_, keys_;
    std::vector<KeyIndex::Node> nodes_;
};

// The track lines of lines for the record index.
class RecordBatch {
public:
    bool takes(std::string_view line) const { return line.size() <= BATCH_LINE_LIMIT; }
    void add(std::string_view line);
    std::size_t lines() const { return counts_.size(); }
    // Stores the track lines of the queued lines in order and empties the
    // batch. A track line the index refuses throws RefusedLine.
    void store(const KeyIndex &fields, KeyIndex &records);

    struct RefusedLine : std::length_error {
        RefusedLine(std::size_t index_, const std::string &what) : std::length_error(what), index(index_) {}
        std::size_t index;  // of the line in the batch
    };

private:
    std::vector<std::string_view> pieces_;
    std::vector<std::size_t> counts_;  // pieces per line
    std::vector<KeyIndex::Node> nodes_;
    std::string text_;
    std::vector<std::size_t> ends_;
    std::vector<std::string_view> keys_;
    std::vector<KeyIndex::Node> stored_;
};

// The pair keys of records, from their track lines, for the source index
// (the source key is the source side), the target index and the column
// indexes.
class PairBatch {
public:
    PairBatch(const KeyIndex &fields, bool target_keys) : fields_(fields), target_keys_(target_keys) {}

    // Queues the pair keys of the record at `node` of the record index,
    // whose track line is `tracks`. False, queuing nothing, when a field of
    // the track line is not a track of the field index, or a column of its
    // target is not held by it: such a record is left to the caller.
    bool add(KeyIndex::Node node, std::string_view tracks);
    bool empty() const { return sources_.empty(); }
    // The number of column indexes that store() needs.
    std::size_t columns() const { return columns_.size(); }

    // Where store() puts the pair keys of one kind: an index, or, when that
    // is null, `put` called with each key in order.
    struct Target {
        KeyIndex *index = nullptr;
        void (*put)(void *context, std::string_view key) = nullptr;
        void *context = nullptr;
    };
    // Stores the queued pair keys (targets: the target index, then one per
    // column) and empties the batch.
    void store(Target sources, const std::vector<Target> &targets);

private:
    struct Keys {
        std::string text;
        std::vector<std::size_t> ends;
        void add(std::string_view key_track, std::string_view record_track);
        void clear() {
            text.clear();
            ends.clear();
        }
        bool empty() const { return ends.empty(); }
    };
    void store_keys(Keys &keys, Target target);

    const KeyIndex &fields_;
    bool target_keys_;
    std::vector<std::string_view> pieces_, columns_text_;
    std::string key_track_, record_track_;
    Keys sources_, targets_;
    std::vector<Keys> columns_;
    std::vector<std::string_view> views_;
    std::vector<KeyIndex::Node> nodes_;
    std::vector<std::pair<std::size_t, std::string>> refused_;
};

}  // namespace korvo::trie
