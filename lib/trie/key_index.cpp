/*
 * Maps byte-string keys to values and gives each key a node number that survives growth and
 * compaction. A lookup goes from `slots_`, an open-addressed hash table of node numbers with a few
 * hash bits, to `entries_`, which holds places and values, and on to the key bytes in `arena_`.
 * The empty key skips the hash table and lives at node 0. `version_` changes with the set of keys,
 * which tells `ensure_sorted` and running cursors that their order is stale. Erased numbers wait
 * in `free_nodes_` for reuse.
 */
#include "trie/key_index.hpp"

#include "text/utf8_escape.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace korvo::trie {

namespace {

std::uint64_t hash_of(std::string_view key) noexcept {
    return std::hash<std::string_view>{}(key);
}

// Slots start at twice the first keys and stay at most 3/4 full.
constexpr std::size_t first_slots = 16;

// Keys whose memory is requested together by the batch lookups; enough to
// keep the memory system busy, few enough to stay in the first-level cache.
constexpr std::size_t lookahead = 32;

// With 16 slots, 11 keys pass (44 < 48) and 12 do not. Some slot thus stays empty, which is what
// ends the probe loops.
bool over_loaded(std::size_t keys, std::size_t slots) noexcept {
    return keys * 4 >= slots * 3;
}

// std::vector::reserve allocates exactly what it is asked; growing by one
// each time would copy the whole array at every insertion.
template <class Vector>
void reserve_one_more(Vector &v) {
    if (v.size() == v.capacity())
        v.reserve(v.capacity() < 8 ? 8 : v.capacity() * 2);
}

constexpr char magic[8] = {'K', 'V', 'T', 'R', 'I', 'E', '0', '1'};

void put_u64(std::string &out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Reader {
    std::string_view data;
    std::size_t at = 0;

    std::uint64_t u64() {
        if (data.size() - at < 8)
            throw std::invalid_argument("trie data is truncated");
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= std::uint64_t(static_cast<unsigned char>(data[at + i])) << (8 * i);
        at += 8;
        return v;
    }
    std::string_view bytes(std::size_t n) {
        // `at` never passes the end, so the subtraction cannot wrap, while `at + n` could with a
        // huge n.
        if (data.size() - at < n)
            throw std::invalid_argument("trie data is truncated");
        std::string_view s = data.substr(at, n);
        at += n;
        return s;
    }
};

}  // namespace

// Entry 0 exists from the start and is reserved for the empty key; it is dead until that key is
// stored.
KeyIndex::KeyIndex() : entries_(1, Entry{dead, 0}) {
    size_slots(first_slots);
}

void KeyIndex::size_slots(std::size_t count) {
    if (count > (std::size_t{1} << 31))
        throw std::length_error("trie holds too many keys");
    // `count` must be a power of two, since probes wrap with `count - 1` as a mask. For 16 slots
    // `node_bits_` becomes 4: the low 4 bits of a slot hold the node number plus one, the bits
    // above hold the tag. The slots come out empty, so the caller has to insert the nodes again.
    slots_.assign(count, 0);
    node_bits_ = 0;
    while ((std::size_t{1} << node_bits_) < count)
        ++node_bits_;
}

// The view points into `arena_`, so storing a new key or compacting can invalidate it.
std::string_view KeyIndex::key(Node node) const noexcept {
    std::uint64_t place = entries_[node].place;
    return std::string_view(arena_).substr(place >> 24, place & max_key_length);
}

bool KeyIndex::holds(std::size_t node) const noexcept {
    return node < entries_.size() && entries_[node].place != dead;
}

// Returns the key's slot, or the empty slot that ends its run. The tag is compared first, so a
// slot with another tag is passed over without reading `entries_` or `arena_`; an equal tag still
// needs the full comparison, as different keys can share it.
std::size_t KeyIndex::probe(std::string_view key, std::uint64_t hash, bool &found) const noexcept {
    std::size_t mask = slots_.size() - 1;
    std::uint32_t tag = tag_for(hash);
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        std::uint32_t s = slots_[slot];
        if (s == 0) {
            found = false;
            return slot;
        }
        if ((s >> node_bits_) == tag && this->key(slot_node(s)) == key) {
            found = true;
            return slot;
        }
    }
}

KeyIndex::Node KeyIndex::find(std::string_view key) const noexcept {
    if (key.empty())
        return entries_[0].place == dead ? no_node : 0;
    bool found;
    std::size_t slot = probe(key, hash_of(key), found);
    return found ? slot_node(slots_[slot]) : no_node;
}

void KeyIndex::prefetch_key(Node node) const noexcept {
    if (node >= entries_.size())
        return;
    std::uint64_t place = entries_[node].place;
    if (place != dead && (place >> 24) < arena_.size())
        __builtin_prefetch(arena_.data() + (place >> 24));
}

// `count` is at most `lookahead`.
void KeyIndex::prefetch_lookups(const std::uint64_t *hashes, std::size_t count) const noexcept {
    std::size_t mask = slots_.size() - 1;
    // Three rounds request the slots, then the entries, then the key bytes. Each covers the whole
    // batch before the next reads what it asked for, so the memory waits overlap. A tag match is
    // taken unverified here: a wrong one just fetches a useless line, because the callers probe
    // again.
    for (std::size_t i = 0; i < count; ++i)
        __builtin_prefetch(&slots_[hashes[i] & mask]);
    // The first slot whose tag matches is almost always the key's.
    auto first_match = [&](std::uint64_t hash) -> Node {
        std::uint32_t tag = tag_for(hash);
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            std::uint32_t s = slots_[slot];
            if (s == 0)
                return no_node;
            if ((s >> node_bits_) == tag)
                return slot_node(s);
        }
    };
    Node matches[lookahead];
    for (std::size_t i = 0; i < count; ++i) {
        matches[i] = first_match(hashes[i]);
        if (matches[i] != no_node)
            __builtin_prefetch(&entries_[matches[i]]);
    }
    for (std::size_t i = 0; i < count; ++i)
        if (matches[i] != no_node)
            prefetch_key(matches[i]);
}

// Works in batches, 70 keys making 32, 32 and 6. `body` gets the index in the whole array.
template <class Body>
void KeyIndex::each_prefetched(const std::string_view *keys, std::size_t count, Body &&body) const {
    std::uint64_t hashes[lookahead];
    for (std::size_t start = 0; start < count; start += lookahead) {
        std::size_t n = std::min(lookahead, count - start);
        for (std::size_t i = 0; i < n; ++i)
            hashes[i] = hash_of(keys[start + i]);
        prefetch_lookups(hashes, n);
        for (std::size_t i = 0; i < n; ++i)
            body(start + i, hashes[i]);
    }
}

void KeyIndex::find_many(const std::string_view *keys, std::size_t count, Node *nodes) const noexcept {
    each_prefetched(keys, count, [&](std::size_t i, std::uint64_t hash) {
        std::string_view key = keys[i];
        if (key.empty()) {
            nodes[i] = entries_[0].place == dead ? no_node : 0;
            return;
        }
        bool found;
        std::size_t slot = probe(key, hash, found);
        nodes[i] = found ? slot_node(slots_[slot]) : no_node;
    });
}

void KeyIndex::store_many(const std::string_view *keys, std::size_t count, Value value, Node *nodes,
                          std::vector<std::pair<std::size_t, std::string>> &refused) {
    // A store may rehash in the middle of a batch. The hashes stay right, since they do not depend
    // on the table size, and the remaining prefetches merely lose their use. Each key is probed
    // afresh, so a key given twice finds the node of its first occurrence.
    each_prefetched(keys, count, [&](std::size_t i, std::uint64_t hash) {
        try {
            nodes[i] = keys[i].empty() ? store(keys[i], value) : store_hashed(keys[i], hash, value);
        } catch (const std::length_error &e) {
            nodes[i] = no_node;
            refused.emplace_back(i, e.what());
        }
    });
}

const KeyIndex::Value *KeyIndex::value(std::string_view key) const noexcept {
    Node node = find(key);
    return node == no_node ? nullptr : &entries_[node].value;
}

// Does not look for the key: the caller must know that it is absent and that a slot is free.
// Adding one to the node keeps 0 as the mark of an empty slot; node 5 among 16 slots is stored as
// tag << 4 | 6.
void KeyIndex::insert_slot(Node node, std::uint64_t hash) {
    std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    while (slots_[slot] != 0)
        slot = (slot + 1) & mask;
    slots_[slot] = tag_for(hash) << node_bits_ | (node + 1);
}

void KeyIndex::grow() {
    rehash(slots_.size() * 2);
}

// For 100 keys, 128 slots fall short (404 >= 384) and 256 are taken. The extra entry is node 0.
void KeyIndex::reserve(std::size_t count) {
    std::size_t slots = slots_.size();
    while (over_loaded(count + 1, slots))
        slots *= 2;
    if (slots != slots_.size())
        rehash(slots);
    entries_.reserve(count + 1);
}

void KeyIndex::rehash(std::size_t slots) {
    std::vector<std::uint32_t> old;
    old.swap(slots_);
    unsigned old_bits = node_bits_;
    try {
        size_slots(slots);
    } catch (...) {
        slots_.swap(old);
        node_bits_ = old_bits;
        throw;
    }
    // In entry order, which reads the arena front to back.
    for (std::size_t node = 1; node < entries_.size(); ++node)
        if (entries_[node].place != dead)
            insert_slot(static_cast<Node>(node), hash_of(key(static_cast<Node>(node))));
}

// Backward-shift deletion: later members of the probe run move up so that
// no lookup meets a gap before its key.
void KeyIndex::remove_slot(std::size_t slot) {
    std::size_t mask = slots_.size() - 1;
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
        // With 16 slots, a hole at 3 and a member at 5, home 4 stays, as its probe never crosses
        // 3, while home 2 moves into the hole. When the run wraps, with the hole at 14 and the
        // member at 1, home 15 stays and home 13 moves.
        std::size_t home = hash_of(key(slot_node(slots_[next]))) & mask;
        // Move the member into the hole unless its home lies after the
        // hole (cyclically) up to its own place.
        bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!stays) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = 0;
}

KeyIndex::Node KeyIndex::store(std::string_view key, Value value) {
    if (key.size() > max_key_length)
        throw std::length_error("trie key is too long");
    if (key.empty()) {
        // `version_` follows the set of keys, not the values, so overwriting a value keeps the
        // sorted order and cursor positions valid.
        if (entries_[0].place == dead) {
            entries_[0].place = 0;
            ++size_;
            ++version_;
        }
        entries_[0].value = value;
        return 0;
    }
    return store_hashed(key, hash_of(key), value);
}

KeyIndex::Node KeyIndex::store_hashed(std::string_view key, std::uint64_t hash, Value value) {
    if (key.size() > max_key_length)
        throw std::length_error("trie key is too long");
    bool found;
    std::size_t slot = probe(key, hash, found);
    if (found) {
        Node node = slot_node(slots_[slot]);
        entries_[node].value = value;
        return node;
    }
    // Counts the entries in use, so a freed number can still be given out when no new one can.
    if (entries_.size() - free_nodes_.size() >= no_node)
        throw std::length_error("trie holds too many keys");
    if ((arena_.size() + key.size()) >> 40)
        throw std::length_error("trie keys are too long in total");
    // Reserve everything first, so that a failed allocation leaves the
    // dictionary as it was.
    if (free_nodes_.empty())
        reserve_one_more(entries_);
    if (arena_.capacity() - arena_.size() < key.size())
        arena_.reserve(std::max(arena_.capacity() * 2, arena_.size() + key.size()));
    // Growing rebuilds `slots_`, so the slot found above may no longer be right; `insert_slot`
    // searches again.
    if (over_loaded(size_ + 1, slots_.size()))
        grow();
    std::uint64_t place = std::uint64_t(arena_.size()) << 24 | key.size();
    arena_.append(key);
    Node node;
    if (free_nodes_.empty()) {
        node = static_cast<Node>(entries_.size());
        entries_.push_back(Entry{place, value});
    } else {
        node = free_nodes_.back();
        free_nodes_.pop_back();
        entries_[node] = Entry{place, value};
    }
    insert_slot(node, hash);
    ++size_;
    ++version_;
    return node;
}

bool KeyIndex::erase(std::string_view key) {
    if (key.empty()) {
        if (entries_[0].place == dead)
            return false;
        entries_[0] = Entry{dead, 0};
        --size_;
        ++version_;
        return true;
    }
    bool found;
    std::size_t slot = probe(key, hash_of(key), found);
    if (!found)
        return false;
    Node node = slot_node(slots_[slot]);
    // Room for the freed number is made before the slot goes, so the later `push_back` cannot fail
    // with the key half erased.
    reserve_one_more(free_nodes_);
    remove_slot(slot);
    dead_bytes_ += key.size();
    entries_[node] = Entry{dead, 0};
    free_nodes_.push_back(node);
    --size_;
    ++version_;
    // 5000 dead bytes of 9000 set off a compaction, 5000 of 12000 do not. The fixed minimum keeps
    // a small arena from being copied again and again.
    if (dead_bytes_ > 4096 && dead_bytes_ * 2 > arena_.size())
        compact_arena();
    return true;
}

// Copies the live keys into a fresh arena; node numbers stay.
void KeyIndex::compact_arena() {
    std::string fresh;
    fresh.reserve(arena_.size() - dead_bytes_);
    for (std::size_t node = 1; node < entries_.size(); ++node) {
        Entry &e = entries_[node];
        if (e.place == dead)
            continue;
        std::string_view k = key(static_cast<Node>(node));
        e.place = std::uint64_t(fresh.size()) << 24 | k.size();
        fresh.append(k);
    }
    arena_.swap(fresh);
    dead_bytes_ = 0;
}

std::string_view KeyIndex::suffix(std::size_t node, std::size_t length) const {
    // The root names the empty key whether or not it is stored.
    if (node == 0 && length == 0)
        return {};
    if (!holds(node))
        throw std::invalid_argument("no key at node " + std::to_string(node));
    std::string_view k = key(static_cast<Node>(node));
    if (k.size() != length)
        throw std::invalid_argument("the key at node " + std::to_string(node) + " has length " +
                                    std::to_string(k.size()) + ", not " + std::to_string(length));
    return k;
}

void KeyIndex::ensure_sorted() const {
    if (sorted_version_ == version_)
        return;
    std::vector<Node> order;
    order.reserve(size_);
    for (std::size_t node = 0; node < entries_.size(); ++node)
        if (entries_[node].place != dead)
            order.push_back(static_cast<Node>(node));
    std::sort(order.begin(), order.end(), [this](Node a, Node b) { return key(a) < key(b); });
    sorted_.swap(order);
    sorted_version_ = version_;
}

KeyIndex::Node KeyIndex::next(Cursor &cursor) const {
    if (cursor.done_)
        return no_node;
    ensure_sorted();
    auto by_key = [this](Node node, std::string_view k) { return key(node) < k; };
    // Keys with the prefix stand together, beginning at its lower bound. After a change of keys
    // the saved position means nothing, so the cursor resumes behind the last key it returned:
    // after "b", with "b" erased and "c" added, it goes on to "c".
    if (!cursor.started_) {
        cursor.position_ = std::lower_bound(sorted_.begin(), sorted_.end(), std::string_view(cursor.prefix_), by_key) -
                           sorted_.begin();
        cursor.started_ = true;
    } else if (cursor.version_ != version_) {
        cursor.position_ = std::upper_bound(sorted_.begin(), sorted_.end(), std::string_view(cursor.last_),
                                            [this](std::string_view k, Node node) { return k < key(node); }) -
                           sorted_.begin();
    }
    cursor.version_ = version_;
    // The first key without the prefix ends the cursor for good, even if fitting keys are stored
    // later.
    if (cursor.position_ >= sorted_.size() || !key(sorted_[cursor.position_]).starts_with(cursor.prefix_)) {
        cursor.done_ = true;
        cursor.last_.clear();
        return no_node;
    }
    Node node = sorted_[cursor.position_++];
    // The text is copied because the key may be erased, and its number reused, before the next
    // call.
    cursor.last_.assign(key(node));
    return node;
}

// Goes by node number, without sorting. `from` is left just past the node returned, so the caller
// passes it back unchanged to go on.
KeyIndex::Node KeyIndex::next_node(std::size_t &from) const noexcept {
    while (from < entries_.size()) {
        std::size_t node = from++;
        if (entries_[node].place != dead)
            return static_cast<Node>(node);
    }
    return no_node;
}

// After the magic and the entry count, a dead entry is written as all ones and a live one as
// length, value and key bytes. Dead entries are kept so that node numbers survive a reload; an
// index without keys takes 8 + 8 + 8 = 24 bytes.
std::string KeyIndex::serialize() const {
    std::string out(magic, sizeof magic);
    put_u64(out, entries_.size());
    for (std::size_t node = 0; node < entries_.size(); ++node) {
        const Entry &e = entries_[node];
        if (e.place == dead) {
            put_u64(out, ~std::uint64_t{0});
            continue;
        }
        std::string_view k = key(static_cast<Node>(node));
        put_u64(out, k.size());
        put_u64(out, static_cast<std::uint64_t>(e.value));
        out.append(k);
    }
    return out;
}

KeyIndex KeyIndex::load(std::string_view data) {
    Reader in{data};
    if (in.bytes(sizeof magic) != std::string_view(magic, sizeof magic))
        throw std::invalid_argument("not trie data");
    std::uint64_t count = in.u64();
    // Each entry takes at least 8 bytes, which bounds a forged count.
    if (count == 0 || count >= no_node || count > (data.size() - in.at) / 8)
        throw std::invalid_argument("trie data has a bad entry count");
    KeyIndex trie;
    trie.entries_.assign(count, Entry{dead, 0});
    for (std::size_t node = 0; node < count; ++node) {
        std::uint64_t length = in.u64();
        if (length == ~std::uint64_t{0}) {
            // Node 0 stays out of the free list, as it can hold nothing but the empty key.
            if (node != 0)
                trie.free_nodes_.push_back(static_cast<Node>(node));
            continue;
        }
        if (length > max_key_length)
            throw std::invalid_argument("trie data has a bad key length");
        if ((length == 0) != (node == 0))
            throw std::invalid_argument("trie data has the empty key at another node than 0");
        Value value = static_cast<Value>(in.u64());
        std::string_view k = in.bytes(length);
        if (!text::is_utf8(k))
            throw std::invalid_argument("trie data holds a key that is not UTF-8");
        trie.entries_[node] = Entry{std::uint64_t(trie.arena_.size()) << 24 | length, value};
        trie.arena_.append(k);
        ++trie.size_;
    }
    if (in.at != data.size())
        throw std::invalid_argument("trie data has trailing bytes");
    // Free numbers are handed out lowest first after a load.
    std::reverse(trie.free_nodes_.begin(), trie.free_nodes_.end());
    // Node numbers, erased ones included, must fit beside the slots' tags.
    std::size_t slots = first_slots;
    // 1000 entries with ten live keys get 2048 slots: 16 would do for the keys, but their 4 bits
    // cannot hold number 999.
    while (over_loaded(count, slots))
        slots *= 2;
    trie.size_slots(slots);
    for (std::size_t node = 1; node < count; ++node) {
        if (trie.entries_[node].place == dead)
            continue;
        std::string_view k = trie.key(static_cast<Node>(node));
        std::uint64_t hash = hash_of(k);
        bool found;
        // `insert_slot` would accept a repeated key, so each is looked up first.
        trie.probe(k, hash, found);
        if (found)
            throw std::invalid_argument("trie data holds a key twice");
        trie.insert_slot(static_cast<Node>(node), hash);
    }
    return trie;
}

void KeyIndex::assign(KeyIndex &&other) noexcept {
    // The new version lies above both (7 and 3 give 8), so a cursor that has begun on either index
    // sees a change. It is computed before the move overwrites `version_`, and the sorted order is
    // marked stale to be built again.
    std::uint64_t version = std::max(version_, other.version_) + 1;
    *this = std::move(other);
    version_ = version;
    sorted_version_ = ~std::uint64_t{0};
}

}  // namespace korvo::trie
