/*
 * Converts between millisecond UTC time points and ISO 8601 text, and checks and compares plain
 * yyyy-MM-dd calendar days. Both directions go through day counts since 1970-01-01: civilFromDays
 * and daysFromCivil map a day number to a proleptic Gregorian date and back. floorDiv splits
 * millisecond counts into whole days or seconds so that instants before 1970 still land on the
 * right day. The small readers share one cursor and advance it only past what they accept, and
 * readDate adds a calendar check that parseIso8601, isDay and daysBetween all reuse.
 */
#include "corvanta/time.h"

#include <cstdio>
#include <ctime>

namespace corvanta {
namespace {

using namespace std::chrono;

// Days since 1970-01-01 for a proleptic Gregorian date (daysFromCivil) and back
// (H. Hinnant's algorithms).
struct Civil {
    long long year;
    unsigned month;
    unsigned day;
};

// Shifts the epoch to 0000-03-01, so the leap day falls at the end of a year, and counts 400-year
// eras of 146097 days. Worked for z = 0: z becomes 719468, era 4, doe 135080, yoe 369, y 1969, doy
// 306, mp 10, d 1, m 1. Because m <= 2, the year becomes 1970, giving 1970-01-01.
constexpr Civil civilFromDays(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// 2024 and 2000 are leap years; 1900 is not, because it is divisible by 100 but not by 400.
bool isLeap(long long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be in 1..12 or the table index leaves its range; readDate checks the month before
// calling.
unsigned daysInMonth(long long y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly `n` digits at `pos`.
bool readDigits(std::string_view s, size_t& pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (!isDigit(c)) return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
}

bool readChar(std::string_view s, size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// "yyyy-MM-dd" at `pos`; checks the calendar.
bool readDate(std::string_view s, size_t& pos, int& y, int& m, int& d) {
    if (!readDigits(s, pos, 4, y) || !readChar(s, pos, '-') || !readDigits(s, pos, 2, m) ||
        !readChar(s, pos, '-') || !readDigits(s, pos, 2, d)) {
        return false;
    }
    // Year 0000 and month 13 fail here; the day check then rejects "2023-02-29" but accepts
    // "2024-02-29".
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    return static_cast<unsigned>(d) <= daysInMonth(y, static_cast<unsigned>(m));
}

// Rounds toward negative infinity rather than toward zero: floorDiv(-1, 1000) is -1 where plain
// division gives 0.
long long floorDiv(long long a, long long b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

SystemTime nowUtc() {
    return time_point_cast<milliseconds>(system_clock::now());
}

long long toMillis(SystemTime t) {
    return t.time_since_epoch().count();
}

// For -1 ms, days is -1 and rest is 86399999, which gives "1969-12-31T23:59:59.999Z" rather than a
// negative time of day.
std::string formatIso8601(SystemTime t) {
    const long long ms = toMillis(t);
    const long long days = floorDiv(ms, 86400000LL);
    long long rest = ms - days * 86400000LL;
    const Civil c = civilFromDays(days);
    const int hh = static_cast<int>(rest / 3600000);
    rest %= 3600000;
    const int mm = static_cast<int>(rest / 60000);
    rest %= 60000;
    const int ss = static_cast<int>(rest / 1000);
    const int mss = static_cast<int>(rest % 1000);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day,
                  hh, mm, ss, mss);
    return buf;
}

// Accepts a date alone, or a date with 'T', 't' or ' ' then hh:mm, optional :ss and an optional
// fraction (allowed only after seconds), and then a required zone. Any trailing text is rejected.
std::optional<SystemTime> parseIso8601(std::string_view s) {
    size_t pos = 0;
    int y = 0, mo = 0, d = 0;
    if (!readDate(s, pos, y, mo, d)) return std::nullopt;
    long long ms =
        daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400000LL;
    if (pos == s.size()) return SystemTime(milliseconds(ms));  // plain date: midnight UTC

    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    int hh = 0, mi = 0, ss = 0;
    if (!readDigits(s, pos, 2, hh) || !readChar(s, pos, ':') || !readDigits(s, pos, 2, mi)) {
        return std::nullopt;
    }
    if (readChar(s, pos, ':')) {
        if (!readDigits(s, pos, 2, ss)) return std::nullopt;
        if (readChar(s, pos, '.') || readChar(s, pos, ',')) {
            // Any number of fraction digits; kept to the millisecond (truncated).
            const size_t start = pos;
            int frac = 0;
            while (pos < s.size() && isDigit(s[pos])) {
                // Only the first three digits are kept and short fractions are padded: ".5" gives
                // 500 ms and ".123456" gives 123 ms. More than nine digits fails.
                if (pos - start < 3) frac = frac * 10 + (s[pos] - '0');
                ++pos;
            }
            const size_t n = pos - start;
            if (n == 0 || n > 9) return std::nullopt;
            for (size_t i = n; i < 3; ++i) frac *= 10;
            ms += frac;
        }
    }
    // Ranges are checked after reading, so "24:00Z" and "12:60Z" fail. A leap second "23:59:60"
    // also fails.
    if (hh > 23 || mi > 59 || ss > 59) return std::nullopt;
    ms += (hh * 3600LL + mi * 60LL + ss) * 1000LL;

    // The zone is required: a time without one is ambiguous.
    if (pos >= s.size()) return std::nullopt;
    const char z = s[pos++];
    if (z == 'Z' || z == 'z') {
        if (pos != s.size()) return std::nullopt;
        return SystemTime(milliseconds(ms));
    }
    if (z != '+' && z != '-') return std::nullopt;
    int oh = 0, om = 0;
    if (!readDigits(s, pos, 2, oh)) return std::nullopt;
    // The colon in the offset is optional, so "+0200" and "+02:00" both read as two hours.
    readChar(s, pos, ':');
    if (!readDigits(s, pos, 2, om)) return std::nullopt;
    if (pos != s.size() || oh > 23 || om > 59) return std::nullopt;
    const long long offset = (oh * 60LL + om) * 60000LL;
    // Local time minus the offset gives UTC: "2024-01-01T10:00+02:00" becomes 08:00Z, and a '-'
    // offset is added instead.
    ms += z == '+' ? -offset : offset;
    return SystemTime(milliseconds(ms));
}

// Seconds come from floorDiv so that times before 1970 fall on the earlier second, and the day is
// taken in the process's local time zone. If localtime_r fails the result is an empty string.
std::string localDay(SystemTime t) {
    const std::time_t secs = static_cast<std::time_t>(floorDiv(toMillis(t), 1000));
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

// The whole text must be one valid date; "2024-01-01T00:00Z" fails because pos stops before 'T'.
bool isDay(std::string_view text) {
    size_t pos = 0;
    int y = 0, m = 0, d = 0;
    return readDate(text, pos, y, m, d) && pos == text.size();
}

// Result is to minus from and is negative when to is earlier: "2024-02-28" to "2024-03-01" gives 2
// across the leap day. Either text failing isDay's rule gives nullopt.
std::optional<long> daysBetween(std::string_view from, std::string_view to) {
    size_t p1 = 0, p2 = 0;
    int y1 = 0, m1 = 0, d1 = 0, y2 = 0, m2 = 0, d2 = 0;
    if (!readDate(from, p1, y1, m1, d1) || p1 != from.size()) return std::nullopt;
    if (!readDate(to, p2, y2, m2, d2) || p2 != to.size()) return std::nullopt;
    // Calendar days between two local midnights do not depend on the zone's offsets.
    return static_cast<long>(
        daysFromCivil(y2, static_cast<unsigned>(m2), static_cast<unsigned>(d2)) -
        daysFromCivil(y1, static_cast<unsigned>(m1), static_cast<unsigned>(d1)));
}

// Inverse of civilFromDays: January and February count as months 10 and 11 of the previous year.
// Example 2000-03-01: era 5, yoe 0, doy 0, so the result is 5*146097 - 719468 = 11017.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace corvanta
