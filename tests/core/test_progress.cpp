/*
 * Checks the figures and texts of a progress display, and the buffer that cuts blocks read ahead
 * into lines. Times are passed in as plain numbers, so no test waits. With LineBuffer, room()
 * gives space, the caller copies bytes into it, filled() tells how many came, and next_line() or
 * take() hands them out.
 */
#include "check.hpp"
#include "io/line_buffer.hpp"
#include "progress/status_line.hpp"

#include <cstring>
#include <string>
#include <string_view>

using namespace korvo::progress;

TEST(about_units) {
    CHECK_EQ(about(999, false), std::string("999.000"));
    CHECK_EQ(about(12345, false), std::string("12.345k"));
    // The flag picks steps of 1024: 1536 / 1024 = 1.5.
    CHECK_EQ(about(1536, true), std::string("1.500KiB"));
}

TEST(format_time_does_not_wrap_days) {
    CHECK_EQ(format_time(0), std::string("00:00:00"));
    CHECK_EQ(format_time(3661), std::string("01:01:01"));
    CHECK_EQ(format_time(100 * 3600), std::string("100:00:00"));
}

TEST(tally_counts_wrap_and_refresh) {
    Tally t;
    t.refresh = 0.5f;
    t.restart(10.0);
    // With a refresh of 0.5, a restart at 10.0 makes 10.5 the next time due; passing true makes
    // 10.2 do.
    CHECK(!t.due(10.2, false));
    CHECK(t.due(10.2, true));
    CHECK(t.due(10.5, false));
    t.add(5);
    CHECK_EQ(t.count, 5L);
}

TEST(percentage_of_position_or_count) {
    CHECK_EQ(percentage_part(-1, 10, 10), std::string());
    // 50 / 200 gives 25%, so the count 7 is not used.
    CHECK_EQ(percentage_part(200, 50, 7), std::string("(25.00%) "));
}

TEST(elapsed_seconds_refuse_a_clock_gone_back) {
    unsigned long s = 0;
    CHECK(elapsed_seconds(110.9, 100.0, s));
    CHECK_EQ(s, 10UL);
    CHECK(!elapsed_seconds(98.0, 100.0, s));
}

TEST(rate_since_last_draw) {
    Tally t;
    t.restart(10.0);
    t.add(100);
    CHECK_NEAR(t.rate(12.0), 50.0, 1e-9);
    t.mark_drawn(12.0);
    // No time has passed since the mark, and the rate is 0, not 0 / 0.
    CHECK_NEAR(t.rate(12.0), 0.0, 1e-9);
    t.add(30);
    // Only what came after the mark counts: 30 / (13 - 12).
    CHECK_NEAR(t.rate(13.0), 30.0, 1e-9);
}

TEST(read_ahead_hands_out_lines_across_blocks) {
    korvo::io::LineBuffer ahead(4);
    std::string_view line;
    size_t size = 0;
    char *room = ahead.room(size);
    CHECK(size >= 4);
    std::memcpy(room, "ab\nc", 4);
    CHECK(ahead.filled(4));
    CHECK(ahead.next_line(line));
    CHECK_EQ(std::string(line), std::string("ab\n"));
    CHECK(!ahead.next_line(line));  // "c" waits for its line end
    room = ahead.room(size);
    CHECK(size >= 4);
    std::memcpy(room, "de\ng", 4);
    CHECK(ahead.filled(4));
    CHECK(ahead.next_line(line));
    CHECK_EQ(std::string(line), std::string("cde\n"));
    CHECK_EQ(ahead.held(), size_t(1));
    CHECK_EQ(std::string(ahead.take(5)), std::string("g"));
    CHECK_EQ(ahead.held(), size_t(0));
}

TEST(read_ahead_cleared_while_filling_drops_the_bytes) {
    korvo::io::LineBuffer ahead(8);
    size_t size = 0;
    char *room = ahead.room(size);
    CHECK(ahead.filling());
    std::memcpy(room, "xy\n", 3);
    ahead.clear();
    // The clear() came between room() and filled(), so the bytes of that read are refused.
    CHECK(!ahead.filled(3));
    CHECK_EQ(ahead.held(), size_t(0));
    CHECK(!ahead.filling());
}
