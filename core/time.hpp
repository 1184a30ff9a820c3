// Points in time as ticks and their one text form, shared with peers on other systems.
// Ticks count 100-nanosecond intervals since 0001-01-01T00:00:00 UTC (proleptic Gregorian).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veldrune {

using Ticks = std::int64_t;
// A moment on the steady clock, for time-outs and ages within this process.
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr Ticks kTicksPerSecond = 10'000'000;
inline constexpr Ticks kTicksPerDay = 864'000'000'000;
// 1970-01-01T00:00:00Z.
inline constexpr Ticks kUnixEpochTicks = 621'355'968'000'000'000;

// Current UTC time. A system clock set before 1970 gives kUnixEpochTicks.
Ticks utc_now_ticks();
// Current local wall-clock time: UTC plus the zone's current offset (the UTC value when the
// local-time conversion fails).
Ticks local_now_ticks();
// Milliseconds since the Unix epoch; 0 when the clock is before 1970.
std::int64_t now_unix_ms();

// The same conversions for a given reading of the system clock.
Ticks utc_ticks_at(const std::timespec& now);
Ticks local_ticks_at(const std::timespec& now);
std::int64_t unix_ms_at(const std::timespec& now);

// "YYYY-MM-DDTHH:MM:SS", then "." and the sub-second ticks without trailing zeros when they
// are not zero. format_ticks_utc appends "Z".
std::string format_ticks(Ticks ticks);
std::string format_ticks_utc(Ticks ticks);

// "YYYYMMDDHHMMSS": the first 14 digits of format_ticks_utc, for names such as
// "config.json.corrupt.20240101120000".
std::string utc_stamp(Ticks ticks);

// Reads YYYY-MM-DDTHH:MM[:SS[.f{1,7}]] with an optional "Z"/"z" or "+HH:MM"/"-HH:MM" zone (no
// zone means UTC); "T" may be "t". None when the text is not accepted.
std::optional<Ticks> parse_iso_time(std::string_view text);

// A source of the current UTC time, replaceable in tests.
using Clock = std::function<Ticks()>;

// A clock for tests: each call reads the file; its trimmed content is an integer number of
// seconds added to utc_now_ticks. An unreadable file or other content adds nothing.
Clock test_clock(std::filesystem::path path);
// test_clock of $VELDRUNE_TEST_CLOCK_FILE when that is set and not empty, else utc_now_ticks.
Clock default_clock();

}  // namespace veldrune
