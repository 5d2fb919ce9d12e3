/*
 * Tests the date and time helpers: day counts from civil dates, strict ISO 8601 parsing into a
 * millisecond UTC time, formatting back, and the local calendar day, which follows the process's
 * TZ setting. LocalZone swaps TZ for one block and restores it when the block ends.
 */
#include "corvanta/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace corvanta {
namespace {

using std::chrono::milliseconds;

SystemTime at(long long ms) {
    return SystemTime(milliseconds(ms));
}

// Around the epoch, leap days of the 400-year rule, and dates before the epoch (the era
// arithmetic rounds towards negative infinity there).
TEST(DaysFromCivil, CountsDaysFromTheEpoch) {
    struct Case {
        long long year;
        unsigned month, day;
        long long days;
    };
    // Day 0 is 1970-01-01 and the day before it is -1. 2000-02-29 and 2000-03-01 are days 11016
    // and 11017, so the leap day is counted. 0001-01-01 lands at -719162.
    const Case cases[] = {
        {1970, 1, 1, 0},      {1969, 12, 31, -1},    {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
        {1900, 3, 1, -25508}, {2024, 12, 31, 20088}, {1600, 1, 1, -135140}, {1, 1, 1, -719162},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(daysFromCivil(k.year, k.month, k.day), k.days)
            << k.year << "-" << k.month << "-" << k.day;
    }
}

TEST(Iso8601, ParsesAcceptedForms) {
    struct Case {
        const char* text;
        long long millis;
    };
    // A bare date means midnight UTC; with a time, a zone is required. Seconds, a fraction, a
    // lower-case t or z, a blank for T, a comma as the decimal mark, and offsets with or without a
    // colon are accepted, and the offset is subtracted. So 03:11:35.1+01:00 is 02:11:35.100Z, and
    // 21:11:35-0500 is 02:11:35Z on the next day.
    const Case cases[] = {
        {"1970-01-01", 0},
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00Z", 0},
        {"2000-01-01T00:00:00Z", 946684800000},
        {"2000-02-29T12:00:00Z", 951825600000},
        {"2026-12-15T02:11:35.123Z", 1797300695123},
        {"2026-12-15 02:11:35.123Z", 1797300695123},
        {"2026-12-15t02:11:35.123z", 1797300695123},
        {"2026-12-15T02:11:35.123456+00:00", 1797300695123},  // truncated to milliseconds
        {"2026-12-15T03:11:35.1+01:00", 1797300695100},
        {"2026-12-14T21:11:35-0500", 1797300695000},
        {"2026-12-15T02:11:35,5Z", 1797300695500},
        {"1969-12-31T23:59:59.999Z", -1},
        {"9999-12-31T23:59:59.999Z", 253402300799999},
        {"0001-01-01T00:00:00Z", -62135596800000},
    };
    for (const auto& c : cases) {
        const auto t = parseIso8601(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(toMillis(*t), c.millis) << c.text;
    }
}

TEST(Iso8601, RejectsMalformedOrOutOfRange) {
    // Every field needs its full digit count, and the calendar and clock are checked, so hour 24,
    // minute 60 and second 60 fail. +25:00 and +01:60 are out, ten fraction digits are too many,
    // and any stray blank or trailing text fails the whole input.
    const char* cases[] = {
        "",
        "2026",
        "2026-12",
        "26-12-15",
        "2026-1-5",
        "2026/12/15",
        " 2026-12-15",
        "2026-12-15x",
        "0000-01-01",
        "2026-13-01",
        "2026-00-10",
        "2026-12-00",
        "2026-02-29",  // not a leap year
        "1900-02-29",  // century, not a leap year
        "2026-04-31",
        "2026-12-15T",
        "2026-12-15T2:11:35Z",
        "2026-12-15T24:00:00Z",
        "2026-12-15T23:60:00Z",
        "2026-12-15T23:59:60Z",
        "2026-12-15T02:11:35",  // no zone: ambiguous
        "2026-12-15T02:11",
        "2026-12-15T02:11:35.Z",
        "2026-12-15T02:11:35.1234567890Z",
        "2026-12-15T02:11:35+25:00",
        "2026-12-15T02:11:35+01:60",
        "2026-12-15T02:11:35+01",
        "2026-12-15T02:11:35Zjunk",
        "2026-12-15T02:11:35+01:00 ",
        "2026-12-15T02:11:35 Z",
    };
    for (const char* text : cases)
        EXPECT_FALSE(parseIso8601(text).has_value()) << '"' << text << '"';
}

TEST(Iso8601, FormatsUtcWithMilliseconds) {
    // Output always has three fraction digits and a Z; -1 ms falls in the previous second and
    // gives 23:59:59.999 of the day before.
    EXPECT_EQ(formatIso8601(at(0)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(formatIso8601(at(-1)), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(formatIso8601(at(951825600000)), "2000-02-29T12:00:00.000Z");
    EXPECT_EQ(formatIso8601(at(1797300695123)), "2026-12-15T02:11:35.123Z");
    const SystemTime now = nowUtc();
    // Formatting keeps only milliseconds, so this round trip holds only because nowUtc carries no
    // finer precision.
    EXPECT_EQ(parseIso8601(formatIso8601(now)), now);
}

// Sets the process's time zone for one test and puts the old one back.
class LocalZone {
  public:
    // Saves TZ before overwriting it; tzset makes the C library read the new value, so local-time
    // calls see the new zone.
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Restores TZ as found, unsetting it if it was absent, and calls tzset again so later tests
    // see that zone.
    ~LocalZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    // nullopt means TZ was not set at all, which differs from a TZ that was set to an empty value.
    std::optional<std::string> old_;
};

TEST(LocalDay, FollowsTheProcessTimeZone) {
    const SystemTime lateEvening = *parseIso8601("2026-12-14T23:30:00Z");
    {
        // POSIX TZ strings count hours west of UTC, so a minus sign means east.
        LocalZone zone("XST-02:00");  // two hours east of UTC
        EXPECT_EQ(localDay(lateEvening), "2026-12-15");
    }
    {
        LocalZone zone("YST05:00");  // five hours west of UTC
        EXPECT_EQ(localDay(lateEvening), "2026-12-14");
        // Local midnight at five hours west is 05:00Z, so the local day changes between these two
        // instants.
        EXPECT_EQ(localDay(*parseIso8601("2026-12-15T04:59:59Z")), "2026-12-14");
        EXPECT_EQ(localDay(*parseIso8601("2026-12-15T05:00:00Z")), "2026-12-15");
    }
    {
        LocalZone zone("UTC0");
        EXPECT_EQ(localDay(lateEvening), "2026-12-14");
    }
}

// isDay wants exactly YYYY-MM-DD for a real date. daysBetween counts calendar days, is negative
// when the second day is earlier, and gives nullopt when either text is not a day.
TEST(LocalDay, ValidatesDaysAndCountsBetweenThem) {
    EXPECT_TRUE(isDay("2024-02-29"));
    EXPECT_TRUE(isDay("2026-12-31"));
    for (const char* bad : {"2026-02-29", "2026-12-32", "2026-12-1", "2026-12-15T00:00:00Z",
                            "2026-12-15 ", "", "abcd-ef-gh"}) {
        EXPECT_FALSE(isDay(bad)) << bad;
    }
    struct Case {
        const char* from;
        const char* to;
        std::optional<long> days;
    };
    const Case cases[] = {
        {"2026-12-15", "2026-12-15", 0},          {"2026-12-15", "2026-12-16", 1},
        {"2026-03-28", "2026-03-30", 2},  // across a daylight-saving change in Europe
        {"2024-02-28", "2024-03-01", 2},          {"2026-12-31", "2026-01-01", -364},
        {"2025-01-01", "2026-01-01", 365},        {"2026-02-30", "2026-03-01", std::nullopt},
        {"2026-12-15", "tomorrow", std::nullopt},
    };
    // This zone's daylight-saving rule puts a 23-hour day inside the March span; the expected 2
    // shows that the count goes by dates, not by elapsed hours.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    for (const auto& c : cases)
        EXPECT_EQ(daysBetween(c.from, c.to), c.days) << c.from << " " << c.to;
}

}  // namespace
}  // namespace corvanta
