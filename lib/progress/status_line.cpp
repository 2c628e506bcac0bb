#include "progress/status_line.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace korvo::progress {

namespace {

std::string printed(const char *format, double value, const char *unit) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, format, value, unit);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    // Only values near the limit of double need more room.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format, value, unit);
    big.resize(static_cast<size_t>(n));
    return big;
}

std::string two_digits(unsigned long value) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%02lu", value);
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

double wall_clock() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

// How far the coarse clock may lag behind the precise one; negative when the
// coarse clock is not available.
double coarse_lag() {
    timespec res;
    if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0)
        return -1.0;
    // Two ticks, and a millisecond for good measure.
    return 2.0 * (static_cast<double>(res.tv_sec) + static_cast<double>(res.tv_nsec) * 1e-9) + 1e-3;
}

const double COARSE_LAG = coarse_lag();

double coarse_clock() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

bool view_due(const Tally &tally, bool flush, double &now) {
    // The coarse clock never runs ahead of the precise one, nor behind it by
    // more than COARSE_LAG: when even the latest time it allows is short of
    // the interval, so is the precise time.
    if (!flush && COARSE_LAG >= 0.0 &&
        coarse_clock() + COARSE_LAG - tally.last_time < static_cast<double>(tally.refresh))
        return false;
    now = wall_clock();
    return tally.due(now, flush);
}

std::string local_timestamp(double seconds) {
    time_t whole = static_cast<time_t>(std::floor(seconds));
    tm local;
    if (!localtime_r(&whole, &local))
        return std::string();
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, TIMESTAMP_FORMAT, &local);
    return std::string(buf, n);
}

std::string about(double num, bool show_bytes) {
    struct Unit {
        double threshold;
        const char *name;
    };
    static constexpr Unit binary[] = {{1073741824.0, "GiB"}, {1048576.0, "MiB"}, {1024.0, "KiB"}};
    static constexpr Unit decimal[] = {{1000000000.0, "G"}, {1000000.0, "M"}, {1000.0, "k"}};
    for (const Unit &unit : show_bytes ? binary : decimal) {
        if (num >= unit.threshold)
            return printed("%.3f%s", num / unit.threshold, unit.name);
    }
    return printed("%.3f%s", num, "");
}

std::string format_time(unsigned long seconds) {
    unsigned long s = seconds % 60;
    auto m = static_cast<unsigned long>(std::fmod(static_cast<double>(seconds) / 60.0, 60.0));
    auto h = static_cast<unsigned long>(static_cast<double>(seconds) / 3600.0);
    return two_digits(h) + ":" + two_digits(m) + ":" + two_digits(s);
}

std::string percentage_part(long max_count, long pos, long count) {
    if (max_count <= 0)
        return std::string();
    double reached = static_cast<double>(pos > 0 ? pos : count);
    return printed("(%.2f%%%s) ", reached * 100.0 / static_cast<double>(max_count), "");
}

double Tally::rate(double now) const {
    double gap = now - last_time;
    if (gap == 0.0)
        return 0.0;
    // Unsigned subtraction: the counts wrap around, the difference with them.
    auto delta = static_cast<long>(static_cast<unsigned long>(count) - static_cast<unsigned long>(last_count));
    return static_cast<double>(delta) / gap;
}

bool elapsed_seconds(double now, double start, unsigned long &seconds) {
    double elapsed = std::trunc(now - start);
    if (!(elapsed >= 0.0) || elapsed >= 18446744073709551616.0)
        return false;
    seconds = static_cast<unsigned long>(elapsed);
    return true;
}

std::string status_tail(const Tally &tally, unsigned long elapsed, double rate) {
    bool bytes = tally.bytes_mode();
    std::string line = about(static_cast<double>(tally.count), bytes);
    line += ' ';
    line += percentage_part(tally.max_count, tally.pos, tally.count);
    line += format_time(elapsed);
    line += " [";
    line += about(rate, bytes);
    line += "/s]";
    line += BACK_WHITE;
    return line;
}

}  // namespace korvo::progress
