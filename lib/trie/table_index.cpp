/*
 * Turns rule lines into index keys in three stages, each reading what the one before stored.
 * FieldBatch puts the field texts into the field index, RecordBatch looks them up there and writes
 * each line as a track line, and PairBatch reads track lines back and joins their tracks with the
 * record's own. A line's fields must therefore be stored before its record, and its record before
 * its pairs. In each batch add() queues and store() writes to the indexes. FieldBatch and
 * RecordBatch queue views, so the bytes of a line must stay in place until store(); PairBatch
 * copies its keys.
 */
#include "trie/table_index.hpp"

#include "records/rule_line.hpp"

#include <charconv>

namespace korvo::trie {

// Gives one piece more than there are separators, so even an empty text yields one (empty) piece
// and callers may read the first without a check. Separators are matched from the left: "a||||b"
// cut at "|||" gives "a" and "|b".
void cut_stripped(std::string_view text, std::string_view separator, std::vector<std::string_view> &out) {
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            out.push_back(records::strip(text.substr(start)));
            return;
        }
        out.push_back(records::strip(text.substr(start, at - start)));
        start = at + separator.size();
    }
}

void append_track(std::string &out, std::size_t node, std::size_t length) {
    // Two 64-bit numbers of at most 20 digits and three punctuation marks need 43 bytes.
    char digits[48];
    char *at = digits;
    *at++ = '(';
    at = std::to_chars(at, digits + sizeof digits, node).ptr;
    *at++ = ',';
    at = std::to_chars(at, digits + sizeof digits, length).ptr;
    *at++ = ')';
    out.append(digits, at);
}

bool read_track(std::string_view text, std::size_t &node, std::size_t &length) {
    // The shortest track, "(0,0)", has five characters.
    if (text.size() < 5 || text.front() != '(' || text.back() != ')')
        return false;
    std::string_view inner = text.substr(1, text.size() - 2);
    std::size_t comma = inner.find(',');
    auto digits = [](std::string_view s, std::size_t &value) {
        // Eighteen digits always fit 64 bits, so the from_chars below cannot overflow and its
        // result needs no check. The digit test also turns down a sign, which makes "(-1,-1)"
        // unreadable as a track.
        if (s.empty() || s.size() > 18)
            return false;
        for (char c : s)
            if (c < '0' || c > '9')
                return false;
        std::from_chars(s.data(), s.data() + s.size(), value);
        return true;
    };
    return comma != inner.npos && digits(inner.substr(0, comma), node) && digits(inner.substr(comma + 1), length);
}

// ------------------------------------------------------------------ fields

bool FieldBatch::takes(std::string_view line) const {
    // With target keys, add() reads the second piece, which exists only if the line has a
    // separator.
    return line.size() <= BATCH_LINE_LIMIT && (!target_keys_ || line.find(FIELD_SEPARATOR) != line.npos);
}

void FieldBatch::add(std::string_view line) {
    pieces_.clear();
    cut_stripped(line, FIELD_SEPARATOR, pieces_);
    for (std::string_view piece : pieces_)
        if (!piece.empty())
            keys_.push_back(piece);
    // The source key, the target side and its columns are fields already
    // but for a field the index refused: that one is tried again.
    if (!pieces_[0].empty())
        keys_.push_back(pieces_[0]);
    if (!target_keys_)
        return;
    // A copy of the view, because the second cut appends to pieces_ and may move its elements.
    std::string_view target = pieces_[1];
    if (!target.empty())
        keys_.push_back(target);
    // Without a column separator the cut would only give the whole target again, which is queued
    // already.
    if (target.find(COLUMN_SEPARATOR) == target.npos)
        return;
    std::size_t first = pieces_.size();
    cut_stripped(target, COLUMN_SEPARATOR, pieces_);
    for (std::size_t i = first; i < pieces_.size(); ++i)
        if (!pieces_[i].empty())
            keys_.push_back(pieces_[i]);
}

void FieldBatch::store(KeyIndex &fields, std::vector<std::pair<std::string, std::string>> &refused) {
    nodes_.resize(keys_.size());
    std::vector<std::pair<std::size_t, std::string>> failed;
    fields.store_many(keys_.data(), keys_.size(), 1, nodes_.data(), failed);
    // The indexes in `failed` point into keys_, so the texts are copied out before keys_ is
    // cleared.
    for (auto &[index, reason] : failed)
        refused.emplace_back(std::string(keys_[index]), std::move(reason));
    keys_.clear();
}

// ----------------------------------------------------------------- records

void RecordBatch::add(std::string_view line) {
    std::size_t before = pieces_.size();
    cut_stripped(line, FIELD_SEPARATOR, pieces_);
    // The pieces of all queued lines lie end to end in pieces_; this count is what separates one
    // line from the next.
    counts_.push_back(pieces_.size() - before);
}

void RecordBatch::store(const KeyIndex &fields, KeyIndex &records) {
    nodes_.resize(pieces_.size());
    fields.find_many(pieces_.data(), pieces_.size(), nodes_.data());
    text_.clear();
    ends_.clear();
    std::size_t at = 0;
    for (std::size_t count : counts_) {
        // `i` restarts with each line while `at` runs on through the pieces of the whole batch.
        // For "a ||| ||| b", with "a" at node 3 and "b" not held, the line becomes "(3,1) |  |
        // (-1,-1)": the empty field keeps its separators, so the later fields keep their
        // positions.
        for (std::size_t i = 0; i < count; ++i, ++at) {
            if (i)
                text_ += TRACK_SEPARATOR;
            if (pieces_[at].empty())
                continue;
            if (nodes_[at] == KeyIndex::no_node)
                text_ += MISSING_TRACK;
            else
                append_track(text_, nodes_[at], pieces_[at].size());
        }
        ends_.push_back(text_.size());
    }
    keys_.clear();
    // Views are taken only once text_ is complete, since appending to it may move its bytes.
    std::size_t start = 0;
    for (std::size_t end : ends_) {
        keys_.push_back(std::string_view(text_).substr(start, end - start));
        start = end;
    }
    stored_.resize(keys_.size());
    std::vector<std::pair<std::size_t, std::string>> refused;
    records.store_many(keys_.data(), keys_.size(), 1, stored_.data(), refused);
    // Cleared before the throw, so the batch is empty and can be used again after a refusal too.
    pieces_.clear();
    counts_.clear();
    if (!refused.empty())
        throw RefusedLine(refused.front().first, refused.front().second);
}

// ------------------------------------------------------------------- pairs

void PairBatch::Keys::add(std::string_view key_track, std::string_view record_track) {
    text += key_track;
    text += TRACK_SEPARATOR;
    text += record_track;
    ends.push_back(text.size());
}

// Everything that can return false comes before the first Keys::add, so a record is queued whole
// or not at all. A track line holding "(-1,-1)" fails at read_track.
bool PairBatch::add(KeyIndex::Node node, std::string_view tracks) {
    pieces_.clear();
    cut_stripped(tracks, "|", pieces_);
    std::size_t field_node, length;
    for (std::string_view piece : pieces_)
        if (!piece.empty() && !read_track(piece, field_node, length))
            return false;
    if (target_keys_ && pieces_.size() < 2)
        return false;
    // The key of a field is found under its own track: the source key is the
    // source side's track, the empty text's track the root's.
    std::string_view source = pieces_[0].empty() ? std::string_view("(0,0)") : pieces_[0];
    std::string_view target;
    std::size_t column_count = 0;
    if (target_keys_) {
        target = pieces_[1].empty() ? std::string_view("(0,0)") : pieces_[1];
        std::string_view text;
        if (!pieces_[1].empty()) {
            read_track(pieces_[1], field_node, length);
            try {
                // The target's text is needed to find its columns, and the track line has only its
                // track. suffix() throws when the node holds no key or one of another length.
                text = fields_.suffix(field_node, length);
            } catch (const std::invalid_argument &) {
                return false;
            }
        }
        columns_text_.clear();
        if (text.find(COLUMN_SEPARATOR) != text.npos) {
            cut_stripped(text, COLUMN_SEPARATOR, columns_text_);
            column_count = columns_text_.size();
        }
    }
    record_track_.clear();
    // The record's key is its track line, so the length in its track is that of `tracks`.
    append_track(record_track_, node, tracks.size());
    // The column tracks first: a column the field index does not hold leaves
    // the whole record to the caller.
    key_track_.clear();
    std::vector<std::size_t> column_ends;
    for (std::size_t i = 0; i < column_count; ++i) {
        std::string_view column = columns_text_[i];
        // An empty column gets the root's track "(0,0)" without a lookup, whether or not the empty
        // key is stored.
        KeyIndex::Node held = column.empty() ? 0 : fields_.find(column);
        if (held == KeyIndex::no_node)
            return false;
        append_track(key_track_, held, column.size());
        // The column tracks share one string and are told apart by their ends: "(7,2)(0,0)" has
        // the ends 5 and 10.
        column_ends.push_back(key_track_.size());
    }
    sources_.add(source, record_track_);
    if (!target_keys_)
        return true;
    targets_.add(target, record_track_);
    // Grows to the largest column count met and never shrinks, as store() empties the texts but
    // keeps the elements. A record with fewer columns adds nothing to the later ones.
    if (columns_.size() < column_count)
        columns_.resize(column_count);
    std::size_t start = 0;
    for (std::size_t i = 0; i < column_count; ++i) {
        columns_[i].add(std::string_view(key_track_).substr(start, column_ends[i] - start), record_track_);
        start = column_ends[i];
    }
    return true;
}

void PairBatch::store_keys(Keys &keys, Target target) {
    views_.clear();
    std::size_t start = 0;
    for (std::size_t end : keys.ends) {
        views_.push_back(std::string_view(keys.text).substr(start, end - start));
        start = end;
    }
    // With a null index, `put` must be set if any key is queued. The views it receives point into
    // keys.text, which is cleared after the loop.
    if (target.index) {
        nodes_.resize(views_.size());
        refused_.clear();
        target.index->store_many(views_.data(), views_.size(), 1, nodes_.data(), refused_);
        if (!refused_.empty())
            throw std::length_error(refused_.front().second);
    } else {
        for (std::string_view key : views_)
            target.put(target.context, key);
    }
    keys.clear();
}

void PairBatch::store(Target sources, const std::vector<Target> &targets) {
    store_keys(sources_, sources);
    if (target_keys_) {
        store_keys(targets_, targets.at(0));
        // Column i goes to targets[i + 1], as element 0 is the target index; at() throws when
        // `targets` has fewer than columns() + 1 elements. Without target keys `targets` is not
        // read and may be empty.
        for (std::size_t i = 0; i < columns_.size(); ++i)
            store_keys(columns_[i], targets.at(i + 1));
    }
}

}  // namespace korvo::trie
