"""korvo.data_structs.trees: TreeNode, the S-expression reader, indexing,
counting and the sequence and tree edit distances."""
import ctypes
import gc
import math
import pickle
import random
import subprocess
import sys
import types
import weakref

import pytest

from helpers import call_error, capi_entry, capsule_pointer

from korvo.data_structs import trees
from korvo.data_structs.trees import (
    TreeNode,
    calcEditDistance,
    calcTreeEditDistance,
    countElements,
    indexTree,
    parseSExpression,
)

MODULE = "korvo.data_structs.trees"


# ---------------------------------------------------------------- the reader


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ("", 0)),
        ("abc", ("abc", 3)),
        ("ab cd", ("ab", 2)),
        (" (a)", ("", 0)),
        (")", ("", 0)),
        ("(a b", (["a", "b"], 4)),
        ("(a (b", (["a", ["b"]], 5)),
        ("()", ([], 2)),
        ("(a () b)", (["a", "b"], 8)),
        ("(a  b )", (["a", "b"], 7)),
        ("x(y z)", (["y", "z"], 6)),
        ("((a)(b))", ([["a"], "b"], 7)),
        ("(a\tb)", (["a\tb"], 5)),
        ("(S (a) (b))", (["S", ["a"], ["b"]], 11)),
        ("(S (NP a) (VP b))", (["S", ["NP", "a"], ["VP", "b"]], 17)),
        ("(S (NP (a)) (VP (b)))", (["S", ["NP", ["a"]], ["VP", ["b"]]], 21)),
        ("(a (()) b) rest", (["a", "b"], 10)),
        ("(ä (ß 字) 😀)", (["ä", ["ß", "字"], "😀"], 11)),
    ],
)
def test_reader_table(text, expected):
    assert parseSExpression(text) == expected


@pytest.mark.parametrize(
    "text, start, expected",
    [
        ("ab cd", 3, ("cd", 5)),
        ("abc", 3, ("", 3)),
        ("abc", 10, ("", 10)),
        # Negative positions read as host string indexing does, on past 0.
        ("ab cd", -2, ("cdab", 2)),
        ("a )", -1, ("", -1)),
        ("(x)", -3, (["x"], 0)),
        ("x (y)", -3, (["y"], 0)),
    ],
)
def test_reader_start_positions(text, start, expected):
    assert parseSExpression(text, start) == expected
    assert parseSExpression(expr=text, i=start) == expected


def test_reader_errors():
    with pytest.raises(IndexError, match="^string index out of range$"):
        parseSExpression("abc", -4)

    class Text(str):
        pass

    assert call_error(parseSExpression, Text("(a)")) == (
        "Argument 'expr' has incorrect type (expected str, got Text)"
    )
    assert call_error(parseSExpression, b"(a)") == (
        "Argument 'expr' has incorrect type (expected str, got bytes)"
    )
    assert call_error(parseSExpression, None) == "object of type 'NoneType' has no len()"
    with pytest.raises(TypeError):
        parseSExpression("(a)", 1.5)
    with pytest.raises(OverflowError):
        parseSExpression("(a)", 2**31)
    assert parseSExpression("(a b)", 2**31 - 1) == ("", 2**31 - 1)
    assert call_error(parseSExpression) == (
        "parseSExpression() missing 1 required positional argument: 'expr'"
    )
    assert call_error(parseSExpression, "a", 0, 1) == (
        "parseSExpression() takes from 1 to 2 positional arguments but 3 were given"
    )


def test_reader_reads_nesting_deeper_than_the_recursion_limit():
    depth = 200_000
    value, end = parseSExpression("(" * depth + "x" + ")" * depth)
    assert end == 2 * depth + 1
    for _ in range(depth - 1):
        (value,) = value
    assert value == ["x"]


def test_reader_reads_what_tostr_writes():
    node = TreeNode("S").append("a").append(TreeNode("NP").append("b"))
    assert parseSExpression(node.toStr()) == (["S", ["a"], ["NP", ["b"]]], 16)


# ---------------------------------------------------------- indexing, counting


@pytest.mark.parametrize(
    "tree, labels, lefts",
    [
        (["S", ["NP", "a"], ["VP", "b"]], ["a", "NP", "b", "VP", "S"], [0, 0, 2, 2, 0]),
        (["S", ["NP", ["a"]], ["VP", ["b"]]], ["a", "NP", "b", "VP", "S"], [0, 0, 2, 2, 0]),
        ("word", ["word"], [0]),
        (["X"], ["X"], [0]),
        ([], [], []),
        (["S", ["A"], "b"], ["A", "b", "S"], [0, 1, 0]),
        ([["x", "y"], "z"], ["z", ["x", "y"]], [0, 0]),
        (("a", "b"), [("a", "b")], [0]),
        ([None, 1, [2.5, None]], [1, None, 2.5, None], [0, 1, 1, 0]),
    ],
)
def test_index_tree_table(tree, labels, lefts):
    assert indexTree(tree) == (labels, lefts)
    assert indexTree(tree=tree) == (labels, lefts)


@pytest.mark.parametrize(
    "tree, count",
    [([], 1), ("abc", 1), (["S", ["A"], "b"], 3), (["S", ["NP", "a"], ["VP", "b"]], 5), (["S", [], "b"], 3)],
)
def test_count_elements_table(tree, count):
    assert countElements(tree) == count


def test_index_tree_result_lists_are_fresh_and_labels_the_same_objects():
    label = object()
    labels, lefts = indexTree(["S", label])
    assert labels[0] is label
    labels.append("x")
    assert indexTree(["S", label])[0] == [label, "S"]


def test_list_subclasses_are_nodes():
    class Node(list):
        pass

    assert indexTree(Node(["S", Node(["A", "b"])])) == (["b", "A", "S"], [0, 0, 0])
    assert countElements(Node(["S", "a"])) == 2


def test_empty_list_below_the_root_is_refused_by_the_indexer():
    with pytest.raises(ValueError, match="empty list"):
        indexTree(["S", "a", []])
    with pytest.raises(ValueError, match="empty list"):
        calcTreeEditDistance(["S", []], "(S a)")
    # Counting still counts it, as one element.
    assert countElements(["S", "a", []]) == 3


def test_cyclic_lists_are_refused():
    tree = ["S", "a"]
    tree.append(tree)
    for function in (indexTree, countElements):
        with pytest.raises(ValueError, match="^tree holds a cycle$"):
            function(tree)
    with pytest.raises(ValueError, match="^tree holds a cycle$"):
        calcTreeEditDistance(tree, "(S a)")


def test_shared_sublists_are_not_cycles():
    shared = ["A", "x"]
    assert countElements(["S", shared, shared]) == 5
    assert indexTree(["S", shared, shared])[1] == [0, 0, 2, 2, 0]


def deep_chain(depth, label="n"):
    tree = [label, "leaf"]
    for _ in range(depth - 1):
        tree = [label, tree]
    return tree


def test_deep_trees_need_no_recursion():
    tree = deep_chain(100_000)
    assert countElements(tree) == 100_001
    labels, lefts = indexTree(tree)
    assert len(labels) == 100_001 and lefts == [0] * 100_001


# ------------------------------------------------------------- edit distance


def levenshtein_reference(seq1, seq2):
    """The table of the sequence edit distance, as the recurrence defines it."""
    m, n = len(seq1), len(seq2)
    memo = [[None] * (n + 1) for _ in range(m + 1)]
    for i in range(m + 1):
        memo[i][0] = i
    for j in range(n + 1):
        memo[0][j] = j
    for i in range(m):
        for j in range(n):
            keep = memo[i][j] + (0 if seq1[i] == seq2[j] else 1)
            memo[i + 1][j + 1] = min(memo[i][j + 1] + 1, memo[i + 1][j] + 1, keep)
    return memo[m][n]


NAN = float("nan")


@pytest.mark.parametrize(
    "seq1, seq2, distance",
    [
        ("flaw", "lawn", 2),
        ("", "abc", 3),
        ("abc", "", 3),
        ("abc", "abc", 0),
        (["a", "b"], ["b"], 1),
        ((1, 2, 3), [1, 3, 2], 2),
        ([NAN], [NAN], 1),
        ([1, 2.0, "x"], (1.0, 2, "x"), 0),
        ("ab", ["a", "b"], 0),
        ([True, 1], [1, True], 0),
        ("abc", "ca", 3),
        ([2**70, 3], [2**70, 4], 1),
        ("äß字😀", "ß字😀ä", 2),
    ],
)
def test_edit_distance_table(seq1, seq2, distance):
    assert calcEditDistance(seq1, seq2) == distance
    assert calcEditDistance(seq1=seq1, seq2=seq2) == distance


def test_edit_distance_matches_the_reference_on_random_sequences():
    rng = random.Random(5)
    for round_ in range(300):
        alphabet = "ab" if round_ % 3 == 0 else "abcdefgh" if round_ % 3 == 1 else [chr(0x4E00 + k) for k in range(400)]
        longest = 200 if round_ % 5 == 0 else 40
        a = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, longest)))
        b = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, longest)))
        expected = levenshtein_reference(a, b)
        assert calcEditDistance(a, b) == expected
        assert calcEditDistance(list(a), tuple(b)) == expected
        # Items compared through the host's ==.
        assert calcEditDistance([ord(c) + 0.0 for c in a], [ord(c) for c in b]) == expected


def test_edit_distance_of_long_texts():
    rng = random.Random(9)
    a = "".join(rng.choice("acgt") for _ in range(1000))
    b = list(a)
    for _ in range(40):
        b[rng.randrange(len(b))] = "x"
    b = "".join(b[:500] + b[510:]) + "tail"
    assert calcEditDistance(a, b) == levenshtein_reference(a, b)


class Sequence:
    """A sequence by length and integer indexing only."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def test_edit_distance_of_any_indexable_sequence():
    assert calcEditDistance(Sequence("flaw"), Sequence("lawn")) == 2
    assert calcEditDistance({0: "a", 1: "b"}, "ab") == 0


def test_edit_distance_errors():
    assert call_error(calcEditDistance, 5, "a") == "object of type 'int' has no len()"
    assert call_error(calcEditDistance, "a", None) == "object of type 'NoneType' has no len()"

    class Fails:
        def __eq__(self, other):
            raise RuntimeError("no comparing")

    with pytest.raises(RuntimeError, match="no comparing"):
        calcEditDistance([Fails()], ["a"])
    assert call_error(calcEditDistance, "a") == (
        "calcEditDistance() missing 1 required positional argument: 'seq2'"
    )


def test_edit_distance_compares_pairs_row_by_row():
    seen = []

    class Item:
        def __init__(self, name):
            self.name = name

        def __eq__(self, other):
            seen.append((self.name, other))
            return self.name == other

        __hash__ = None

    assert calcEditDistance([Item("a"), Item("b")], ["b", "c", "a"]) == 3
    assert seen == [("a", "b"), ("a", "c"), ("a", "a"), ("b", "b"), ("b", "c"), ("b", "a")]


def test_edit_distance_c_entry():
    signature, _ = capsule_pointer(trees, "calcEditDistance")
    assert signature == "PyObject *(PyObject *seq1, PyObject *seq2)"
    entry = capi_entry(trees, "calcEditDistance", ctypes.py_object, ctypes.py_object, ctypes.py_object)
    assert entry("flaw", "lawn") == 2
    with pytest.raises(TypeError, match="has no len"):
        entry(1, "a")


def test_reader_c_entry():
    signature, _ = capsule_pointer(trees, "parseSExpression")
    assert signature == "PyObject *(PyObject *expr, int const *i)"
    entry = capi_entry(
        trees, "parseSExpression", ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.c_int)
    )
    assert entry("(a b) c", None) == (["a", "b"], 5)
    assert entry("ab cd", ctypes.byref(ctypes.c_int(3))) == ("cd", 5)

    class Text(str):
        pass

    with pytest.raises(TypeError, match="^Expected unicode, got Text$"):
        entry(Text("(a)"), None)


# -------------------------------------------------------- tree edit distance


def tree_distance_reference(tree1, tree2):
    """The forest recurrence over post-order ranges, memoised, on nested lists."""
    labels1, lefts1 = indexTree(tree1)
    labels2, lefts2 = indexTree(tree2)
    memo = {}

    def inner(left1, right1, left2, right2):
        if right1 < left1:
            return max(right2 - left2 + 1, 0)
        if right2 < left2:
            return max(right1 - left1 + 1, 0)
        key = (left1, right1, left2, right2)
        if key in memo:
            return memo[key]
        r1, r2 = right1, right2
        v1 = 0 if labels1[r1] == labels2[r2] else 1
        v1 += inner(lefts1[r1], r1 - 1, lefts2[r2], r2 - 1)
        v1 += inner(left1, lefts1[r1] - 1, left2, lefts2[r2] - 1)
        v2 = inner(left1, right1, left2, right2 - 1) + 1
        v3 = inner(left1, right1 - 1, left2, right2) + 1
        memo[key] = v = min(v1, v2, v3)
        return v

    return inner(0, len(labels1) - 1, 0, len(labels2) - 1)


@pytest.mark.parametrize(
    "tree1, tree2, distance",
    [
        ("(a b c)", "(a c)", 1),
        ([], [], 0),
        ([], "(a b c)", 3),
        ("abc", "abc", 0),
        ("abc", "abd", 1),
        (["a", "b"], "(a b)", 0),
        ("(a b)", "(a c d)", 2),
        ("(a (b))", "(a (c) (d))", 2),
        ("(a (b))", "(a b)", 0),
        ("\n(a b)", "(a b)", 0),
        ("  (a b c)  ", "(a c)", 1),
        ("(S (NP a) (VP b))", "(S (VP b) (NP a))", 4),
        (5, 5, 0),
        (("a", "b"), ("a", "b"), 0),
        ([NAN], [NAN], 1),
        (["x", 1, 2.0], ["x", 1.0, 2], 0),
    ],
)
def test_tree_distance_table(tree1, tree2, distance):
    assert calcTreeEditDistance(tree1, tree2) == distance
    assert calcTreeEditDistance(tree2=tree2, tree1=tree1) == distance


def test_a_tree_node_is_a_one_node_tree_labelled_by_itself():
    def tree():
        root = TreeNode("a")
        root.append(TreeNode("b"))
        return root

    first, second = tree(), tree()
    assert calcTreeEditDistance(first, second) == 1
    assert calcTreeEditDistance(first, first) == 0
    assert calcTreeEditDistance(first.toStr(), second.toStr()) == 0


def random_tree(rng, size, labels):
    """A random nested-list tree of `size` nodes."""
    nodes = [[rng.choice(labels)] for _ in range(size)]
    for k in range(1, size):
        nodes[rng.randrange(k)].append(nodes[k])
    # Leaves as plain texts or as one-item lists, both are leaves.
    def simplify(node):
        if len(node) == 1 and rng.random() < 0.5:
            return node[0]
        return [node[0]] + [simplify(child) for child in node[1:]]

    return simplify(nodes[0])


def test_tree_distance_matches_the_reference_on_random_trees():
    rng = random.Random(3)
    for _ in range(250):
        labels = rng.choice(["ab", "abc", "abcdefg"])
        tree1 = random_tree(rng, rng.randint(1, 11), labels)
        tree2 = random_tree(rng, rng.randint(1, 11), labels)
        assert calcTreeEditDistance(tree1, tree2) == tree_distance_reference(tree1, tree2)


def test_tree_distance_of_large_trees():
    # Far beyond what a recursive evaluation could nest.
    left = deep_chain(1000, "a")
    right = deep_chain(1000, "a")
    right[1][0] = "b"
    assert calcTreeEditDistance(left, right) == 1
    assert calcTreeEditDistance(left, deep_chain(900, "a")) == 100


def test_tree_distance_with_host_compared_labels_on_large_trees():
    rng = random.Random(4)
    tree = random_tree(rng, 400, "abcdef")
    changed = random_tree(rng, 400, "abcdef")

    def relabel(node, to):
        if isinstance(node, list):
            return [to(node[0])] + [relabel(child, to) for child in node[1:]]
        return to(node)

    expected = calcTreeEditDistance(tree, changed)
    # Floats compare through the host's ==, equal to the integers of the
    # other tree.
    as_floats = relabel(tree, lambda label: float(ord(label)))
    as_ints = relabel(changed, ord)
    assert calcTreeEditDistance(as_floats, as_ints) == expected
    assert calcTreeEditDistance(as_floats, relabel(tree, ord)) == 0


def table_bytes(n, m):
    """What the README states the distance of trees of n and m nodes takes."""
    return 4 * (n * m + (n + 1) * (m + 1))


CHAIN_DISTANCE = """
import resource, sys
limit = int(sys.argv[2])
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
from korvo.data_structs import trees
n = int(sys.argv[1])
chain = "(a " * (n - 1) + "b" + ")" * (n - 1)
try:
    trees.calcTreeEditDistance(chain, chain)
except MemoryError as error:
    print(error)
"""


@pytest.mark.parametrize("nodes, limit", [
    (20_000, 2 << 30),  # more than the process may map
    (2_000_000, 0),  # more than any machine this runs on holds
])
def test_tree_distance_beyond_memory_names_the_size(nodes, limit):
    done = subprocess.run([sys.executable, "-c", CHAIN_DISTANCE, str(nodes), str(limit)], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"the tree edit distance of {nodes} and {nodes} nodes needs tables of "
                           f"{table_bytes(nodes, nodes)} bytes (4 bytes a cell of an n-by-m and an (n+1)-by-(m+1) "
                           "table), more than can be allocated\n")


def test_tree_distance_is_the_same_on_repeated_calls():
    tree1, tree2 = "(S (NP a b) (VP c))", "(S (NP a) (VP c d))"
    first = calcTreeEditDistance(tree1, tree2)
    assert first == 2 and calcTreeEditDistance(tree1, tree2) == first


def test_tree_distance_errors():
    for texts in (("", "(a)"), ("(a)", "  \n")):
        with pytest.raises(IndexError, match="^string index out of range$"):
            calcTreeEditDistance(*texts)

    class Text(str):
        pass

    assert call_error(calcTreeEditDistance, Text(" (a b)"), "(a)") == "Expected unicode, got Text"
    # A subclass text that is no S-expression is a one-node tree.
    assert calcTreeEditDistance(Text("a"), "a") == 0

    class Fails:
        def __eq__(self, other):
            raise RuntimeError("no comparing")

    with pytest.raises(RuntimeError, match="no comparing"):
        calcTreeEditDistance(Fails(), "a")
    assert call_error(calcTreeEditDistance, "(a)") == (
        "calcTreeEditDistance() missing 1 required positional argument: 'tree2'"
    )


@pytest.fixture
def replaced_index_tree():
    original = trees.indexTree

    def replace(function):
        trees.indexTree = function

    yield replace
    trees.indexTree = original


def test_tree_distance_uses_the_module_index_tree(replaced_index_tree):
    calls = []

    def index(tree):
        calls.append(tree)
        return indexTree(tree)

    replaced_index_tree(index)
    assert calcTreeEditDistance("(a b c)", ["a", "c"]) == 1
    assert calls == [["a", "b", "c"], ["a", "c"]]

    # Every node labelled alike: only the shapes count.
    replaced_index_tree(lambda tree: (["x"] * countElements(tree), indexTree(tree)[1]))
    assert calcTreeEditDistance("(a b c)", "(d e f)") == 0


@pytest.mark.parametrize(
    "result, error, message",
    [
        (([], [0]), ValueError, "1 left ranges"),
        ((["a", "b"], [0, 2]), ValueError, "left range 2 at index 1"),
        ((["a", "b"], [0, -1]), ValueError, "left range -1"),
        ((["a", "b", "c"], [0, 0, 1]), ValueError, "no post-order tree"),
        ((["a"], [0.0]), TypeError, "cannot be interpreted as an integer"),
        ((["a"], [0], []), ValueError, "too many values to unpack"),
        ((["a"],), ValueError, "not enough values to unpack"),
        (5, TypeError, "cannot unpack non-iterable int object"),
        ((("a",), [0]), TypeError, "Expected list, got tuple"),
        ((None, [0]), TypeError, "object of type 'NoneType' has no len()"),
    ],
)
def test_tree_distance_checks_the_index(replaced_index_tree, result, error, message):
    replaced_index_tree(lambda tree: result)
    with pytest.raises(error, match=message):
        calcTreeEditDistance("(a b)", "(a b)")


def test_tree_distance_accepts_a_forest_index(replaced_index_tree):
    # Two trees side by side, as a replaced indexer may give.
    replaced_index_tree(lambda tree: (["a", "b", "c"], [0, 1, 1]) if tree == "x" else (["a", "c"], [0, 1]))
    assert calcTreeEditDistance("x", "y") == 1


class RecordingShim:
    """Stands in for the build shim: records each declaration, returns the
    function unchanged."""

    def __init__(self):
        self.calls = []

    def returns(self, *args):
        self.calls.append(("returns", args))
        return lambda function: self._passed(function)

    def locals(self, **kwargs):
        self.calls.append(("locals", kwargs))
        return lambda function: self._passed(function)

    def _passed(self, function):
        self.calls.append(("function", function.__name__))
        return function


@pytest.fixture
def recording_shim():
    original = trees.buildshim
    trees.buildshim = shim = RecordingShim()
    yield shim
    trees.buildshim = original


def test_each_call_declares_its_inner_function(recording_shim):
    assert countElements(["a", "b"]) == 2
    assert recording_shim.calls == [
        ("returns", (int,)),
        ("function", "innerCount"),
        ("locals", {"numElems": int}),
        ("function", "innerCount"),
        ("locals", {"node": object}),
        ("function", "innerCount"),
    ]
    recording_shim.calls.clear()
    assert calcTreeEditDistance("(a b)", "(a)") == 1
    assert [call for call in recording_shim.calls if call[0] != "function"] == [
        ("returns", (int,)),
        ("locals", {"v1": int, "v2": int, "v3": int, "v": int}),
        ("locals", {"left2": int, "right2": int}),
        ("locals", {"left1": int, "right1": int}),
    ]


def test_inner_functions_work_when_called(recording_shim):
    kept = {}

    def keep(function):
        kept[function.__name__] = function
        return function

    recording_shim._passed = keep
    assert calcTreeEditDistance("(a b c)", "(a c)") == 1
    inner = kept["calcInnerDistance"]
    # The rows of the worked example.
    assert inner(0, 0, 0, 0) == 1
    assert inner(0, 1, 0, 0) == 1
    assert inner(0, 2, 0, 0) == 2
    assert inner(0, 0, 0, 1) == 2
    assert inner(0, 1, 0, 1) == 2
    assert inner(0, 2, 0, 1) == 1
    assert inner(0, -1, 0, 1) == 2 and inner(0, 2, 0, -1) == 3
    countElements(["a", ["b", "c"]])
    assert kept["innerCount"](["a", ["b", "c"]]) == 3


# ------------------------------------------------------------------ TreeNode


def test_leaves_print_in_parentheses():
    assert TreeNode("a").toStr() == "(a)" == str(TreeNode("a"))
    assert TreeNode("").toStr() == "()"


def test_chained_appends_build_a_tree():
    node = TreeNode("S")
    assert node.append("a").append(TreeNode("NP").append("b")) is node
    assert node.toStr() == "(S (a) (NP (b)))" == str(node)
    assert [type(child) for child in node.children] == [TreeNode, TreeNode]


def test_node_with_children_needs_a_label():
    node = TreeNode("").append("a")
    assert node.checkValid(False) is False
    assert node.checkValid() is False
    with pytest.raises(ValueError) as caught:
        node.toStr()
    assert caught.value.args == (("", node.children),)
    assert repr(node) == f"{MODULE}.fromS(__invalid__)"


def test_representation():
    assert repr(TreeNode("a")) == f"{MODULE}.fromS('(a)')"

    class Sub(TreeNode):
        pass

    assert repr(Sub("a")) == f"{__name__}.fromS('(a)')"


def test_check_valid():
    for leaf in (TreeNode("a"), TreeNode("")):
        assert leaf.checkValid() is True and leaf.checkValid(deep=False) is True
    assert TreeNode("S").append("a").checkValid(False) is True
    assert TreeNode("S").append("a").checkValid(deep=0) is True
    # The deep form tests every node below.
    inner_invalid = TreeNode("S").append(TreeNode("").append("a"))
    assert inner_invalid.checkValid(False) is True
    assert inner_invalid.checkValid() is False
    assert TreeNode("S").append(TreeNode("NP").append("a")).checkValid() is True


def test_none_label():
    node = TreeNode(None)
    assert node.label is None
    for call in (node.checkValid, node.toStr, lambda: str(node)):
        with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
            call()
    assert repr(node) == f"{MODULE}.fromS(__invalid__)"


def test_constructor_arguments():
    assert call_error(TreeNode) == "TreeNode.__init__() missing 1 required positional argument: 'label'"
    assert call_error(TreeNode, 5) == "Expected unicode, got int"
    assert call_error(TreeNode, "a", "b") == (
        "TreeNode.__init__() takes 2 positional arguments but 3 were given"
    )
    assert TreeNode(label="x").label == "x"

    class Text(str):
        pass

    assert call_error(TreeNode, Text("a")) == "Expected unicode, got Text"


def test_append_arguments():
    node = TreeNode("S")
    for value in (5, None, b"a"):
        assert call_error(node.append, value) == "No matching signature found"

    class Text(str):
        pass

    assert call_error(node.append, Text("a")) == (
        "Argument 'node' has incorrect type (expected str, got Text)"
    )

    class Sub(TreeNode):
        pass

    child = Sub("c")
    node.append(node=child)
    assert node.children == [child] and node.children[0] is child

    class SubNode(TreeNode):
        pass

    sub = SubNode("T")
    sub.append("x")
    assert type(sub.children[0]) is TreeNode
    assert call_error(node.append) == "TreeNode.append() missing 1 required positional argument: 'node'"


def test_label_attribute():
    node = TreeNode("a")
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        node.label = 5
    assert node.label == "a"
    node.label = "b"
    assert node.label == "b"
    del node.label
    assert node.label is None
    node.label = None
    assert node.label is None


def test_children_attribute_is_read_only_and_live():
    node = TreeNode("S")
    children = node.children
    assert children == [] and node.children is children
    children.append(TreeNode("x"))
    assert node.toStr() == "(S (x))"
    with pytest.raises(AttributeError):
        node.children = []
    with pytest.raises(AttributeError):
        del node.children


def test_unconstructed_node():
    node = TreeNode.__new__(TreeNode)
    assert node.label is None and node.children is None
    for value in ("a", TreeNode("a")):
        with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'append'$"):
            node.append(value)
    node.label = ""
    assert call_error(node.checkValid) == "object of type 'NoneType' has no len()"
    node.label = "a"
    assert node.checkValid(False) is True
    assert call_error(node.checkValid) == "'NoneType' object is not iterable"
    assert node.toStr() == "(a)"


def test_from_s_ignores_its_argument():
    for made in (TreeNode.fromS("(S a)"), TreeNode.fromS(""), TreeNode("x").fromS(expr=5)):
        assert type(made) is TreeNode and made.label == "" and made.children == []
    assert call_error(TreeNode.fromS) == "fromS() missing 1 required positional argument: 'expr'"


def test_children_of_other_types():
    node = TreeNode("S")
    node.children.append("text")
    with pytest.raises(TypeError, match=f"^Cannot convert str to {MODULE}.TreeNode$"):
        node.toStr()
    with pytest.raises(TypeError, match=f"^Cannot convert str to {MODULE}.TreeNode$"):
        node.checkValid()
    assert repr(node) == f"{MODULE}.fromS(__invalid__)"
    node.children[0] = None
    with pytest.raises(AttributeError, match="'toStr'"):
        node.toStr()
    with pytest.raises(AttributeError, match="'checkValid'"):
        node.checkValid()


def test_cyclic_nodes_are_refused():
    node = TreeNode("S")
    node.append(TreeNode("A").append(node))
    for call in (node.toStr, node.checkValid, lambda: str(node)):
        with pytest.raises(ValueError, match="^tree holds a cycle$"):
            call()
    assert repr(node) == f"{MODULE}.fromS(__invalid__)"
    # The same node twice side by side is no cycle.
    leaf = TreeNode("x")
    assert TreeNode("S").append(leaf).append(leaf).toStr() == "(S (x) (x))"


def test_deep_node_chains():
    root = node = TreeNode("n")
    for _ in range(100_000):
        child = TreeNode("n")
        node.append(child)
        node = child
    text = root.toStr()
    assert len(text) == 100_000 * 4 + 3 and text.startswith("(n (n (n")
    assert root.checkValid() is True
    node.label = ""
    node.append("x")
    assert root.checkValid() is False


class Shouting(TreeNode):
    """Replaces toStr; the module's own printing reaches it."""

    def toStr(self):
        return "<" + self.label.upper() + ">"


class Lenient(TreeNode):
    """Replaces checkValid."""

    def checkValid(self, deep=True):
        return True


def test_overriding_to_str_is_used_for_children_and_str():
    node = TreeNode("S").append(Shouting("np")).append("b")
    assert node.toStr() == "(S <NP> (b))"
    assert str(Shouting("x")) == "<X>"
    assert repr(Shouting("x")) == f"{__name__}.fromS('<X>')"


def test_overriding_to_str_result_type():
    class Wrong(TreeNode):
        def toStr(self):
            return 5

    class Empty(TreeNode):
        def toStr(self):
            return ""

    class Nothing(TreeNode):
        def toStr(self):
            return None

    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        TreeNode("S").append(Wrong("a")).toStr()
    # A blank goes only after a non-empty text.
    assert TreeNode("S").append(Empty("a")).append("b").toStr() == "(S (b))"
    assert TreeNode("S").append("a").append(Empty("b")).toStr() == "(S (a) )"
    with pytest.raises(TypeError):
        TreeNode("S").append(Nothing("a")).toStr()
    assert repr(Nothing("a")) == f"{__name__}.fromS(None)"


def test_overriding_check_valid_is_used_by_to_str():
    node = Lenient("").append("a")
    assert node.toStr() == "( (a))"
    # Called by name, the host's lookup picks the override.
    assert node.checkValid() is True
    # The native method stays reachable.
    assert TreeNode.checkValid(node) is False


def test_instance_level_override():
    node = Shouting("a")
    node.toStr = types.MethodType(lambda self: "[own]", node)
    assert TreeNode("S").append(node).toStr() == "(S [own])"


def test_nodes_compare_and_hash_by_identity():
    a, b = TreeNode("a"), TreeNode("a")
    assert a != b and a == a
    assert len({a, b}) == 2
    assert not hasattr(a, "__dict__")
    with pytest.raises(AttributeError):
        a.other = 1


def test_cycles_through_children_are_collected():
    class Node(TreeNode):
        pass

    node = Node("a")
    node.append(node)
    alive = weakref.ref(node)
    del node
    gc.collect()
    assert alive() is None


# ------------------------------------------------------------------ pickling


def test_pickled_tree_keeps_shape_and_labels():
    tree = TreeNode("S").append(TreeNode("NP").append("a")).append("b")
    restored = pickle.loads(pickle.dumps(tree))
    assert type(restored) is TreeNode
    assert restored.toStr() == tree.toStr() == "(S (NP (a)) (b))"
    assert restored.label == "S" and len(restored.children) == 2


def test_reduce_forms():
    tree = TreeNode("S")
    function, args, state = tree.__reduce__()
    assert function is trees._unpickle_TreeNode
    assert args == (TreeNode, 0xCCF372E, None) and state == ([], "S")
    bare = TreeNode.__new__(TreeNode)
    assert bare.__reduce__() == (trees._unpickle_TreeNode, (TreeNode, 0xCCF372E, (None, None)))
    restored = pickle.loads(pickle.dumps(bare))
    assert restored.label is None and restored.children is None


class Tagged(TreeNode):
    pass


def test_subclass_pickles_with_its_instance_dict():
    node = Tagged("S")
    node.append("a")
    node.tag = 7
    function, args, state = node.__reduce__()
    assert args == (Tagged, 0xCCF372E, None) and state[2] == {"tag": 7}
    restored = pickle.loads(pickle.dumps(node))
    assert type(restored) is Tagged and restored.tag == 7 and restored.toStr() == "(S (a))"
    # An empty dictionary still takes the set-state form.
    bare = Tagged.__new__(Tagged)
    assert bare.__reduce__()[2] == (None, None, {})


def test_unpickle_checks():
    with pytest.raises(pickle.PickleError) as caught:
        trees._unpickle_TreeNode(TreeNode, 1234, None)
    assert str(caught.value) == "Incompatible checksums (1234 vs 0xccf372e = (children, label))"
    assert call_error(trees._unpickle_TreeNode, TreeNode, 0xCCF372E, [[], "a"]) == "Expected tuple, got list"
    made = trees._unpickle_TreeNode(TreeNode, 0xCCF372E, None)
    assert made.label is None and made.children is None
    with pytest.raises(TypeError):
        trees._unpickle_TreeNode(int, 0xCCF372E, None)
    assert call_error(trees._unpickle_TreeNode, TreeNode, 0xCCF372E) == (
        "_unpickle_TreeNode() missing 1 required positional argument: 'state'"
    )


def test_setstate_checks():
    node = TreeNode("a")
    assert call_error(node.__setstate__, None) == "'NoneType' object is not subscriptable"
    assert call_error(node.__setstate__, [[], "a"]) == "Expected tuple, got list"
    assert call_error(node.__setstate__, ((), "a")) == "Expected list, got tuple"
    children = [TreeNode("x")]
    # The children are set before the label is tested.
    assert call_error(node.__setstate__, (children, 5)) == "Expected unicode, got int"
    assert node.children is children and node.label == "a"
    node.__setstate__((None, "b"))
    assert node.children is None and node.label == "b"


# ------------------------------------------------------------ the module


def test_module_attributes():
    assert trees.Tree is TreeNode
    assert trees.TreeNodeType is None
    assert TreeNode.__module__ == MODULE and TreeNode.__qualname__ == "TreeNode"
    assert trees.logger.name == MODULE
    assert trees.dprint == trees.logger.debug_print
    assert set(trees.__capi__) == {"parseSExpression", "calcEditDistance"}
    assert isinstance(TreeNode.__dict__["fromS"], staticmethod)
