/*
 * Exercises the key index and the structures around it: a byte list, track texts and the batches
 * that fill several indexes from lines. KeyIndex gives each key a node number that later calls use
 * as its handle, with node 0 for the empty key and a freed number going to a later new key. Many
 * tests therefore compare node numbers, not only keys. A track, written "(node,length)", names a
 * key stored in another index; the batch test follows tracks from field texts through records to
 * pairs of field and record.
 */
#include "check.hpp"
#include "text/utf8_escape.hpp"
#include "trie/byte_list.hpp"
#include "trie/key_index.hpp"
#include "trie/table_index.hpp"

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using korvo::trie::KeyIndex;

namespace {

std::vector<std::string> walk(const KeyIndex &index, const std::string &prefix) {
    std::vector<std::string> keys;
    // The cursor keeps the walk's place between calls, and next reports no_node once no key with
    // the prefix is left.
    KeyIndex::Cursor cursor(prefix);
    for (auto node = index.next(cursor); node != KeyIndex::no_node; node = index.next(cursor))
        keys.emplace_back(index.key(node));
    return keys;
}

}  // namespace

TEST(store_find_erase_and_tracks) {
    KeyIndex index;
    CHECK_EQ(index.find("a"), KeyIndex::no_node);
    auto a = index.store("a", 1);
    auto ab = index.store("ab", 2);
    CHECK_EQ(index.store(std::string("a\0b", 3), 3), 3u);
    CHECK_EQ(a, 1u);
    CHECK_EQ(ab, 2u);
    CHECK_EQ(index.size(), 3u);
    CHECK_EQ(*index.value("ab"), 2);
    // A known key keeps its node and only its value changes, so the size stays 3.
    CHECK_EQ(index.store("ab", 7), ab);
    CHECK_EQ(*index.value("ab"), 7);
    CHECK_EQ(index.size(), 3u);
    CHECK_EQ(index.suffix(2, 2), "ab");
    // suffix wants the exact length of the node's key, so 1 for the two-byte ab is refused, as is
    // a node not given out. The root with length 0 is answered even though no empty key was
    // stored.
    CHECK_THROWS(std::invalid_argument, index.suffix(2, 1));
    CHECK_THROWS(std::invalid_argument, index.suffix(9, 1));
    CHECK_EQ(index.suffix(0, 0), "");
    CHECK_THROWS(std::invalid_argument, index.suffix(0, 1));
    CHECK(index.erase("a"));
    CHECK(!index.erase("a"));
    CHECK_EQ(index.size(), 2u);
    CHECK_THROWS(std::invalid_argument, index.suffix(1, 1));
    // The freed node goes to the next new key.
    CHECK_EQ(index.store("zz", 5), 1u);
}

TEST(empty_key_is_the_root) {
    KeyIndex index;
    CHECK_EQ(index.find(""), KeyIndex::no_node);
    CHECK_EQ(index.store("", 4), 0u);
    CHECK_EQ(index.size(), 1u);
    CHECK_EQ(index.suffix(0, 0), "");
    CHECK_EQ(index.store("b", 1), 1u);
    CHECK(walk(index, "") == std::vector<std::string>({"", "b"}));
    CHECK(index.erase(""));
    CHECK_EQ(index.size(), 1u);
    CHECK_EQ(index.find(""), KeyIndex::no_node);
}

TEST(prefix_walk_in_byte_order_resumes_after_changes) {
    KeyIndex index;
    for (const char *k : {"b", "ab", "abc", "a", "abd", "ac", "\xe3\x81\x82"})
        index.store(k, 1);
    CHECK(walk(index, "ab") == std::vector<std::string>({"ab", "abc", "abd"}));
    CHECK(walk(index, "x").empty());
    CHECK_EQ(walk(index, "").size(), 7u);
    // Bytes are compared unsigned: 0xe3 comes after every ASCII letter, whatever the sign of char.
    CHECK_EQ(walk(index, "").back(), "\xe3\x81\x82");
    KeyIndex::Cursor cursor("a");
    CHECK_EQ(index.key(index.next(cursor)), "a");
    CHECK_EQ(index.key(index.next(cursor)), "ab");
    // The cursor stands after ab. abc goes before the walk reaches it, aba arrives ahead of the
    // cursor and is returned, and aa sorts behind it and is passed over.
    index.erase("abc");
    index.store("aba", 1);
    index.store("aa", 1);
    CHECK_EQ(index.key(index.next(cursor)), "aba");
    CHECK_EQ(index.key(index.next(cursor)), "abd");
    CHECK_EQ(index.key(index.next(cursor)), "ac");
    CHECK_EQ(index.next(cursor), KeyIndex::no_node);
    CHECK_EQ(index.next(cursor), KeyIndex::no_node);
}

TEST(serialize_keeps_nodes_and_load_checks_everything) {
    KeyIndex index;
    index.store("", 9);
    for (int i = 0; i < 100; ++i)
        index.store("k" + std::to_string(i), i);
    // Leaves gaps among the nodes, so comparing the find results below shows that node numbers
    // survive the round trip and that erased keys stay absent.
    for (int i = 0; i < 100; i += 3)
        index.erase("k" + std::to_string(i));
    std::string data = index.serialize();
    KeyIndex back = KeyIndex::load(data);
    CHECK_EQ(back.size(), index.size());
    for (int i = 0; i < 100; ++i) {
        std::string k = "k" + std::to_string(i);
        CHECK_EQ(back.find(k), index.find(k));
    }
    CHECK_EQ(*back.value(""), 9);
    CHECK(walk(back, "k1") == walk(index, "k1"));
    CHECK(back.store("new", 1) != KeyIndex::no_node);
    // Every cut is shorter than the data, starting with nothing at all, so none may load.
    for (std::size_t cut = 0; cut < data.size(); cut += 7)
        CHECK_THROWS(std::invalid_argument, KeyIndex::load(std::string_view(data).substr(0, cut)));
    CHECK_THROWS(std::invalid_argument, KeyIndex::load(data + "x"));
    KeyIndex twice;
    twice.store("aa", 1);
    twice.store("ab", 2);
    std::string forged = twice.serialize();
    // Only one byte changes and the length stays, so the refusal has to come from the contents.
    forged[forged.size() - 1] = 'a';
    CHECK_THROWS(std::invalid_argument, KeyIndex::load(forged));
    forged[forged.size() - 1] = '\xff';
    CHECK_THROWS(std::invalid_argument, KeyIndex::load(forged));
}

TEST(load_after_most_keys_were_erased) {
    KeyIndex index;
    for (int i = 0; i < 5000; ++i)
        index.store("key" + std::to_string(i), i);
    // Keeps ten of 5000 keys, the multiples of 500, so the loaded nodes are few and far apart.
    for (int i = 0; i < 5000; ++i)
        if (i % 500)
            index.erase("key" + std::to_string(i));
    KeyIndex back = KeyIndex::load(index.serialize());
    CHECK_EQ(back.size(), 10u);
    for (int i = 0; i < 5000; i += 500)
        CHECK_EQ(back.find("key" + std::to_string(i)), index.find("key" + std::to_string(i)));
    for (int i = 0; i < 5000; ++i)
        back.store("new" + std::to_string(i), i);
    CHECK_EQ(back.size(), 5010u);
    CHECK_EQ(*back.value("new4999"), 4999);
    CHECK_EQ(*back.value("key4500"), 4500);
}

TEST(node_order_walk) {
    KeyIndex index;
    index.store("b", 1);
    index.store("a", 2);
    index.store("", 3);
    index.store("c", 4);
    index.erase("a");
    std::vector<KeyIndex::Node> nodes;
    std::size_t from = 0;
    // next_node goes by number, not by bytes, and from carries the place. b, a, the empty key and
    // c got 1, 2, 0 and 3; erasing a leaves 0, 1, 3.
    for (auto node = index.next_node(from); node != KeyIndex::no_node; node = index.next_node(from))
        nodes.push_back(node);
    CHECK(nodes == std::vector<KeyIndex::Node>({0, 1, 3}));
}

TEST(utf8_check) {
    CHECK(korvo::text::is_utf8("abc\xe3\x81\x82\xf0\x9f\x98\x80"));
    // The refused strings are a surrogate, an overlong form of zero, and a character cut short
    // after two of its three bytes.
    CHECK(!korvo::text::is_utf8("\xed\xa0\x80"));
    CHECK(!korvo::text::is_utf8("\xc0\x80"));
    CHECK(!korvo::text::is_utf8("\xe3\x81"));
}

TEST(randomised_against_a_map) {
    std::mt19937 rng(12345);
    KeyIndex index;
    std::map<std::string, long> model;
    auto random_key = [&] {
        std::string k;
        // At most four bytes from three symbols make 1 + 3 + 9 + 27 + 81 = 121 keys, few enough
        // for stores, erases and walks to meet the same ones again and again.
        std::size_t n = rng() % 5;
        for (std::size_t i = 0; i < n; ++i)
            k.push_back("ab\0\xc3"[rng() % 3]);
        return k;
    };
    for (int step = 0; step < 20000; ++step) {
        std::string k = random_key();
        switch (rng() % 4) {
        case 0:
        case 1:
            index.store(k, step);
            model[k] = step;
            break;
        case 2:
            CHECK_EQ(index.erase(k), model.erase(k) == 1);
            break;
        default: {
            std::string prefix = k.substr(0, k.size() / 2);
            std::vector<std::string> expected;
            // std::map orders strings by unsigned bytes, like the index, so the keys with the
            // prefix form one run that begins at lower_bound.
            for (auto it = model.lower_bound(prefix); it != model.end() && it->first.starts_with(prefix); ++it)
                expected.push_back(it->first);
            CHECK(walk(index, prefix) == expected);
        }
        }
        CHECK_EQ(index.size(), model.size());
        const auto *v = index.value(k);
        auto it = model.find(k);
        CHECK_EQ(v != nullptr, it != model.end());
        if (v && it != model.end())
            CHECK_EQ(*v, it->second);
    }
    std::vector<std::string> probes;
    for (auto &[k, v] : model) {
        auto node = index.find(k);
        CHECK_EQ(index.suffix(node, k.size()), k);
        probes.push_back(k);
        // No random key contains #, so this probe has to miss, and hits and misses alternate in
        // the batch.
        probes.push_back(k + "#");
    }
    // The views point into probes, which must not grow from here on.
    std::vector<std::string_view> views(probes.begin(), probes.end());
    std::vector<KeyIndex::Node> nodes(views.size());
    index.find_many(views.data(), views.size(), nodes.data());
    for (std::size_t i = 0; i < views.size(); ++i)
        CHECK_EQ(nodes[i], index.find(views[i]));
}

TEST(byte_list_replaces_grows_and_reclaims) {
    korvo::trie::ByteList list;
    list.push_back("");
    list.resize_up(3);
    CHECK_EQ(list.size(), 3u);
    CHECK_EQ(list[2], "");
    list.set(2, "two");
    list.push_back(std::string("a\0b", 3));
    CHECK_EQ(list[2], "two");
    CHECK_EQ(list[3], std::string_view("a\0b", 3));
    std::mt19937 rng(7);
    std::vector<std::string> model(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        model[i] = std::string(list[i]);
    for (int step = 0; step < 50000; ++step) {
        // An i equal to the size means append. Otherwise, one time in five, the last entry goes
        // whatever i is, but never the only one left; in the other cases entry i is replaced.
        std::size_t i = rng() % (model.size() + 1);
        // Lengths from 0 to 39 make replacements both shrink and outgrow the old entry, and the
        // letter changes with each step so that leftover bytes would show.
        std::string value(rng() % 40, char('a' + step % 26));
        if (i == model.size()) {
            list.push_back(value);
            model.push_back(value);
        } else if (rng() % 5 == 0 && model.size() > 1) {
            list.pop_back();
            model.pop_back();
        } else {
            list.set(i, value);
            model[i] = value;
        }
    }
    CHECK_EQ(list.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i)
        CHECK_EQ(list[i], model[i]);
}

TEST(store_many_gives_the_nodes_of_stores_one_by_one) {
    std::mt19937 rng(7);
    std::vector<std::string> texts;
    // 3000 draws from 900 numbers repeat many keys, so the batch also has to give a repeated key
    // the node of its first copy.
    for (int i = 0; i < 3000; ++i)
        texts.push_back(std::to_string(rng() % 900) + (i % 7 ? "" : " x"));
    texts.push_back("");
    // One byte over the limit, with a good key after it: a refusal must not stop the batch.
    texts.push_back(std::string(KeyIndex::max_key_length + 1, 'k'));
    texts.push_back("after");
    std::vector<std::string_view> keys(texts.begin(), texts.end());
    KeyIndex one, many;
    std::vector<KeyIndex::Node> expected;
    for (std::string_view key : keys) {
        try {
            expected.push_back(one.store(key, 1));
        } catch (const std::length_error &) {
            // store throws for the long key, while store_many leaves no_node in its slot and lists
            // its position in refused.
            expected.push_back(KeyIndex::no_node);
        }
    }
    std::vector<KeyIndex::Node> nodes(keys.size());
    std::vector<std::pair<std::size_t, std::string>> refused;
    many.store_many(keys.data(), keys.size(), 1, nodes.data(), refused);
    CHECK(nodes == expected);
    CHECK_EQ(refused.size(), 1u);
    CHECK_EQ(refused[0].first, keys.size() - 2);
    CHECK_EQ(many.size(), one.size());
    std::vector<KeyIndex::Node> found(keys.size());
    many.find_many(keys.data(), keys.size(), found.data());
    CHECK(found == expected);
}

TEST(track_texts_and_stripped_pieces) {
    std::string text;
    korvo::trie::append_track(text, 12, 3);
    CHECK_EQ(text, "(12,3)");
    std::size_t node = 0, length = 0;
    CHECK(korvo::trie::read_track("(12,3)", node, length));
    CHECK_EQ(node, 12u);
    CHECK_EQ(length, 3u);
    for (const char *bad : {"(-1,-1)", "(1)", "(x,1)", "(1,2", "", "(,)"})
        CHECK(!korvo::trie::read_track(bad, node, length));
    std::vector<std::string_view> pieces;
    // Six bars are two separators with an empty piece between them, which is kept. Stripping
    // covers U+3000 and the line end as well as blanks.
    korvo::trie::cut_stripped(" a |||b\u3000|||||| c\n", "|||", pieces);
    CHECK(pieces == (std::vector<std::string_view>{"a", "b", "", "c"}));
}

// The worked example: two lines, target keys, key type "src".
TEST(batches_index_the_worked_example) {
    using namespace korvo::trie;
    const char *lines[] = {"das haus ||| house ||| 0.5 ||| 0-0 1-1\n",
                           "das haus ||| home |COL| house ||| 0.25 ||| 0-0 1-1\n"};
    KeyIndex fields, records, sources, targets, column0, column1;
    FieldBatch field_batch(true);
    CHECK(!field_batch.takes("no target"));
    for (const char *line : lines) {
        CHECK(field_batch.takes(line));
        field_batch.add(line);
    }
    std::vector<std::pair<std::string, std::string>> refused;
    field_batch.store(fields, refused);
    CHECK(refused.empty() && field_batch.empty());
    // The first line brings four fields. The second adds its whole target, 0.25, and home, cut
    // from the target at |COL|; its other texts are there already.
    CHECK_EQ(fields.size(), 7u);
    for (const char *key : {"das haus", "house", "0.5", "0-0 1-1", "home |COL| house", "0.25", "home"})
        CHECK(fields.find(key) != KeyIndex::no_node);

    RecordBatch record_batch;
    for (const char *line : lines)
        record_batch.add(line);
    // Records are written as tracks, so the fields must be stored first: their nodes are part of
    // the record text.
    record_batch.store(fields, records);
    CHECK_EQ(records.size(), 2u);
    auto track = [&](std::string_view field) {
        std::string t;
        append_track(t, fields.find(field), field.size());
        return t;
    };
    std::string r1 = track("das haus") + " | " + track("house") + " | " + track("0.5") + " | " + track("0-0 1-1");
    std::string r2 =
        track("das haus") + " | " + track("home |COL| house") + " | " + track("0.25") + " | " + track("0-0 1-1");
    CHECK(records.find(r1) != KeyIndex::no_node && records.find(r2) != KeyIndex::no_node);

    PairBatch pairs(fields, true);
    std::size_t from = 0;
    for (KeyIndex::Node node = records.next_node(from); node != KeyIndex::no_node; node = records.next_node(from))
        CHECK(pairs.add(node, records.key(node)));
    // A track with -1 does not read as node and length, so the record is turned down.
    CHECK(!pairs.add(1, "(-1,-1) | (1,2)"));
    CHECK_EQ(pairs.columns(), 2u);
    pairs.store({&sources}, {{&targets}, {&column0}, {&column1}});
    auto record_track = [&](const std::string &r) {
        std::string t;
        append_track(t, records.find(r), r.size());
        return t;
    };
    // A pair's key is the field's track, then the record's, so one field found in two records
    // gives two keys.
    CHECK(sources.find(track("das haus") + " | " + record_track(r1)) != KeyIndex::no_node);
    CHECK(sources.find(track("das haus") + " | " + record_track(r2)) != KeyIndex::no_node);
    CHECK(targets.find(track("house") + " | " + record_track(r1)) != KeyIndex::no_node);
    CHECK(targets.find(track("home |COL| house") + " | " + record_track(r2)) != KeyIndex::no_node);
    // Only a target with |COL| feeds the column indexes, so the first line's plain house adds
    // nothing to them.
    CHECK_EQ(column0.size(), 1u);
    CHECK(column0.find(track("home") + " | " + record_track(r2)) != KeyIndex::no_node);
    CHECK(column1.find(track("house") + " | " + record_track(r2)) != KeyIndex::no_node);
    CHECK_EQ(sources.size() + targets.size(), 4u);
}
