// The status line of a speed counter: its texts and the arithmetic behind
// them, free of host objects so the line can be checked on its own.
#pragma once
#include <string>

namespace korvo::progress {

// Appended to every status line: blanks wipe what a longer earlier line left
// behind, backspaces put the cursor back at the line's end.
inline constexpr char BACK_WHITE[] = "  \b\b";
inline constexpr float DEFAULT_REFRESH_INTERVAL = 0.5f;
inline constexpr long DEFAULT_BUFFER_SIZE = 10485760;
inline constexpr char TIMESTAMP_FORMAT[] = "%Y/%m/%d %H:%M:%S";

// Seconds since the epoch, as the host's time.time() reads them.
double wall_clock();

// Local date and time of `seconds` by TIMESTAMP_FORMAT.
std::string local_timestamp(double seconds);

// "12.345k", "1.500KiB", "999.000": three decimals, units of 1000 or of 1024.
std::string about(double num, bool show_bytes);

// "hh:mm:ss"; hours are not wrapped at a day.
std::string format_time(unsigned long seconds);

// "(25.00%) " of the position (or, while there is none, the count) against
// the maximum; empty when there is no maximum.
std::string percentage_part(long max_count, long pos, long count);

// The numbers a counter keeps between draws. Counts wrap around at the width
// of long instead of overflowing. All are zero until a counter's constructor
// or a restore sets them.
struct Tally {
    float refresh = 0.0f;
    double start_time = 0.0;
    double last_time = 0.0;
    long count = 0;
    long pos = 0;
    long last_count = 0;
    long max_count = 0;

    void add(unsigned long n) { count = static_cast<long>(static_cast<unsigned long>(count) + n); }
    // A forced draw is always due; otherwise only once the refresh interval
    // has passed since the last draw.
    bool due(double now, bool flush) const { return flush || !(now - last_time < static_cast<double>(refresh)); }
    // Counting bytes of the very stream whose position is kept.
    bool bytes_mode() const { return count == pos; }
    // Counts per second since the last draw; 0 when no time has passed, as
    // when a forced draw follows another within the clock's resolution.
    double rate(double now) const;
    bool line_open() const { return last_time > start_time; }
    void mark_drawn(double now) {
        last_time = now;
        last_count = count;
    }
    void restart(double now) {
        start_time = now;
        last_time = now;
        count = 0;
        last_count = 0;
        pos = 0;
    }
};

// The interval test of a view. Most views of a busy loop come well within
// the refresh interval; the coarse clock, several times cheaper to read,
// settles those, and the precise clock is read only when the test might pass.
// True when the view is due, with `now` read from the precise clock.
bool view_due(const Tally &tally, bool flush, double &now);

// Whole seconds from `start` to `now`, the fraction dropped; false when that
// is no unsigned long (the clock went back a second or more).
bool elapsed_seconds(double now, double start, unsigned long &seconds);

// The status line after its header part: count, percentage, elapsed time,
// rate and BACK_WHITE.
std::string status_tail(const Tally &tally, unsigned long elapsed, double rate);

}  // namespace korvo::progress
