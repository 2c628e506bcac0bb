// The parts of korvo.data_structs.trees. trees.cpp registers the module in
// its load order and publishes the C-level table; tree_node.cpp binds
// TreeNode; nested_lists.cpp the S-expression reader, indexTree and
// countElements; distances.cpp calcEditDistance and calcTreeEditDistance.
// What the parts use in common is in helpers.hpp.
//
// The two halves do not use each other: TreeNode is a native class with a
// children list and a text label; the functions work on nested-list trees
// ([label, child, ...], anything else a leaf) and compute in lib/trees.
// Nothing recurses over the depth of its input: tree walks keep their own
// stacks and refuse a tree that holds itself with ValueError.
#pragma once
#include <nanobind/nanobind.h>

#include "host/args.hpp"
#include "trees/post_order.hpp"

#include <cstdint>
#include <vector>

namespace korvo::trees_module {

namespace nb = nanobind;
namespace host = korvo::host;

// ------------------------------------------------------------------ TreeNode
// tree_node.cpp

// Creates the class, with its pickling methods, as TreeNode.
void register_tree_node(nb::module_ &m);
// Installs append, checkValid, fromS (through the shim's declarators, with
// the declared node type) and toStr.
void register_tree_node_methods(nb::module_ &m, nb::handle shim, nb::handle node_type_declared);
void register_unpickle_function(nb::module_ &m);

// ------------------------------------------------------ nested-list trees
// nested_lists.cpp

// The reader on exactly a host text ("Expected unicode" otherwise).
nb::object parse_s_expression(nb::handle expr, int start);

// A tree numbered in post order: its left array and its labels (held).
struct IndexedTree {
    std::vector<std::uint32_t> left;
    std::vector<nb::object> labels;
};
// The index of a nested-list tree, computed here.
IndexedTree index_nested_lists(nb::handle tree);

void register_parse_function(nb::module_ &m);
void register_index_functions(nb::module_ &m, nb::handle shim);

// ---------------------------------------------------------------- distances
// distances.cpp

nb::object calc_edit_distance(nb::handle seq1, nb::handle seq2);
void register_distance_functions(nb::module_ &m, nb::handle shim);

}  // namespace korvo::trees_module
