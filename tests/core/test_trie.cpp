#include "check.hpp"
#include "trie/byte_list.hpp"
#include "trie/key_index.hpp"

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using korvo::trie::KeyIndex;

namespace {

std::vector<std::string> walk(const KeyIndex &index, const std::string &prefix) {
    std::vector<std::string> keys;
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
    CHECK_EQ(index.store("ab", 7), ab);
    CHECK_EQ(*index.value("ab"), 7);
    CHECK_EQ(index.size(), 3u);
    CHECK_EQ(index.suffix(2, 2), "ab");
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
    CHECK_EQ(walk(index, "").back(), "\xe3\x81\x82");
    KeyIndex::Cursor cursor("a");
    CHECK_EQ(index.key(index.next(cursor)), "a");
    CHECK_EQ(index.key(index.next(cursor)), "ab");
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
    for (std::size_t cut = 0; cut < data.size(); cut += 7)
        CHECK_THROWS(std::invalid_argument, KeyIndex::load(std::string_view(data).substr(0, cut)));
    CHECK_THROWS(std::invalid_argument, KeyIndex::load(data + "x"));
    KeyIndex twice;
    twice.store("aa", 1);
    twice.store("ab", 2);
    std::string forged = twice.serialize();
    forged[forged.size() - 1] = 'a';
    CHECK_THROWS(std::invalid_argument, KeyIndex::load(forged));
    forged[forged.size() - 1] = '\xff';
    CHECK_THROWS(std::invalid_argument, KeyIndex::load(forged));
}

TEST(load_after_most_keys_were_erased) {
    KeyIndex index;
    for (int i = 0; i < 5000; ++i)
        index.store("key" + std::to_string(i), i);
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
    for (auto node = index.next_node(from); node != KeyIndex::no_node; node = index.next_node(from))
        nodes.push_back(node);
    CHECK(nodes == std::vector<KeyIndex::Node>({0, 1, 3}));
}

TEST(utf8_check) {
    CHECK(korvo::trie::valid_utf8("abc\xe3\x81\x82\xf0\x9f\x98\x80"));
    CHECK(!korvo::trie::valid_utf8("\xed\xa0\x80"));
    CHECK(!korvo::trie::valid_utf8("\xc0\x80"));
    CHECK(!korvo::trie::valid_utf8("\xe3\x81"));
}

TEST(randomised_against_a_map) {
    std::mt19937 rng(12345);
    KeyIndex index;
    std::map<std::string, long> model;
    auto random_key = [&] {
        std::string k;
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
        probes.push_back(k + "#");
    }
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
        std::size_t i = rng() % (model.size() + 1);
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
