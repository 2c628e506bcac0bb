// A dictionary from byte-string keys to 64-bit integers with exact lookup,
// prefix enumeration and stable node numbers.
//
// Every key is one entry: its bytes live in one arena, and an open-addressing
// table of 32-bit slots (linear probing; each slot holds an entry number and,
// in the bits the number does not need, a tag of the key's hash) finds the
// entry of a key. An exact lookup therefore reads one table slot,
// one entry and the key's bytes, whatever the key's length; prefix queries
// walk a sorted view of the keys that is built on the first query after a
// change and kept until the next change.
//
// Node numbers are entry numbers. The empty key, when stored, is always node
// 0 (the root); other keys get numbers from 1, and the number of an erased key
// is given to a later key. A track is (node number, key length in bytes): it
// stays valid while the dictionary is unchanged and after serialize/load,
// which keep every node number.
//
// Enumeration order of prefix queries (`next`): keys in ascending order of
// their bytes, which for UTF-8 is the order of their code points; the empty
// key first. `next_node` walks all keys in node order instead.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::trie {

class KeyIndex {
public:
    using Value = std::int64_t;
    using Node = std::uint32_t;
    static constexpr Node no_node = UINT32_MAX;
    static constexpr std::size_t max_key_length = (std::size_t{1} << 24) - 1;

    KeyIndex();

    // The node of `key`, or no_node.
    Node find(std::string_view key) const noexcept;
    // find() of each of `count` keys into `nodes`. The memory each lookup
    // will read is requested for all keys first, so that their cache misses
    // overlap instead of following one another.
    void find_many(const std::string_view *keys, std::size_t count, Node *nodes) const noexcept;
    // Requests the memory that key(node) will read: its entry first, then
    // (once the entry has arrived, so call it later) its bytes.
    void prefetch_entry(Node node) const noexcept {
        if (node < entries_.size())
            __builtin_prefetch(&entries_[node]);
    }
    void prefetch_key(Node node) const noexcept;
    // The stored value of `key`, or nullptr when absent.
    const Value *value(std::string_view key) const noexcept;
    // Stores `value` under `key` (adding or replacing) and returns its node.
    // Throws std::length_error for a key longer than max_key_length.
    Node store(std::string_view key, Value value);
    // store() of each of `count` keys in turn, with the memory that each will
    // read requested ahead as find_many() does; the nodes go to `nodes`. A
    // key that store() refuses gets no_node, and its index and the reason go
    // to `refused`.
    void store_many(const std::string_view *keys, std::size_t count, Value value, Node *nodes,
                    std::vector<std::pair<std::size_t, std::string>> &refused);
    // Makes room for `count` keys in all, so that storing up to that many
    // moves nothing; nodes and tracks stay as they are.
    void reserve(std::size_t count);
    // Removes `key`; false when it was absent.
    bool erase(std::string_view key);

    std::size_t size() const noexcept { return size_; }
    // Changes with every store or erase; cursors use it to notice changes.
    std::uint64_t version() const noexcept { return version_; }

    // Whether `node` holds a key now.
    bool holds(std::size_t node) const noexcept;
    // Key and value of a node that holds a key.
    std::string_view key(Node node) const noexcept;
    Value value_at(Node node) const noexcept { return entries_[node].value; }
    // The key that the track (node, length) names; (0, 0), the root, names
    // the empty key even when it is not stored. Throws
    // std::invalid_argument when the node holds no key or its key has
    // another length.
    std::string_view suffix(std::size_t node, std::size_t length) const;

    // Walks the keys that start with a prefix, in enumeration order. A
    // cursor survives changes of the dictionary: after one it resumes with
    // the first key after the last one it gave.
    class Cursor {
    public:
        explicit Cursor(std::string prefix) : prefix_(std::move(prefix)) {}

    private:
        friend class KeyIndex;
        std::string prefix_;
        std::string last_;
        std::size_t position_ = 0;
        std::uint64_t version_ = 0;
        bool started_ = false;
        bool done_ = false;
    };
    // The node of the next key, or no_node when the walk is over.
    Node next(Cursor &cursor) const;

    // The first node at or after `from` that holds a key, or no_node;
    // `from` moves past it. Walks all keys in node order without sorting.
    Node next_node(std::size_t &from) const noexcept;

    // A byte form that load() reads back with the same keys, values and
    // node numbers.
    std::string serialize() const;
    // Reads a serialized form, checking all of it first: a truncated or
    // inconsistent form, a key that is not UTF-8, a duplicate key or an
    // empty key anywhere but node 0 throws std::invalid_argument.
    static KeyIndex load(std::string_view data);
    // Takes over the contents of `other`; cursors of this index see a
    // change.
    void assign(KeyIndex &&other) noexcept;

private:
    struct Entry {
        std::uint64_t place;  // arena offset << 24 | key length; dead when ~0
        Value value;
    };
    static constexpr std::uint64_t dead = ~std::uint64_t{0};

    std::size_t probe(std::string_view key, std::uint64_t hash, bool &found) const noexcept;
    Node store_hashed(std::string_view key, std::uint64_t hash, Value value);
    // Requests the slots, then the entries, then the key bytes that looking
    // up `count` keys of these hashes will read.
    void prefetch_lookups(const std::uint64_t *hashes, std::size_t count) const noexcept;
    // Calls body(i, hash of keys[i]) for each key in order, the lookups of
    // a batch requested ahead.
    template <class Body>
    void each_prefetched(const std::string_view *keys, std::size_t count, Body &&body) const;
    void grow();
    void rehash(std::size_t slots);
    void size_slots(std::size_t count);
    std::uint32_t tag_for(std::uint64_t hash) const noexcept {
        return static_cast<std::uint32_t>(hash >> 32) >> node_bits_;
    }
    Node slot_node(std::uint32_t slot) const noexcept {
        return (slot & ((std::uint32_t{1} << node_bits_) - 1)) - 1;
    }
    void insert_slot(Node node, std::uint64_t hash);
    void remove_slot(std::size_t slot);
    void ensure_sorted() const;
    void compact_arena();

    std::vector<Entry> entries_;        // entry 0 belongs to the empty key
    std::vector<Node> free_nodes_;      // numbers of erased keys, reused last first
    // tag << node_bits_ | node + 1, 0 when free. The table is at most 3/4
    // full, and erased numbers are reused, so every node number is below
    // its size, 2 ** node_bits_.
    std::vector<std::uint32_t> slots_;
    unsigned node_bits_ = 0;
    std::string arena_;
    std::size_t dead_bytes_ = 0;
    std::size_t size_ = 0;
    std::uint64_t version_ = 0;
    mutable std::vector<Node> sorted_;
    mutable std::uint64_t sorted_version_ = ~std::uint64_t{0};
};

}  // namespace korvo::trie
