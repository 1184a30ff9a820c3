#include "core/time.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// 9999-12-31T23:59:59.9999999: the last tick of year 9999.
constexpr Ticks kLastTick = 3'155'378'975'999'999'999;

TEST(FormatTicks, WritesTheTimeText) {
  struct Case {
    Ticks ticks;
    const char* text;
  };
  const Case cases[] = {
      {0, "0001-01-01T00:00:00"},
      {kUnixEpochTicks, "1970-01-01T00:00:00"},
      {kUnixEpochTicks + 5'000'000, "1970-01-01T00:00:00.5"},
      {kUnixEpochTicks + 1, "1970-01-01T00:00:00.0000001"},
      {kUnixEpochTicks + 1'230'000, "1970-01-01T00:00:00.123"},
      {kUnixEpochTicks - 1, "1969-12-31T23:59:59.9999999"},
      {kLastTick, "9999-12-31T23:59:59.9999999"},
      // 2024-02-29T13:45:07 (a leap day).
      {*parse_iso_time("2024-02-29T13:45:07Z"), "2024-02-29T13:45:07"},
      {-kTicksPerDay, "0000-12-31T00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_ticks(c.ticks), c.text) << c.ticks;
    EXPECT_EQ(format_ticks_utc(c.ticks), std::string(c.text) + "Z") << c.ticks;
  }
}

TEST(FormatTicks, ExtremeValuesDoNotCrash) {
  for (Ticks t : {std::numeric_limits<Ticks>::min(), std::numeric_limits<Ticks>::max()}) {
    std::string text = format_ticks_utc(t);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), 'Z');
  }
}

TEST(UtcStamp, IsTheFirstFourteenDigits) {
  EXPECT_EQ(utc_stamp(*parse_iso_time("2024-03-05T06:07:08.9Z")), "20240305060708");
  EXPECT_EQ(utc_stamp(0), "00010101000000");
}

TEST(ParseIsoTime, AcceptedForms) {
  const Ticks base = *parse_iso_time("2024-01-01T00:00:00Z");
  EXPECT_EQ(format_ticks_utc(base), "2024-01-01T00:00:00Z");
  struct Case {
    const char* text;
    Ticks expected;
  };
  const Case cases[] = {
      {"2024-01-01T00:00", base},
      {"2024-01-01T00:00Z", base},
      {"2024-01-01T00:00:00", base},
      {"2024-01-01t00:00:00z", base},
      {"2024-01-01T01:00:00+01:00", base},
      {"2023-12-31T23:00:00-01:00", base},
      {"2024-01-01T00:00+01:00", base - 3600 * kTicksPerSecond},
      {"2024-01-01T00:00:00.5Z", base + 5'000'000},
      {"2024-01-01T00:00:00.0000001", base + 1},
      {"2024-01-01T00:00:00.1234567+00:00", base + 1'234'567},
      // Offsets are not range-checked.
      {"2024-01-01T00:00:00+99:99", base - (99 * 3600 + 99 * 60) * kTicksPerSecond},
      {"2024-02-29T12:00", base + 59 * kTicksPerDay + 12 * 3600 * kTicksPerSecond},
      {"2000-02-29T00:00", *parse_iso_time("2000-03-01T00:00") - kTicksPerDay},
      {"0001-01-01T00:00:00Z", 0},
      {"0000-12-31T00:00", -kTicksPerDay},
      {"0000-01-01T00:00", -366 * kTicksPerDay},
  };
  for (const Case& c : cases) {
    auto parsed = parse_iso_time(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseIsoTime, RefusedForms) {
  const char* refused[] = {
      "",
      "2024-01-01",
      "2024-01-01T00:0",
      "2024-01-01 00:00:00",
      "2024/01/01T00:00:00",
      "2024-01-01T00-00",
      "2023-02-29T12:00",
      "1900-02-29T12:00",
      "2024-04-31T12:00",
      "2024-00-10T12:00",
      "2024-13-10T12:00",
      "2024-01-00T12:00",
      "2024-01-01T24:00",
      "2024-01-01T10:60",
      "2024-01-01T10:00:60",
      "2024-01-01T10:00:",
      "2024-01-01T10:00:5",
      "2024-01-01T10:00:5x",
      "2024-01-01T10:00:00.",
      "2024-01-01T10:00:00.Z",
      "2024-01-01T10:00:00.12345678Z",
      "2024-01-01T10:00.5",
      "2024-01-01T10:00:00+0100",
      "2024-01-01T10:00:00+01:0",
      "2024-01-01T10:00:00+01:000",
      "2024-01-01T10:00:00+1a:00",
      "2024-01-01T10:00:00Z ",
      "2024-01-01T10:00:00ZZ",
      "2024-01-01T10:00:00 ",
      "2024-01-01T10:00:00X",
      "+024-01-01T10:00",
      "-024-01-01T10:00",
      "2024-+1-01T10:00",
      "2024-01-01T 1:00",
      "２０２４-01-01T10:00",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_iso_time(text)) << text;
}

TEST(ParseIsoTime, FormattedTicksReadBackOverAllYears) {
  std::mt19937_64 rng(20240229);
  std::uniform_int_distribution<Ticks> any_tick(0, kLastTick);
  std::vector<Ticks> samples = {0, 1, kUnixEpochTicks, kLastTick, kLastTick - 9'999'999};
  for (int i = 0; i < 20000; ++i) samples.push_back(any_tick(rng));
  // Whole seconds and a few fraction lengths, so trailing-zero trimming is exercised.
  for (int i = 0; i < 2000; ++i) {
    Ticks t = any_tick(rng);
    samples.push_back(t - t % kTicksPerSecond);
    samples.push_back(t - t % 100'000);
  }
  for (Ticks t : samples) {
    std::string text = format_ticks_utc(t);
    auto back = parse_iso_time(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(*back, t) << text;
    ASSERT_EQ(parse_iso_time(format_ticks(t)), t) << text;
  }
}

TEST(Clock, BeforeNineteenSeventyCountsAsTheEpoch) {
  std::timespec before{-5, 500'000'000};
  EXPECT_EQ(utc_ticks_at(before), kUnixEpochTicks);
  EXPECT_EQ(unix_ms_at(before), 0);

  std::timespec later{1'700'000'000, 123'456'789};
  EXPECT_EQ(utc_ticks_at(later), kUnixEpochTicks + 1'700'000'000 * kTicksPerSecond + 1'234'567);
  EXPECT_EQ(unix_ms_at(later), 1'700'000'000'123);
}

TEST(Clock, LocalTimeAddsTheZoneOffset) {
  {
    ScopedEnv tz("TZ", "UTC0");
    ::tzset();
    std::timespec t{1'700'000'000, 0};
    EXPECT_EQ(local_ticks_at(t), utc_ticks_at(t));
  }
  {
    // Five hours behind UTC, no daylight saving.
    ScopedEnv tz("TZ", "XST5");
    ::tzset();
    std::timespec t{1'700'000'000, 0};
    EXPECT_EQ(local_ticks_at(t), utc_ticks_at(t) - 5 * 3600 * kTicksPerSecond);
    EXPECT_EQ(local_ticks_at({-100, 0}), kUnixEpochTicks - 5 * 3600 * kTicksPerSecond);
  }
  ::tzset();
}

TEST(Clock, NowIsAfterTheEpoch) {
  Ticks now = utc_now_ticks();
  EXPECT_GT(now, kUnixEpochTicks);
  EXPECT_GT(now_unix_ms(), 0);
  EXPECT_NEAR(static_cast<double>(now / 10'000 - kUnixEpochTicks / 10'000),
              static_cast<double>(now_unix_ms()), 60'000.0);
}

TEST(TestClock, AddsTheFileSecondsWhenTheyAreAnInteger) {
  TempDir dir;
  fs::path file = dir / "clock";
  Clock clock = test_clock(file);
  constexpr Ticks kDay = 86'400 * kTicksPerSecond;

  struct Case {
    const char* content;  // nullptr: no file
    Ticks shift;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"86400", kDay},
      {"  86400 \n", kDay},
      {"-86400", -kDay},
      {"+86400", kDay},
      {"", 0},
      {"1.5", 0},
      {"12abc", 0},
      {"+-5", 0},
      {"one day", 0},
      {"99999999999999999999", 0},
      // Fits in 64 bits but not once turned into ticks.
      {"9000000000000000000", 0},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(file, ec);
    if (c.content) {
      ASSERT_TRUE(write_file_atomic(file, c.content));
    }
    Ticks before = utc_now_ticks();
    Ticks got = clock();
    Ticks after = utc_now_ticks();
    EXPECT_GE(got - c.shift, before) << (c.content ? c.content : "(no file)");
    EXPECT_LE(got - c.shift, after) << (c.content ? c.content : "(no file)");
  }
}

TEST(TestClock, DefaultClockFollowsTheEnvironment) {
  TempDir dir;
  fs::path file = dir / "clock";
  ASSERT_TRUE(write_file_atomic(file, "3600"));
  {
    ScopedEnv env("VELDRUNE_TEST_CLOCK_FILE", file.c_str());
    Clock clock = default_clock();
    EXPECT_GE(clock() - utc_now_ticks(), 3599 * kTicksPerSecond);
    // Each call reads the file again.
    ASSERT_TRUE(write_file_atomic(file, "-3600"));
    EXPECT_LE(clock() - utc_now_ticks(), -3599 * kTicksPerSecond);
  }
  ScopedEnv unset("VELDRUNE_TEST_CLOCK_FILE", nullptr);
  EXPECT_LT(default_clock()() - utc_now_ticks(), 60 * kTicksPerSecond);
}

}  // namespace
}  // namespace veldrune
