// SPDX-License-Identifier: MIT
#include "tools/posdump/log_times.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr std::uint64_t ns_per_s = 1'000'000'000ull;

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar.
long long days_from_civil(int y, int m, int d)
{
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round towards zero.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // The day of that year from 0: 1 March gives 0, and 1 April gives (153 + 2) / 5 = 31.
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days. For 1970-01-01 the era is 4 and doe is 135080; 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// m must be 1 to 12, as it indexes the table; parse_time_selection checks that first.
int days_in_month(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Reads exactly `count` digits at text[at].
bool digits(std::string_view text, std::size_t& at, int count, int& value)
{
    value = 0;
    for (int i = 0; i < count; ++i, ++at) {
        if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
        value = value * 10 + (text[at] - '0');
    }
    return true;
}

bool take(std::string_view text, std::size_t& at, char c)
{
    // Moves on only when the character matches, so callers can try one optional mark after
    // another.
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

// HH:MM[:SS[.fraction]]
bool clock_time(std::string_view text, std::size_t& at, TimeSelection& s)
{
    if (!digits(text, at, 2, s.hour) || !take(text, at, ':') || !digits(text, at, 2, s.minute)) return false;
    if (take(text, at, ':')) {
        if (!digits(text, at, 2, s.second)) return false;
        if (take(text, at, '.') || take(text, at, ',')) {
            // The first digit is worth 100,000,000 ns: ".25" gives 200,000,000 + 50,000,000. After
            // nine digits scale is 0, so further digits are accepted but add nothing.
            std::uint32_t scale = 100'000'000;
            std::size_t n = 0;
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++n) {
                s.nanosecond += static_cast<std::uint32_t>(text[at] - '0') * scale;
                scale /= 10;
            }
            if (n == 0) return false;
        }
    }
    // A leap second written as 60 is refused.
    return s.hour <= 23 && s.minute <= 59 && s.second <= 59;
}

// Z, +HH[:MM], -HH[:MM], +HHMM
bool zone(std::string_view text, std::size_t& at, TimeSelection& s)
{
    // Without a zone zoned stays false, and resolve_time_selection lets --local decide.
    if (at == text.size()) return true;
    s.zoned = true;
    if (take(text, at, 'Z') || take(text, at, 'z')) return at == text.size();
    const bool east = take(text, at, '+');
    if (!east && !take(text, at, '-')) return false;
    int hours = 0, minutes = 0;
    if (!digits(text, at, 2, hours)) return false;
    if (at < text.size()) {
        // The colon may be missing, but once hours are followed by anything, two digits of minutes
        // must come.
        take(text, at, ':');
        if (!digits(text, at, 2, minutes)) return false;
    }
    if (hours > 23 || minutes > 59 || at != text.size()) return false;
    // "-0500" gives -18000.
    s.offset_s = (east ? 1 : -1) * (hours * 3600 + minutes * 60);
    return true;
}

}  // namespace

std::size_t format_time(std::uint64_t ns, bool local, char* out, std::size_t out_size)
{
    const std::time_t seconds = static_cast<std::time_t>(ns / ns_per_s);
    const unsigned micro = static_cast<unsigned>(ns % ns_per_s / 1000);
    std::tm t{};
    int written = 0;
    // When the local time cannot be worked out, the text falls back to UTC and its Z says so.
    if (local && localtime_r(&seconds, &t) != nullptr) {
        const long offset = t.tm_gmtoff;
        // The sign is printed apart, so hours and minutes are taken from the positive value:
        // -12600 s becomes "-03:30".
        const long off = offset < 0 ? -offset : offset;
        written = std::snprintf(out, out_size, "%04d-%02d-%02dT%02d:%02d:%02d.%06u%c%02ld:%02ld", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, micro,
                                offset < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
    } else {
        gmtime_r(&seconds, &t);
        written = std::snprintf(out, out_size, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, micro);
    }
    // snprintf returns the length it needed, so a cut text is reported by what is really in out,
    // without its terminator.
    if (written < 0 || out_size == 0) return 0;
    return static_cast<std::size_t>(written) < out_size ? static_cast<std::size_t>(written) : out_size - 1;
}

bool parse_time_selection(std::string_view text, TimeSelection& s)
{
    s = TimeSelection{};
    std::size_t at = 0;
    // A colon in third place can only be a time of day, as a date has four digits of year there.
    if (text.size() >= 3 && text[2] == ':') {
        s.time_of_day = true;
        return clock_time(text, at, s) && zone(text, at, s);
    }
    if (!digits(text, at, 4, s.year) || !take(text, at, '-') || !digits(text, at, 2, s.month) ||
        !take(text, at, '-') || !digits(text, at, 2, s.day))
        return false;
    // The month is checked before days_in_month uses it as an index.
    if (s.month < 1 || s.month > 12 || s.day < 1 || s.day > days_in_month(s.year, s.month)) return false;
    // A date alone stands for its 00:00:00.
    if (at == text.size()) return true;
    if (!take(text, at, 'T') && !take(text, at, 't') && !take(text, at, ' ')) return false;
    return clock_time(text, at, s) && zone(text, at, s);
}

std::uint64_t resolve_time_selection(const TimeSelection& s, bool local, std::uint64_t first_ns)
{
    int year = s.year, month = s.month, day = s.day;
    const bool in_local = local && !s.zoned;
    if (s.time_of_day) {
        const std::time_t first = static_cast<std::time_t>(first_ns / ns_per_s);
        std::tm t{};
        // The day of the first record, where the time of day is told.
        if (in_local) {
            localtime_r(&first, &t);
        } else {
            // Shifted by the given offset, so that UTC functions yield the day in that zone: a
            // first record at 23:30 UTC falls on the next day for "+01:00".
            const std::time_t shifted = first + s.offset_s;
            gmtime_r(&shifted, &t);
        }
        year = t.tm_year + 1900;
        month = t.tm_mon + 1;
        day = t.tm_mday;
    }
    long long seconds = 0;
    if (in_local) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = s.hour;
        t.tm_min = s.minute;
        t.tm_sec = s.second;
        // Lets mktime find out whether summer time applies on that day.
        t.tm_isdst = -1;
        seconds = static_cast<long long>(std::mktime(&t));
    } else {
        // An offset east of UTC is ahead of it and is taken off: 14:03+01:00 is 13:03 UTC.
        seconds = days_from_civil(year, month, day) * 86400 + s.hour * 3600 + s.minute * 60 + s.second -
                  s.offset_s;
    }
    // Checked before the cast, which would turn a negative number into a huge one. The -1 of a
    // failed mktime ends here too.
    if (seconds < 0) return 0;
    return static_cast<std::uint64_t>(seconds) * ns_per_s + s.nanosecond;
}
