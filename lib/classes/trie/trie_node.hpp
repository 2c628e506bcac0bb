// The instance data of a trie dictionary's node (korvo._pycedar.node): the
// dictionary and the track of one stored key. Shared so that a module that
// walks a dictionary's nodes can read a node's track without a host call.
#pragma once
#include <nanobind/nanobind.h>

#include "trie/key_index.hpp"

#include <cstdint>

namespace korvo::trie {

struct TrieNode {
    nanobind::object owner;
    KeyIndex::Node node;
    std::uint32_t length;
};

}  // namespace korvo::trie
