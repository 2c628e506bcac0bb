/*
 * Checks the bracket reader, the post-order tools and the edit distances against hand-worked
 * values and slow reference versions. show turns the reader's flat item list into nested brackets,
 * so expected trees can be written as text. Trees are made as pre-order child counts,
 * post_order_from_arity turns these into arrays of leftmost descendants, and the tree distances
 * take those arrays with a callback that compares labels by post-order index. levenshtein_table
 * and Recurrence supply the expected numbers for random inputs from fixed seeds.
 */
#include "check.hpp"
#include "trees/edit_distance.hpp"
#include "trees/post_order.hpp"
#include "trees/sexpr.hpp"
#include "trees/tree_distance.hpp"

#include <map>
#include <random>
#include <string>
#include <tuple>

using namespace korvo::trees;

namespace {

// The reader's result written back as nested brackets: [a, [b, c]].
std::string show(const std::vector<std::uint32_t> &text, const SExprRead &read) {
    const auto n = static_cast<std::int64_t>(text.size());
    std::vector<std::string> shown(read.items.size());
    // below[k] lists the children of item k in reading order. Item 0 is the root and has no parent
    // to be filed under, so the loop starts at 1.
    std::vector<std::vector<std::size_t>> below(read.items.size());
    for (std::size_t k = 1; k < read.items.size(); ++k)
        below[read.items[k].parent].push_back(k);
    // Going backwards relies on each child standing after its parent in items: its text is
    // finished by the time the parent joins it, with no recursion.
    for (std::size_t k = read.items.size(); k-- > 0;) {
        const SExprItem &item = read.items[k];
        if (!item.group) {
            // A span may begin below 0 after a negative start. For "ab cd" read from -2 it runs
            // from -2 to 2, and adding n = 5 to the negative positions picks c, d, then a, b.
            for (std::int64_t p = item.begin; p < item.end; ++p)
                shown[k] += static_cast<char>(text[p < 0 ? p + n : p]);
            continue;
        }
        shown[k] = "[";
        for (std::size_t c = 0; c < below[k].size(); ++c)
            shown[k] += (c ? ", " : "") + shown[below[k][c]];
        shown[k] += "]";
    }
    return shown[0] + " @" + std::to_string(read.next);
}

std::string read_shown(const std::string &ascii, std::int64_t start = 0) {
    std::vector<std::uint32_t> text(ascii.begin(), ascii.end());
    return show(text, read_sexpr<std::uint32_t>(text, start));
}

}  // namespace

TEST(reader_follows_the_table) {
    // The number after @ is where reading stopped. A missing closing bracket ends the group at the
    // text's end, an inner empty group is dropped while an outermost one stays, and a tab counts
    // as part of the text, not as a separator.
    const std::pair<std::string, std::string> cases[] = {
        {"", " @0"},
        {"abc", "abc @3"},
        {"ab cd", "ab @2"},
        {" (a)", " @0"},
        {")", " @0"},
        {"(a b", "[a, b] @4"},
        {"(a (b", "[a, [b]] @5"},
        {"()", "[] @2"},
        {"(a () b)", "[a, b] @8"},
        {"(a  b )", "[a, b] @7"},
        {"x(y z)", "[y, z] @6"},
        {"((a)(b))", "[[a], b] @7"},
        {"(a\tb)", "[a\tb] @5"},
        {"(S (a) (b))", "[S, [a], [b]] @11"},
        {"(S (NP a) (VP b))", "[S, [NP, a], [VP, b]] @17"},
        {"(a (()) b)", "[a, b] @10"},
    };
    for (const auto &[text, expected] : cases)
        CHECK_EQ(read_shown(text), expected);
}

TEST(reader_start_positions) {
    CHECK_EQ(read_shown("ab cd", 3), std::string("cd @5"));
    // A start at or past the end reads nothing and comes back unchanged as the next position.
    CHECK_EQ(read_shown("abc", 3), std::string(" @3"));
    CHECK_EQ(read_shown("abc", 7), std::string(" @7"));
    // Negative positions count from the end and read on past 0.
    CHECK_EQ(read_shown("ab cd", -2), std::string("cdab @2"));
    CHECK_EQ(read_shown("a )", -1), std::string(" @-1"));
    CHECK_EQ(read_shown("(x)", -3), std::string("[x] @0"));
    std::vector<std::uint32_t> text = {'a', 'b', 'c'};
    // Three characters allow starts down to -3; -4 lies before the first one and is refused.
    CHECK_THROWS(PositionOutOfRange, read_sexpr<std::uint32_t>(text, -4));
}

TEST(reader_nests_deeper_than_any_call_stack) {
    const std::size_t depth = 1000000;
    std::string text(depth, '(');
    text += "x";
    std::vector<std::uint32_t> wide(text.begin(), text.end());
    SExprRead read = read_sexpr<std::uint32_t>(wide, 0);
    // Each bracket opens one group and the x adds one item. A reader that called itself per
    // bracket would need a million stack frames here.
    CHECK_EQ(read.items.size(), depth + 1);
    CHECK_EQ(read.next, static_cast<std::int64_t>(depth + 1));
}

TEST(reader_code_unit_widths_agree) {
    std::string text = "(S (NP a) (VP b))";
    std::vector<std::uint8_t> narrow(text.begin(), text.end());
    std::vector<std::uint16_t> middle(text.begin(), text.end());
    SExprRead a = read_sexpr<std::uint8_t>(narrow, 0);
    SExprRead b = read_sexpr<std::uint16_t>(middle, 0);
    CHECK_EQ(a.items.size(), b.items.size());
    CHECK_EQ(a.next, b.next);
}

TEST(post_order_numbers_children_first) {
    // [S, [NP, a], [VP, b]] in pre-order: S NP a VP b.
    std::vector<std::uint32_t> arity = {2, 1, 0, 1, 0};
    PostOrder order = post_order_from_arity(arity);
    // pre maps a post-order index to the pre-order one: a comes first in post-order and third in
    // pre-order, so pre[0] is 2. left holds the post-order index of the leftmost leaf under a
    // node, so b and VP both have 2.
    CHECK(order.pre == std::vector<std::uint32_t>({2, 1, 4, 3, 0}));
    CHECK(order.left == std::vector<std::uint32_t>({0, 0, 2, 2, 0}));
    // [S, [A], b]: a node without children gets its own index.
    order = post_order_from_arity(std::vector<std::uint32_t>{2, 0, 0});
    CHECK(order.left == std::vector<std::uint32_t>({0, 1, 0}));
    // The root announces two children but only one node follows.
    CHECK_THROWS(std::invalid_argument, post_order_from_arity(std::vector<std::uint32_t>{2, 0}));
}

TEST(forest_check) {
    CHECK(is_post_order_forest(std::vector<std::uint32_t>{0, 0, 2, 2, 0}));
    CHECK(is_post_order_forest(std::vector<std::uint32_t>{0, 1, 2}));
    CHECK(is_post_order_forest(std::vector<std::uint32_t>{}));
    // A left index may not exceed the node's own: node 0 cannot begin at 1.
    CHECK(!is_post_order_forest(std::vector<std::uint32_t>{1}));
    // Node 2 covers 1..2 while node 1 started at 0: the subtrees cross.
    CHECK(!is_post_order_forest(std::vector<std::uint32_t>{0, 0, 1}));
}

TEST(mirror_reverses_children) {
    // [S, [NP, a], [VP, b, c]]: post order a NP b c VP S.
    std::vector<std::uint32_t> left = {0, 0, 2, 3, 2, 0};
    // original leads from a mirrored index back to the input's: mirrored node 2 is VP, which was
    // 4.
    Mirrored m = mirror(left);
    // Mirrored: [S, [VP, c, b], [NP, a]]: c b VP a NP S.
    CHECK(m.original == std::vector<std::uint32_t>({3, 2, 4, 0, 1, 5}));
    CHECK(m.left == std::vector<std::uint32_t>({0, 1, 0, 3, 3, 0}));
}

namespace {

std::size_t levenshtein_table(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b) {
    // d[i][j] is the distance between the first i symbols of a and the first j of b. Column 0 and
    // row 0 hold pure deletions and insertions, so empty inputs need no case of their own.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j)
            d[i + 1][j + 1] = std::min({d[i][j + 1] + 1, d[i + 1][j] + 1, d[i][j] + (a[i] == b[j] ? 0 : 1)});
    return d[a.size()][b.size()];
}

std::vector<std::uint32_t> symbols(const std::string &s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(levenshtein_examples) {
    CHECK_EQ(levenshtein(symbols("flaw"), symbols("lawn")), 2u);
    CHECK_EQ(levenshtein(symbols(""), symbols("abc")), 3u);
    CHECK_EQ(levenshtein(symbols("abc"), symbols("abc")), 0u);
    CHECK_EQ(levenshtein(symbols("123"), symbols("132")), 2u);
}

TEST(levenshtein_matches_the_table) {
    std::mt19937 random(7);
    for (int round = 0; round < 600; ++round) {
        // Lengths across word boundaries; alphabets small and large (the
        // large ones take the sparse path).
        std::size_t alphabet = round % 3 == 0 ? 2 : round % 3 == 1 ? 5 : 2000;
        std::uniform_int_distribution<std::size_t> length(0, round % 4 == 0 ? 300 : 70);
        std::uniform_int_distribution<std::uint32_t> symbol(0, static_cast<std::uint32_t>(alphabet - 1));
        std::vector<std::uint32_t> a(length(random)), b(length(random));
        for (auto &x : a)
            x = symbol(random);
        for (auto &x : b)
            x = symbol(random);
        std::size_t expected = levenshtein_table(a, b);
        CHECK_EQ(levenshtein(a, b), expected);
        // The callback marks which symbols of b equal a[i]: a match at j = 70 sets bit 6 of word
        // 1. It only sets bits, so the words must come in cleared.
        auto by_rows = levenshtein_by_rows(a.size(), b.size(), [&](std::size_t i, std::uint64_t *bits) {
            for (std::size_t j = 0; j < b.size(); ++j)
                if (a[i] == b[j])
                    bits[j / 64] |= std::uint64_t(1) << (j % 64);
        });
        CHECK_EQ(by_rows, expected);
    }
}

namespace {

// The forest recurrence over ranges of post-order indexes, memoised.
struct Recurrence {
    const std::vector<std::uint32_t> &l1, &l2, &lab1, &lab2;
    std::map<std::tuple<int, int, int, int>, int> memo;

    // Distance between the forests of nodes a1..b1 and a2..b2, both ends included. A range that
    // ends before it starts is empty and costs the other's node count. Indexes are signed because
    // an empty range starting at 0 ends at -1.
    int d(int a1, int b1, int a2, int b2) {
        if (b1 < a1)
            return std::max(b2 - a2 + 1, 0);
        if (b2 < a2)
            return b1 - a1 + 1;
        auto key = std::make_tuple(a1, b1, a2, b2);
        if (auto found = memo.find(key); found != memo.end())
            return found->second;
        int r1 = b1, r2 = b2;
        // Pairing the two last roots splits the work: what lies below them is solved apart from
        // the forests to their left. The cast comes before the - 1, since an unsigned 0 would
        // wrap.
        int v1 = (lab1[r1] == lab2[r2] ? 0 : 1) + d(l1[r1], r1 - 1, l2[r2], r2 - 1) +
                 d(a1, int(l1[r1]) - 1, a2, int(l2[r2]) - 1);
        // Otherwise the last root of one side is dropped at a cost of 1, and its children become
        // roots of what remains.
        int v2 = d(a1, b1, a2, b2 - 1) + 1;
        int v3 = d(a1, b1 - 1, a2, b2) + 1;
        int v = std::min({v1, v2, v3});
        memo[key] = v;
        return v;
    }
};

// A random forest of `n` nodes in pre-order child counts; `shape` leans it.
std::vector<std::uint32_t> random_arity(std::mt19937 &random, std::size_t n, int shape, bool one_tree) {
    // Build parent links, then count children in pre-order.
    std::vector<std::vector<std::uint32_t>> children(n);
    std::vector<std::uint32_t> roots;
    for (std::uint32_t k = 0; k < n; ++k) {
        if (k == 0 || (!one_tree && random() % 5 == 0)) {
            roots.push_back(k);
            continue;
        }
        // Shape 0 picks any earlier node as parent, 1 makes a chain, 2 picks among the last three.
        // The parent is always below k, so no cycle can form; the min keeps k = 1 and k = 2 from
        // going under 0.
        std::uint32_t parent = shape == 0 ? random() % k : shape == 1 ? k - 1 : (k - 1) - random() % std::min<std::uint32_t>(k, 3);
        children[parent].push_back(k);
    }
    std::vector<std::uint32_t> arity;
    // Pushed in reverse, so that the first root, and later the first child, is popped first, which
    // gives pre-order.
    std::vector<std::uint32_t> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        std::uint32_t k = stack.back();
        stack.pop_back();
        arity.push_back(static_cast<std::uint32_t>(children[k].size()));
        for (auto c = children[k].rbegin(); c != children[k].rend(); ++c)
            stack.push_back(*c);
    }
    return arity;
}

}  // namespace

TEST(tree_distance_matches_the_recurrence) {
    std::mt19937 random(11);
    for (int round = 0; round < 400; ++round) {
        std::uniform_int_distribution<std::size_t> size(0, 12);
        bool one_tree = round % 2 == 0;
        PostOrder t1 = post_order_from_arity(random_arity(random, size(random), round % 3, one_tree));
        // The second shape follows round / 3, so all nine pairs of shapes come up.
        PostOrder t2 = post_order_from_arity(random_arity(random, size(random), (round / 3) % 3, one_tree));
        std::vector<std::uint32_t> lab1(t1.left.size()), lab2(t2.left.size());
        for (auto &x : lab1)
            x = random() % 3;
        for (auto &x : lab2)
            x = random() % 3;
        Recurrence reference{t1.left, t2.left, lab1, lab2, {}};
        int expected = reference.d(0, int(t1.left.size()) - 1, 0, int(t2.left.size()) - 1);
        auto same = [&](std::uint32_t i, std::uint32_t j) { return lab1[i] == lab2[j]; };
        CHECK_EQ(int(tree_edit_distance(std::span<const std::uint32_t>(t1.left), t2.left, same)), expected);
        CHECK_EQ(
            int(detail::zhang_shasha(std::span<const std::uint32_t>(t1.left), t2.left, same, korvo::io::no_progress())),
            expected);
        // Mirror images have the same distance.
        Mirrored m1 = mirror(t1.left), m2 = mirror(t2.left);
        // Labels keep the input's numbering, so mirrored indexes go through original first.
        auto mirrored_same = [&](std::uint32_t i, std::uint32_t j) {
            return lab1[m1.original[i]] == lab2[m2.original[j]];
        };
        CHECK_EQ(int(detail::zhang_shasha(std::span<const std::uint32_t>(m1.left), m2.left, mirrored_same,
                                          korvo::io::no_progress())),
                 expected);
    }
}

TEST(tree_distance_of_long_chains) {
    // A right-hand chain of 2000 nodes against itself with one label changed:
    // the mirrored direction keeps this quick.
    const std::uint32_t n = 2000;
    std::vector<std::uint32_t> arity;
    // Each pair adds an inner node, whose first child is the leaf after it and whose second child
    // is the next pair; the final 0 closes the last one.
    for (std::uint32_t k = 0; k + 1 < n; k += 2) {
        arity.push_back(2);
        arity.push_back(0);
    }
    arity.push_back(0);
    PostOrder t = post_order_from_arity(arity);
    // Node 5 matches nothing, itself included, so exactly one relabelling is needed.
    auto same = [&](std::uint32_t i, std::uint32_t j) { return i == j && i != 5; };
    CHECK_EQ(tree_edit_distance(std::span<const std::uint32_t>(t.left), t.left, same), 1u);
    struct Ticks : korvo::io::ProgressHook {
        int count = 0;
        void check() override { ++count; }
    } ticks;
    auto all_same = [](std::uint32_t, std::uint32_t) { return true; };
    CHECK_EQ(tree_edit_distance(std::span<const std::uint32_t>(t.left), t.left, all_same, ticks), 0u);
    CHECK(ticks.count > 0);
}
