#include "check.hpp"
#include "progress/status_line.hpp"

using namespace korvo::progress;

TEST(about_units) {
    CHECK_EQ(about(999, false), std::string("999.000"));
    CHECK_EQ(about(12345, false), std::string("12.345k"));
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
    CHECK(!t.due(10.2, false));
    CHECK(t.due(10.2, true));
    CHECK(t.due(10.5, false));
    t.add(5);
    CHECK_EQ(t.count, 5L);
}
