// korvo.data_structs.trees: labelled trees. The module loads in this order:
// its C-level table, the TreeNode class, the build shim and the logging
// module, its logger, TreeNodeType, the methods of TreeNode (some through the
// shim's declarators), Tree, the functions, and the pickle restorer. The
// files of trees/ bind the parts (trees/module.hpp).
#include <nanobind/nanobind.h>

#include "capi/trees.hpp"
#include "host/capi.hpp"
#include "host/entry.hpp"
#include "host/module.hpp"
#include "trees/helpers.hpp"
#include "trees/module.hpp"

namespace nb = nanobind;
namespace host = korvo::host;
namespace capi = korvo::capi::trees;
namespace tree_module = korvo::trees_module;

namespace {

PyObject *parse_entry(PyObject *expr, int const *i) {
    return host::entry_result([&] { return tree_module::parse_s_expression(expr, i ? *i : 0); });
}

PyObject *edit_distance_entry(PyObject *seq1, PyObject *seq2) {
    return host::entry_result([&] { return tree_module::calc_edit_distance(seq1, seq2); });
}

}  // namespace

KORVO_MODULE(trees, m) {
    m.doc() = "Labelled trees: TreeNode, the S-expression reader, post-order indexing, and sequence and tree "
              "edit distances";
    tree_module::refs.globals = m.attr("__dict__");
    tree_module::refs.open = nb::str("(");
    tree_module::refs.close = nb::str(")");
    tree_module::refs.blank = nb::str(" ");
    tree_module::refs.empty = nb::str("");

    host::publish<capi::ParseSExpression>(m, "parseSExpression", &parse_entry, capi::PARSE_S_EXPRESSION);
    host::publish<capi::CalcEditDistance>(m, "calcEditDistance", &edit_distance_entry, capi::CALC_EDIT_DISTANCE);

    tree_module::register_tree_node(m);

    nb::module_ shim = nb::module_::import_("korvo.backends.buildshim");
    m.attr("buildshim") = shim;
    nb::module_ logging = nb::module_::import_("korvo.common.logging");
    m.attr("logging") = logging;
    nb::object logger = logging.attr("getColorLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    m.attr("dprint") = logger.attr("debug_print");

    nb::handle node_type = tree_module::refs.node_type;
    nb::object node_type_declared = host::truth(shim.attr("compiled")) ? nb::borrow(node_type) : shim.attr("struct")();
    m.attr("TreeNodeType") = node_type_declared;

    tree_module::register_tree_node_methods(m, shim, node_type_declared);
    m.attr("Tree") = node_type;

    tree_module::register_parse_function(m);
    tree_module::register_index_functions(m, shim);
    tree_module::register_distance_functions(m, shim);
    tree_module::register_unpickle_function(m);
}
