#include "check.hpp"
#include "corpus/fan_files.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace korvo::corpus;

namespace {

struct TempFile {
    std::string path;
    explicit TempFile(const std::string &content) {
        char name[] = "/tmp/korvo-core-XXXXXX";
        int fd = ::mkstemp(name);
        path = name;
        write_all(fd, content.data(), content.size());
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

// Lines of varying length; the last one may lack its "\n".
std::string make_lines(int count, bool final_newline) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::string(i % 7, 'x') + "\r" + std::to_string(i);
        if (i + 1 < count || final_newline)
            text += '\n';
    }
    return text;
}

// Offsets by the plain definition: piece n starts after n * size lines.
std::vector<std::uint64_t> expected_offsets(const std::string &text, std::uint64_t size, std::uint64_t pieces) {
    std::vector<std::uint64_t> offsets{0};
    std::uint64_t line = 0;
    for (std::size_t i = 0; i < text.size() && offsets.size() < pieces; ++i)
        if (text[i] == '\n' && ++line % size == 0)
            offsets.push_back(i + 1);
    while (offsets.size() < pieces)
        offsets.push_back(text.size());
    offsets.push_back(text.size());
    return offsets;
}

}  // namespace

TEST(scan_counts_lines_and_marks_across_windows) {
    for (bool final_newline : {true, false}) {
        std::string text = make_lines(5000, final_newline);
        TempFile file(text);
        Fd fd = open_for_reading(file.path);
        LineScan scan = scan_lines(fd.get(), {});
        CHECK_EQ(scan.lines, 5000u);
        CHECK_EQ(scan.marks.size(), 4u);
        for (std::uint64_t size : {1u, 3u, 1000u, 1024u, 1025u, 2047u, 4999u}) {
            std::uint64_t pieces = (scan.lines + size - 1) / size;
            CHECK(piece_offsets(fd.get(), scan, size, pieces) == expected_offsets(text, size, pieces));
        }
    }
}

TEST(empty_file_has_no_lines) {
    TempFile file("");
    Fd fd = open_for_reading(file.path);
    CHECK_EQ(scan_lines(fd.get(), {}).lines, 0u);
}

TEST(copy_range_copies_the_exact_bytes) {
    std::string text = make_lines(3000, false);
    TempFile in(text), out("");
    Fd source = open_for_reading(in.path);
    Fd target = create_nofollow(out.path);
    copy_range(source.get(), 10, text.size() - 10, target.get());
    copy_range(source.get(), 0, 10, target.get());
    target.close();
    CHECK(read_whole(out.path) == text.substr(10) + text.substr(0, 10));
}

TEST(division_follows_the_split_size) {
    CHECK_EQ(divide_lines(10, 0, 4).split_size, 3u);
    CHECK_EQ(divide_lines(10, 0, 4).pieces, 4u);
    CHECK_EQ(divide_lines(5, 0, 4).pieces, 3u);
    CHECK_EQ(divide_lines(10, 4, 1).pieces, 3u);
    CHECK_EQ(divide_lines(100, 0, 12).pieces, 12u);
}

TEST(shell_quoting_keeps_every_character) {
    CHECK_EQ(shell_quote("a b'$\"c"), std::string("'a b'\\''$\"c'"));
    CHECK_EQ(piece_command_line("wc -l # x", "/w/i", "/w/o"), std::string("cat -- '/w/i' | { wc -l # x\n} > '/w/o'"));
}

TEST(exclusive_create_loses_to_an_existing_file) {
    TempFile file("first");
    CHECK(!create_exclusive(file.path, "second"));
    CHECK(read_whole(file.path) == "first");
}
