// UTC instants as ISO-8601 text, local calendar days as yyyy-MM-dd, and day numbers of
// calendar dates. Plain functions, safe on any thread.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

SystemTime nowUtc();
// "2026-12-15T02:11:35.123Z" (milliseconds, always UTC).
std::string formatIso8601(SystemTime t);
// Accepts "YYYY-MM-DDTHH:MM[:SS[.fraction]]" with "Z" or "+HH:MM"/"-HH:MM"/"+HHMM", a
// space instead of "T", and a plain date (midnight UTC). Rejects out-of-range fields.
std::optional<SystemTime> parseIso8601(std::string_view text);
// The local calendar day of `t` (the process's time zone) as "yyyy-MM-dd".
std::string localDay(SystemTime t);
// Valid "yyyy-MM-dd" text (real calendar date)?
bool isDay(std::string_view text);
// Whole days from local day `from` to local day `to` (both "yyyy-MM-dd"); nullopt if invalid.
std::optional<long> daysBetween(std::string_view from, std::string_view to);
// Milliseconds since the epoch.
long long toMillis(SystemTime t);
// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31; not checked).
long long daysFromCivil(long long year, unsigned month, unsigned day);

}  // namespace corvanta
