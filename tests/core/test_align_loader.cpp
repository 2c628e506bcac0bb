// The corpus loader and the pieces it stands on: the interner, the UTF-8
// escaping and the line reader for plain and gzip files.
#include "align/corpus_loader.hpp"
#include "check.hpp"
#include "temp_dir.hpp"
#include "io/line_source.hpp"
#include "text/interner.hpp"
#include "text/utf8_escape.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using korvo::align::Corpus;
using korvo::align::CorpusSide;
using korvo::text::Interner;

namespace {

// The test's files, removed with their folder when the test ends.
std::string temp_dir() {
    // The static object is built on the first call and lives until the process exits, so the tests
    // share one folder. A file name used twice means the same file, and write_file replaces what
    // was there.
    static korvo_test::TempDir dir;
    return dir.path;
}

// Binary mode keeps "\r\n" and invalid bytes exactly as given. The stream is a temporary that is
// destroyed at the end of its statement, so the content is flushed and the file closed before the
// path is handed out.
std::string write_file(const std::string &name, const std::string &content) {
    std::string path = temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Each piece becomes one gzip member.
std::string write_gzip(const std::string &name, const std::vector<std::string> &members) {
    std::string path = temp_dir() + "/" + name;
    // The members below are written in append mode, so a file left from an earlier call under the
    // same name would otherwise stay in front of them.
    std::remove(path.c_str());
    for (const auto &member : members) {
        // Opening, writing and closing once per piece is what ends one member and starts the next.
        // A single open handle would put the pieces into one member.
        gzFile gz = gzopen(path.c_str(), "ab");
        gzwrite(gz, member.data(), static_cast<unsigned>(member.size()));
        gzclose(gz);
    }
    return path;
}

// Reads to the end and copies each view into a string of its own, so the result doesn't depend on
// the reader's buffer. The lines keep their "\n" or "\r\n". A failure in opening or reading leaves
// as an exception, which the error tests rely on.
std::vector<std::string> lines_of(const std::string &path) {
    korvo::io::LineSource file(path);
    std::vector<std::string> out;
    std::string_view line;
    while (file.next(line))
        out.emplace_back(line);
    return out;
}

// Turns one side of a corpus into nested vectors, so that a test can compare the whole side with
// an Ids literal through ==.
std::vector<std::vector<std::uint32_t>> sentences(const CorpusSide &side) {
    std::vector<std::vector<std::uint32_t>> out;
    for (std::size_t k = 0; k < side.sentences(); ++k) {
        auto s = side.sentence(k);
        out.emplace_back(s.begin(), s.end());
    }
    return out;
}

using Ids = std::vector<std::vector<std::uint32_t>>;

// The state that outlives a single load: both vocabularies and the longest sentence length of each
// side. Loading twice through one Vocab continues the same ids and maxima; a test that needs fresh
// ids makes a new Vocab.
struct Vocab {
    Interner src, trg;
    std::int32_t max_src = 0, max_trg = 0;
    std::uint32_t null_id;
    // NULL is interned before any load, so it takes source id 0 and source words start at 1. The
    // target side has no such entry, and its words start at 0.
    Vocab() { null_id = src.intern(korvo::align::NULL_SYMBOL); }

    // For tests that don't look at the line counts; the report is dropped on return.
    Corpus load(const std::string &s, const std::string &t, bool chars = false) {
        korvo::align::LoadReport report;
        return load(s, t, chars, report);
    }
    Corpus load(const std::string &s, const std::string &t, bool chars, korvo::align::LoadReport &report) {
        return korvo::align::load_corpus(s, t, chars, null_id, {src, trg, max_src, max_trg}, report, korvo::io::no_progress());
    }
};

}  // namespace

TEST(interner_gives_dense_ids_in_first_seen_order) {
    Interner words;
    CHECK_EQ(words.intern("b"), 0u);
    CHECK_EQ(words.intern(""), 1u);
    // The repeated "b" gets its old id 0 and leaves the size at 3, while the empty string counts
    // as a word of its own with id 1.
    CHECK_EQ(words.intern("a"), 2u);
    CHECK_EQ(words.intern("b"), 0u);
    CHECK_EQ(words.size(), 3u);
    CHECK_EQ(words.str(1), "");
    CHECK(!words.find("c"));
    CHECK_EQ(*words.find("a"), 2u);
    // Enough strings to grow the table several times, one longer than a block.
    std::string long_word(100000, 'x');
    // Id 3 directly follows "a" with 2, which also shows that the failed lookup of "c" registered
    // nothing.
    CHECK_EQ(words.intern(long_word), 3u);
    for (int i = 0; i < 5000; ++i)
        CHECK_EQ(words.intern("w" + std::to_string(i)), static_cast<std::uint32_t>(4 + i));
    // A second pass after all insertions, because ids given early must still be found once the
    // table has grown. "w0" has 4 and "w4999" has 5003.
    for (int i = 0; i < 5000; ++i)
        CHECK_EQ(*words.find("w" + std::to_string(i)), static_cast<std::uint32_t>(4 + i));
    CHECK_EQ(words.str(3), long_word);
    CHECK_EQ(words.str(4), "w0");
}

TEST(utf8_escape_keeps_valid_text_and_escapes_each_invalid_byte) {
    // A valid string is expected back unchanged, and each invalid byte becomes four characters
    // such as \xff. The literal "a\xff" "b" is in two parts because a hex escape takes in every
    // hex digit that follows, the b included.
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\xff" "b", "a\\xffb"},
        {"\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac"},  // truncated sequence, then a whole one
        {"\xc0\xaf", "\\xc0\\xaf"},                          // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                 // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},        // beyond U+10FFFF
        {"end\xe2\x82", "end\\xe2\\x82"},
    };
    for (const auto &c : cases) {
        std::string out;
        korvo::text::append_utf8_escaped(out, c.bytes);
        CHECK_EQ(out, c.text);
        // Escaping changes a string exactly when it is not valid UTF-8, so comparing input and
        // expected text gives the answer is_utf8 must return.
        CHECK_EQ(korvo::text::is_utf8(c.bytes), c.bytes == c.text);
        CHECK(korvo::text::is_utf8(out));
    }
}

TEST(line_file_reads_plain_and_gzip_alike) {
    // Covers a CRLF end, an empty line, a plain end and a last line without "\n". The reader must
    // hand line ends through untouched; removing them is left to the loader.
    const std::string content = "one\r\n\ntwo words\nlast";
    const std::vector<std::string> expected = {"one\r\n", "\n", "two words\n", "last"};
    CHECK(lines_of(write_file("plain.txt", content)) == expected);
    CHECK(lines_of(write_gzip("one.gz", {content})) == expected);
    // Several members, the line crossing from one into the next.
    CHECK(lines_of(write_gzip("multi.gz", {"one\r\n\ntwo ", "words\nlast"})) == expected);
    // Gzip data under any name.
    CHECK(lines_of(write_gzip("named.txt", {content})) == expected);
    // No bytes means no lines, not one empty line.
    CHECK(lines_of(write_file("empty.txt", "")).empty());
    // A long line spanning many blocks.
    std::string long_line(3 << 20, 'y');
    CHECK(lines_of(write_file("long.txt", long_line + "\nz")) == (std::vector<std::string>{long_line + "\n", "z"}));
}

TEST(line_file_reports_open_and_gzip_errors) {
    try {
        korvo::io::LineSource file(temp_dir() + "/missing");
        // Reached only if the constructor returned, so the error must come at opening and not at
        // the first read. The directory case below asks for the same.
        CHECK(false);
    } catch (const korvo::io::FileError &e) {
        CHECK_EQ(e.code().value(), ENOENT);
        CHECK_EQ(e.path, temp_dir() + "/missing");
    }
    try {
        korvo::io::LineSource file(temp_dir());
        CHECK(false);
    } catch (const korvo::io::FileError &e) {
        CHECK_EQ(e.code().value(), EISDIR);
    }
    // A gzip file cut short after its first line.
    std::string whole;
    {
        std::string path = write_gzip("whole.gz", {"first\n" + std::string(200000, 'a') + "\nend\n"});
        std::ifstream in(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A gzip member ends in an 8-byte trailer. Cutting 12 bytes removes it along with the last 4
    // bytes of compressed data, so the stream breaks off before its end.
    std::string cut = write_file("cut.gz", whole.substr(0, whole.size() - 12));
    try {
        // The first line is whole and readable, yet reading on must end in an error and not pass
        // for a normal end of file.
        lines_of(cut);
        CHECK(false);
    } catch (const korvo::io::GzipError &e) {
        CHECK(e.kind == korvo::io::GzipError::Kind::EOFError);
    }
}

TEST(loader_pairs_lines_and_registers_words_in_order) {
    Vocab v;
    auto s = write_file("s1", "a b\n");
    auto t = write_file("t1", "x\n");
    Corpus c = v.load(s, t);
    // NULL is 0, "a" is 1 and "b" is 2. The source maximum of 3 below counts NULL, while the
    // target's single word gives 1.
    CHECK(sentences(c.src) == (Ids{{0, 1, 2}}));
    CHECK(sentences(c.trg) == (Ids{{0}}));
    CHECK_EQ(v.max_src, 3);
    CHECK_EQ(v.max_trg, 1);
    CHECK_EQ(v.src.str(0), "__NULL__");
    CHECK_EQ(v.src.str(2), "b");
    CHECK_EQ(v.trg.str(0), "x");
}

TEST(loader_keeps_running_maxima_of_both_sides) {
    Vocab v;
    // The longest source and the longest target sit in different pairs: source lengths are 3 and
    // 10 with NULL, target lengths 6 and 3. Each maximum is kept for its own side, giving 10 and
    // 6.
    Corpus c = v.load(write_file("s2", "a b\n1 2 3 4 5 6 7 8 9\n"), write_file("t2", "1 2 3 4 5 6\nx y z\n"));
    CHECK_EQ(c.size(), 2u);
    CHECK_EQ(v.max_src, 10);
    CHECK_EQ(v.max_trg, 6);
}

TEST(loader_splits_words_at_single_blanks_and_characters_by_code_point) {
    Vocab words;
    Corpus c = words.load(write_file("s3", "a  b\n\n x\r\n"), write_file("t3", "p\n\nq\n"));
    // "a", "", "b" / NULL alone is never a sentence in word mode: an empty
    // line is one empty word.
    CHECK(sentences(c.src) == (Ids{{0, 1, 2, 3}, {0, 2}, {0, 2, 4}}));
    // Two blanks in "a  b" enclose an empty word, which gets id 2. The empty second line and the
    // blank before "x" reuse that id.
    CHECK_EQ(words.src.str(2), "");
    // The "\r" of a CRLF line end goes with its "\n", as one that ends the
    // last line without a "\n" does; one elsewhere stays.
    CHECK_EQ(words.src.str(4), "x");
    Vocab inner;
    // Of "c\r\r\n" only the last "\r" goes with the "\n", so the word is "c\r". The "\r" inside
    // "a\rb" is kept, and the one after "last" is dropped at the end of the file.
    inner.load(write_file("s3r", "a\rb c\r\r\nlast\r"), write_file("t3r", "p\r\nq"));
    CHECK_EQ(inner.src.str(1), "a\rb");
    CHECK_EQ(inner.src.str(2), "c\r");
    CHECK_EQ(inner.src.str(3), "last");
    CHECK_EQ(inner.trg.str(0), "p");
    CHECK(sentences(c.trg) == (Ids{{0}, {1}, {2}}));

    Vocab chars;
    Corpus d = chars.load(write_file("s4", "ab c\n\n\xc3\xa9\xff\n"), write_file("t4", "x\n\ny\n"), true);
    // "ab c" gives ids 1 to 4 with the blank as a token. The empty line leaves NULL alone, unlike
    // in word mode. The third line is one two-byte character, id 5, then \, x, f, f as 6, 7, 8, 8.
    CHECK(sentences(d.src) == (Ids{{0, 1, 2, 3, 4}, {0}, {0, 5, 6, 7, 8, 8}}));
    CHECK_EQ(chars.src.str(3), " ");
    CHECK_EQ(chars.src.str(5), "\xc3\xa9");
    // The invalid byte reads as its four-character escape, one token each.
    CHECK_EQ(chars.src.str(6), "\\");
    CHECK_EQ(chars.src.str(8), "f");
    // The target has no NULL, so its empty line is a sentence of length zero. It still takes its
    // place, which keeps the pairs aligned.
    CHECK(sentences(d.trg) == (Ids{{0}, {}, {1}}));
}

TEST(loader_stops_at_the_shorter_file_and_counts_both) {
    // Runs both ways round, since either file may end first. The corpus holds 3 pairs in both
    // cases, while the report counts the longer file to its end, including its last line "e"
    // without a "\n".
    for (bool source_shorter : {true, false}) {
        Vocab v;
        auto three = write_file("three", "a\nb\nc\n");
        auto five = write_file("five", "a\nb\nc\nd\ne");
        korvo::align::LoadReport report;
        Corpus c = source_shorter ? v.load(three, five, false, report) : v.load(five, three, false, report);
        CHECK_EQ(c.size(), 3u);
        CHECK_EQ(c.trg.sentences(), 3u);
        CHECK_EQ(report.source_lines, source_shorter ? 3u : 5u);
        CHECK_EQ(report.target_lines, source_shorter ? 5u : 3u);
    }
}

TEST(loader_reads_gzip_target_like_source) {
    Vocab plain, zipped;
    auto s = write_file("s5", "a b\nc\n");
    Corpus p = plain.load(s, write_file("t5", "x y\r\nz\n"));
    // The target's member boundary falls right after a "\r\n". The "\r" must still be removed, or
    // the second word would be "y\r" and not "y".
    Corpus z = zipped.load(write_gzip("s5.gz", {"a b\nc\n"}), write_gzip("t5.gz", {"x y\r\n", "z\n"}));
    CHECK(sentences(p.src) == sentences(z.src));
    CHECK(sentences(p.trg) == sentences(z.trg));
    CHECK_EQ(zipped.trg.str(1), "y");
    CHECK_EQ(plain.trg.str(1), "y");
}

TEST(loader_empty_files_and_second_load) {
    Vocab v;
    Corpus empty = v.load(write_file("e1", ""), write_file("e2", ""));
    CHECK_EQ(empty.size(), 0u);
    // The offsets hold one entry more than there are sentences, so an empty side has a single one.
    CHECK_EQ(empty.src.offsets.size(), 1u);
    CHECK_EQ(v.max_src, 0);
    auto s = write_file("s6", "a b c\nb\n");
    auto t = write_file("t6", "x\ny x\n");
    Corpus first = v.load(s, t);
    // The second load meets only known words, so it yields the same ids and the source vocabulary
    // stays at 4: NULL, "a", "b" and "c".
    Corpus second = v.load(s, t);
    CHECK(sentences(first.src) == sentences(second.src));
    CHECK(sentences(first.trg) == sentences(second.trg));
    CHECK_EQ(v.src.size(), 4u);
    CHECK_EQ(v.max_src, 4);
    CHECK_EQ(v.max_trg, 2);
}

TEST(loader_refuses_a_tab_naming_file_line_and_mode) {
    auto s = write_file("s7", "a\nb\tc\n");
    auto t = write_file("t7", "x\ny\n");
    // A tab is refused in character mode too, although a blank is an ordinary token there. Each
    // round has a fresh Vocab, so "a" can only come from the load under test.
    for (bool chars : {false, true}) {
        Vocab v;
        try {
            v.load(s, t, chars);
            CHECK(false);
        } catch (const korvo::align::CorpusLineError &e) {
            const std::string what = e.what();
            CHECK(what.find("line 2 of the source file '" + s + "'") != std::string::npos);
            CHECK(what.find(chars ? "character mode" : "word mode") != std::string::npos);
        }
        // The first pair stays registered.
        CHECK(v.src.find("a"));
    }
    Vocab v;
    try {
        v.load(write_file("s8", "a\n"), write_file("t8", "x\t\n"));
        CHECK(false);
    } catch (const korvo::align::CorpusLineError &e) {
        CHECK(std::string(e.what()).find("line 1 of the target file") != std::string::npos);
    }
}

TEST(loader_reports_progress_and_lets_the_callback_abandon) {
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "w\n";
    auto s = write_file("s9", many), t = write_file("t9", many);
    Vocab v;
    korvo::align::LoadReport report;
    struct Seen : korvo::io::ProgressHook {
        std::uint64_t size = 0;
        std::vector<std::uint64_t> lines;
        void begin(std::uint64_t total) override { size = total; }
        void advance_at(std::uint64_t done, std::uint64_t) override { lines.push_back(done); }
    } seen;
    // Calls the loader directly because Vocab::load always passes a hook that reports nothing.
    korvo::align::load_corpus(s, t, false, v.null_id, {v.src, v.trg, v.max_src, v.max_trg}, report, seen);
    // 20000 lines of two bytes make 40000, so the total is the byte size of one file and not of
    // both together.
    CHECK_EQ(seen.size, std::uint64_t(40000));
    // The calls come at 0, then after each 8192 pairs, and once more at the final count of 20000,
    // which is no multiple of 8192.
    CHECK(seen.lines == (std::vector<std::uint64_t>{0, 8192, 16384, 20000}));
    struct Stop {};
    struct Stopping : korvo::io::ProgressHook {
        int calls = 0;
        void advance_at(std::uint64_t, std::uint64_t) override {
            ++calls;
            throw Stop{};
        }
    } stopping;
    try {
        korvo::align::load_corpus(s, t, false, v.null_id, {v.src, v.trg, v.max_src, v.max_trg}, report, stopping);
    } catch (Stop) {
    }
    // The hook throws on its first call, made at 0 pairs. A count of 1 shows that the exception
    // got out and that the loader didn't call the hook again.
    CHECK_EQ(stopping.calls, 1);
}

TEST(loader_registers_nothing_from_lines_beyond_the_shorter_file) {
    Vocab v;
    Corpus c = v.load(write_file("s10", "a\nb\nlonger surplus line here\n"), write_file("t10", "x\ny\n"));
    CHECK_EQ(c.size(), 2u);
    // Surplus lines are read to be counted but not interned, and they leave the maximum alone: 2
    // is NULL plus one word, where the third line would have given 5.
    CHECK(!v.src.find("surplus"));
    CHECK_EQ(v.src.size(), 3u);
    CHECK_EQ(v.max_src, 2);
    Vocab w;
    // The same with the target longer. "y z w" would raise the target maximum to 3, but it stays
    // at 1.
    w.load(write_file("s11", "a\n"), write_file("t11", "x\ny z w\n"));
    CHECK(!w.trg.find("y"));
    CHECK_EQ(w.trg.size(), 1u);
    CHECK_EQ(w.max_trg, 1);
    // A tab past the shorter file's end is never looked at.
    korvo::align::LoadReport report;
    Vocab u;
    u.load(write_file("s12", "a\n"), write_file("t12", "x\ny\tz\n"), false, report);
    // The line with the tab is still counted, although its content is not checked.
    CHECK_EQ(report.target_lines, 2u);
}

TEST(loader_errors_follow_pair_order) {
    // Each case states what a failed load leaves behind. In the first, pair 1 gives NULL and "a",
    // then "b c d" brings the source to 5 words and its maximum to 4, before the tab in the target
    // line stops the load with just "x" on that side.
    struct Case {
        const char *src, *trg;
        const char *side;      // the file the error names
        int src_words_kept;    // vocabulary sizes after the failed load (NULL included)
        int trg_words_kept;
        int max_src, max_trg;
    } cases[] = {
        // The target line of pair 2 fails after its source line was added.
        {"a\nb c d\n", "x\ny\tz\n", "target", 5, 1, 4, 1},
        // The source line of pair 2 fails before its target line is read.
        {"a\nb\tc\n", "x\ny z w\n", "source", 2, 1, 2, 1},
        // Pair 2's target fails before pair 3's source.
        {"a\nb\nc\td\n", "x\ny\tz\nw\n", "target", 3, 1, 2, 1},
        // Within one pair the source comes first.
        {"a\nb\tc\n", "x\ny\tz\n", "source", 2, 1, 2, 1},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Numbers the files so that each case has its own pair: es1 and et1, es2 and et2, and so
        // on.
        ++n;
        Vocab v;
        try {
            v.load(write_file("es" + std::to_string(n), c.src), write_file("et" + std::to_string(n), c.trg));
            CHECK(false);
        } catch (const korvo::align::CorpusLineError &e) {
            CHECK(std::string(e.what()).find(std::string("of the ") + c.side) != std::string::npos);
        }
        CHECK_EQ(v.src.size(), std::size_t(c.src_words_kept));
        CHECK_EQ(v.trg.size(), std::size_t(c.trg_words_kept));
        CHECK_EQ(v.max_src, c.max_src);
        CHECK_EQ(v.max_trg, c.max_trg);
    }
}

TEST(loader_fails_on_a_broken_longer_file_after_the_pairs) {
    std::string whole;
    {
        std::string text;
        for (int i = 0; i < 50000; ++i)
            text += "line " + std::to_string(i) + "\n";
        std::string path = write_gzip("long.gz", {text});
        std::ifstream in(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Half of the compressed file still unpacks to many whole lines, so the first pair loads
    // before the break is met.
    auto broken = write_file("broken.gz", whole.substr(0, whole.size() / 2));
    Vocab v;
    try {
        // The source has one line, so the pairs are done after the first target line. The error
        // comes from reading the rest of the target for its line count.
        v.load(write_file("s13", "a b\n"), broken);
        CHECK(false);
    } catch (const korvo::io::GzipError &e) {
        CHECK(e.kind == korvo::io::GzipError::Kind::EOFError);
    }
    CHECK_EQ(v.max_src, 3);
    CHECK(v.trg.find("line"));
    CHECK(!v.trg.find("1"));
}

TEST(loader_abandoned_by_the_callback_keeps_whole_pairs_only) {
    std::string many;
    for (int i = 0; i < 30000; ++i)
        many += "w" + std::to_string(i) + "\n";
    auto s = write_file("s14", many), t = write_file("t14", many);
    Vocab v;
    korvo::align::LoadReport report;
    struct Stop {};
    struct StopAfterFirst : korvo::io::ProgressHook {
        void advance_at(std::uint64_t done, std::uint64_t) override {
            // Lets the opening call at 0 pass and throws at the next one, when pairs have already
            // been added.
            if (done)
                throw Stop{};
        }
    } stop_after_first;
    try {
        korvo::align::load_corpus(s, t, false, v.null_id, {v.src, v.trg, v.max_src, v.max_trg}, report,
                                  stop_after_first);
        CHECK(false);
    } catch (Stop) {
    }
    // Both sides hold the words of the same pairs.
    CHECK_EQ(v.src.size(), v.trg.size() + 1);
    CHECK(v.src.size() <= 8193);
}

namespace {

// The loader's outcome as reading pair by pair gives it: read the source
// line, read the target line, add the source line, add the target line.
struct Outcome {
    // Words are listed in id order, so comparing the lists also compares the ids. After a target
    // error src holds one sentence more than trg.
    std::vector<std::string> src_words, trg_words;
    std::int32_t max_src = 0, max_trg = 0;
    std::string error;  // "source 3", "target 2" or empty
    Ids src, trg;
};

// Ids are dense from 0, so counting up to size() visits each word once, in the order it was first
// seen.
std::vector<std::string> words_of(const Interner &words) {
    std::vector<std::string> out;
    for (std::uint32_t id = 0; id < words.size(); ++id)
        out.emplace_back(words.str(id));
    return out;
}

// A deliberately simple second implementation that serves as the yardstick for the randomized
// test. It handles word mode and "\n" line ends, which is what the generated files contain; it
// does not strip "\r".
Outcome load_pair_by_pair(const std::string &s, const std::string &t) {
    Outcome out;
    Interner src, trg;
    src.intern(korvo::align::NULL_SYMBOL);
    korvo::io::LineSource sf(s), tf(t);
    // Returns at least one word: an empty line gives one empty word, and "a  b" gives "a", "" and
    // "b". The words are views into the line and must be interned before the next line is read.
    auto split = [](std::string_view line) {
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        std::vector<std::string_view> words;
        for (;;) {
            auto blank = line.find(' ');
            words.push_back(line.substr(0, blank));
            if (blank == std::string_view::npos)
                return words;
            line.remove_prefix(blank + 1);
        }
    };
    std::string_view a, b;
    for (std::uint64_t k = 1;; ++k) {
        // Ends at the shorter file. If the target runs out first, the source line just read is
        // dropped without being interned.
        if (!sf.next(a) || !tf.next(b))
            break;
        if (a.find('\t') != std::string_view::npos) {
            out.error = "source " + std::to_string(k);
            break;
        }
        // Starts with NULL's id, so the source length and maximum include it. The vector is
        // cleared before the target words, which carry none.
        std::vector<std::uint32_t> ids{0};
        for (auto w : split(a))
            ids.push_back(src.intern(w));
        out.max_src = std::max<std::int32_t>(out.max_src, ids.size());
        out.src.push_back(ids);
        // Checked only after the source words were added, so a bad target line leaves its source
        // line's words and length in the result.
        if (b.find('\t') != std::string_view::npos) {
            out.error = "target " + std::to_string(k);
            break;
        }
        ids.clear();
        for (auto w : split(b))
            ids.push_back(trg.intern(w));
        out.max_trg = std::max<std::int32_t>(out.max_trg, ids.size());
        out.trg.push_back(ids);
    }
    out.src_words = words_of(src);
    out.trg_words = words_of(trg);
    return out;
}

}  // namespace

TEST(loader_matches_reading_pair_by_pair) {
    // A fixed seed gives the same files on each run with the same C library, so a failing round
    // can be repeated.
    std::srand(7);
    auto random_file = [](int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i) {
            // Zero to three words from "a" to "f". The small alphabet makes repeats common, and
            // zero words gives an empty line. About one line in nine gets a tab at its end.
            int words = std::rand() % 4;
            for (int w = 0; w < words; ++w)
                text += std::string(w ? " " : "") + char('a' + std::rand() % 6);
            if (std::rand() % 9 == 0)
                text += '\t';
            text += '\n';
        }
        return text;
    };
    for (int round = 0; round < 400; ++round) {
        // Each file gets 0 to 6 lines on its own, so empty files and unequal lengths turn up
        // often. The two names are reused, and each round overwrites the last.
        auto s = write_file("rs", random_file(std::rand() % 7)), t = write_file("rt", random_file(std::rand() % 7));
        Outcome expected = load_pair_by_pair(s, t);
        Vocab v;
        std::string error;
        Corpus c;
        try {
            c = v.load(s, t);
        } catch (const korvo::align::CorpusLineError &e) {
            std::string what = e.what();
            error = (what.find("source") != std::string::npos ? "source " : "target ") +
                    what.substr(5, what.find(' ', 5) - 5);
        }
        CHECK_EQ(error, expected.error);
        // Vocabularies and maxima are compared after failed loads as well, since the words kept up
        // to the error are part of the contract.
        CHECK(words_of(v.src) == expected.src_words);
        CHECK(words_of(v.trg) == expected.trg_words);
        CHECK_EQ(v.max_src, expected.max_src);
        CHECK_EQ(v.max_trg, expected.max_trg);
        // When the load throws, c is never assigned, so there are sentences to compare only on
        // success.
        if (error.empty()) {
            CHECK(sentences(c.src) == expected.src);
            CHECK(sentences(c.trg) == expected.trg);
        }
    }
}
