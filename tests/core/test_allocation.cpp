// Memory that runs out: a table that cannot be allocated is told by its name
// and the bytes it asked for, and what was built before stays usable. The
// program's own operator new fails every allocation from a given size on.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "align/allocation.hpp"
#include "align/em.hpp"
#include "align/outputs.hpp"
#include "align/tables.hpp"
#include "text/interner.hpp"
#include "check.hpp"

namespace {

// While non-zero, allocations of at least this many bytes fail.
std::atomic<std::size_t> failing_from{0};

// Allocations from `bytes` on fail while it lives.
struct Failing {
    explicit Failing(std::size_t bytes) { failing_from = bytes; }
    ~Failing() { failing_from = 0; }
};

}  // namespace

void *operator new(std::size_t size) {
    const std::size_t limit = failing_from;
    if (limit && size >= limit) throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

using namespace korvo::align;

namespace {

// One pair of 100 distinct source and 100 distinct target words: 10,000
// co-occurring cells in 100 rows.
struct Square {
    std::vector<uint32_t> src, trg;
    std::vector<uint64_t> so{0, 100}, to{0, 100};
    Square() {
        for (uint32_t w = 0; w < 100; ++w) {
            src.push_back(w);
            trg.push_back(w);
        }
    }
    PairsView view() const { return {{src, so}, {trg, to}}; }
};

std::string failure(const std::function<void()> &body) {
    try {
        body();
    } catch (const TableAllocationError &e) {
        return e.what();
    } catch (const std::bad_alloc &) {
        return "a bad_alloc that names no table";
    }
    return "no failure";
}

korvo::io::ProgressHook quiet;

}  // namespace

TEST(translation_table_names_its_bytes) {
    Square c;
    // The pattern: 10,000 target ids of 4 bytes.
    CHECK_EQ(failure([&] {
                 Failing failing(40000);
                 cooccurrence_pattern(c.view(), 100, 100);
             }),
             std::string("cannot allocate the translation table: 40000 bytes"));
    // The values: one per cell and one per row, of 8 bytes.
    PatternPtr pattern = cooccurrence_pattern(c.view(), 100, 100);
    CHECK_EQ(failure([&] {
                 Failing failing(80000);
                 TransTable::constant(pattern, 0.01);
             }),
             std::string("cannot allocate the translation table: 80800 bytes"));
}

TEST(count_table_of_an_e_step_names_itself) {
    Square c;
    TransTable t = TransTable::constant(cooccurrence_pattern(c.view(), 100, 100), 0.01);
    TransTable counts;
    CHECK_EQ(failure([&] {
                 Failing failing(80000);
                 expect_model1(c.view(), t, counts, quiet);
             }),
             std::string("cannot allocate the translation count table: 80800 bytes"));
}

TEST(alignment_slab_that_cannot_be_made_leaves_the_table_whole) {
    for (auto [base, name] : {std::pair{AlignTable::Base::Uniform, "alignment table"},
                              std::pair{AlignTable::Base::Zero, "alignment count table"}}) {
        AlignTable a(101, 100, base);
        const double before = a.at(98, 99, 0, 0);
        CHECK_EQ(failure([&] {
                     Failing failing(80000);
                     a.slab(98, 99, 100, 100);
                 }),
                 "cannot allocate the " + std::string(name) + ": 80800 bytes");
        CHECK(a.find(98, 99) == nullptr);
        CHECK_EQ(a.at(98, 99, 0, 0), before);
        // A slab that grows past what memory holds keeps its cells.
        a.slab(98, 99, 10, 10).block[1 * 10 + 1] = 0.5;
        CHECK_EQ(failure([&] {
                     Failing failing(80000);
                     a.slab(98, 99, 100, 100);
                 }),
                 "cannot allocate the " + std::string(name) + ": 80800 bytes");
        CHECK_EQ(a.at(98, 99, 1, 1), 0.5);
    }
}

TEST(memory_is_named_by_the_innermost_step_that_knows_what_it_was_for) {
    using korvo::memory::AllocationError;
    using korvo::memory::allocating_for;
    auto told = [](const std::function<void()> &body) -> std::string {
        try {
            allocating_for("memory for training", body);
        } catch (const AllocationError &e) {
            return e.what();
        }
        return "no failure";
    };
    // The bytes of a request nobody named, with the step's name.
    CHECK_EQ(told([] { throw AllocationError({}, 4096); }), std::string("cannot allocate memory for training: 4096 bytes"));
    // A step within that knows better keeps its name and bytes.
    CHECK_EQ(told([] { allocating_for("the source corpus", [] { throw AllocationError({}, 64); }); }),
             std::string("cannot allocate the source corpus: 64 bytes"));
    Square c;
    TransTable t = TransTable::constant(cooccurrence_pattern(c.view(), 100, 100), 0.01);
    TransTable counts;
    CHECK_EQ(told([&] {
                 Failing failing(80000);
                 expect_model1(c.view(), t, counts, quiet);
             }),
             std::string("cannot allocate the translation count table: 80800 bytes"));
    // A bare std::bad_alloc has no bytes to tell.
    CHECK_EQ(told([] { throw std::bad_alloc(); }), std::string("cannot allocate memory for training"));
    CHECK_EQ(told([] {}), std::string("no failure"));
}

namespace {

struct Text : Sink {
    std::string text;
    void write(std::string_view t) override { text += t; }
};

// The scores and links of write_outputs, as texts.
struct PairTexts : OutputFiles {
    Text scores, links;
    Sink &open(Output output) override { return output == Output::Scores ? scores : links; }
    void close(Output) override {}
    std::unique_ptr<Progress> watch(Output) override { return std::make_unique<Progress>(); }
};

}  // namespace

TEST(scores_and_links_without_the_memory_to_keep_the_links_get_a_pass_each) {
    // 100,000 pairs of two target words: the links of one pass would be
    // kept in 200,000 bytes, and no allocation of 150,000 bytes or more
    // succeeds.
    std::vector<uint32_t> src, trg;
    std::vector<uint64_t> so{0}, to{0};
    for (uint32_t k = 0; k < 100000; ++k) {
        src.insert(src.end(), {0, 1 + k % 3});
        trg.insert(trg.end(), {k % 2, k % 5});
        so.push_back(src.size());
        to.push_back(trg.size());
    }
    const PairsView pairs{{src, so}, {trg, to}};
    TransTable t = TransTable::constant(cooccurrence_pattern(pairs, 4, 5), 0.2);
    AlignTable a(2, 2, AlignTable::Base::Uniform);
    const TrainingTables tables{pairs, ModelKind::Model2, &t, &a};
    PairTexts together, short_of_memory;
    write_outputs(tables, {.scores = true, .links = true, .threads = 1}, together);
    short_of_memory.scores.text.reserve(together.scores.text.size());
    short_of_memory.links.text.reserve(together.links.text.size());
    {
        Failing failing(150000);
        write_outputs(tables, {.scores = true, .links = true, .threads = 1}, short_of_memory);
    }
    CHECK(short_of_memory.scores.text == together.scores.text);
    CHECK(short_of_memory.links.text == together.links.text);
    CHECK_EQ(std::count(together.links.text.begin(), together.links.text.end(), '\n'), 100000);
}

TEST(interner_that_could_not_grow_takes_back_its_last_words) {
    korvo::text::Interner words;
    for (int k = 0; k < 512; ++k) words.intern("w" + std::to_string(k));
    // The 513th word needs twice the 1,024 slots of 16 bytes.
    bool failed = false;
    try {
        Failing failing(2048 * 16);
        words.intern("w512");
    } catch (const std::bad_alloc &) {
        failed = true;
    }
    CHECK(failed);
    words.truncate(300);
    CHECK_EQ(words.size(), 300u);
    CHECK(words.find("w5") == std::optional<std::uint32_t>(5));
    CHECK(!words.find("w400"));
    CHECK_EQ(words.intern("w512"), 300u);
    CHECK_EQ(words.intern("w299"), 299u);
}
