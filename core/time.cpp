#include "core/time.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/files.hpp"

namespace veldrune {
namespace {

// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochDays = 719'162;

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// The floored quotient, so that the remainder is never negative.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Era arithmetic on a March-based year: eras of 146097 days, the 153-day five-month rule.
// `days` counts from 0001-01-01.
CivilDate civil_from_days(std::int64_t days) {
  std::int64_t z = days - kUnixEpochDays + 719'468;
  std::int64_t era = floor_div(z, 146'097);
  std::int64_t doe = z - era * 146'097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  std::int64_t era = floor_div(year, 400);
  std::int64_t yoe = year - era * 400;
  std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468 + kUnixEpochDays;
}

bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

char* put2(char* out, std::int64_t value) {
  *out++ = static_cast<char>('0' + value / 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

// Writes the time text into `buf` (at least 48 bytes) and returns its end.
char* write_time_text(char* buf, Ticks ticks, bool utc) {
  std::int64_t days = floor_div(ticks, kTicksPerDay);
  std::int64_t rest = ticks % kTicksPerDay;
  if (rest < 0) rest += kTicksPerDay;
  CivilDate date = civil_from_days(days);
  char* out = buf;
  if (date.year >= 0 && date.year <= 9999) {
    out = put2(out, date.year / 100);
    out = put2(out, date.year % 100);
  } else {
    out = fmt::format_to(out, "{:04}", date.year);
  }
  *out++ = '-';
  out = put2(out, date.month);
  *out++ = '-';
  out = put2(out, date.day);
  *out++ = 'T';
  out = put2(out, rest / 36'000'000'000);
  *out++ = ':';
  out = put2(out, rest / 600'000'000 % 60);
  *out++ = ':';
  out = put2(out, rest / kTicksPerSecond % 60);
  std::int64_t fraction = rest % kTicksPerSecond;
  if (fraction != 0) {
    *out++ = '.';
    char digits[7];
    for (int i = 6; i >= 0; --i, fraction /= 10) digits[i] = static_cast<char>('0' + fraction % 10);
    int n = 7;
    while (digits[n - 1] == '0') --n;
    for (int i = 0; i < n; ++i) *out++ = digits[i];
  }
  if (utc) *out++ = 'Z';
  return out;
}

// The value of text[first, first + count) when every byte is an ASCII digit.
std::optional<int> digits_at(std::string_view text, std::size_t first, std::size_t count) {
  int value = 0;
  for (std::size_t i = first; i < first + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The zone at `pos` as seconds to subtract from the written time, or none.
std::optional<std::int64_t> zone_offset(std::string_view text, std::size_t pos) {
  if (pos == text.size()) return 0;
  char sign = text[pos];
  if (sign == 'Z' || sign == 'z') {
    if (pos + 1 != text.size()) return std::nullopt;
    return 0;
  }
  if (sign != '+' && sign != '-') return std::nullopt;
  if (text.size() - pos != 6 || text[pos + 3] != ':') return std::nullopt;
  auto hours = digits_at(text, pos + 1, 2);
  auto minutes = digits_at(text, pos + 4, 2);
  if (!hours || !minutes) return std::nullopt;
  std::int64_t seconds = *hours * 3600 + *minutes * 60;
  return sign == '+' ? seconds : -seconds;
}

}  // namespace

Ticks utc_ticks_at(const std::timespec& now) {
  if (now.tv_sec < 0) return kUnixEpochTicks;
  return static_cast<Ticks>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / 100 + kUnixEpochTicks;
}

Ticks local_ticks_at(const std::timespec& now) {
  Ticks utc = utc_ticks_at(now);
  std::time_t when = now.tv_sec < 0 ? 0 : now.tv_sec;
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return utc;
  return utc + static_cast<Ticks>(local.tm_gmtoff) * kTicksPerSecond;
}

std::int64_t unix_ms_at(const std::timespec& now) {
  if (now.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

static std::timespec clock_now() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

Ticks utc_now_ticks() { return utc_ticks_at(clock_now()); }
Ticks local_now_ticks() { return local_ticks_at(clock_now()); }
std::int64_t now_unix_ms() { return unix_ms_at(clock_now()); }

std::string format_ticks(Ticks ticks) {
  char buf[48];
  return std::string(buf, write_time_text(buf, ticks, false));
}

std::string format_ticks_utc(Ticks ticks) {
  char buf[48];
  return std::string(buf, write_time_text(buf, ticks, true));
}

std::string utc_stamp(Ticks ticks) {
  std::string stamp;
  for (char c : format_ticks_utc(ticks)) {
    if (is_digit(c)) stamp += c;
    if (stamp.size() == 14) break;
  }
  return stamp;
}

std::optional<Ticks> parse_iso_time(std::string_view text) {
  if (text.size() < 16 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':') {
    return std::nullopt;
  }
  auto year = digits_at(text, 0, 4);
  auto month = digits_at(text, 5, 2);
  auto day = digits_at(text, 8, 2);
  auto hour = digits_at(text, 11, 2);
  auto minute = digits_at(text, 14, 2);
  if (!year || !month || !day || !hour || !minute) return std::nullopt;

  int second = 0;
  std::int64_t fraction = 0;
  std::size_t pos = 16;
  if (text.size() > 16 && text[16] == ':') {
    if (text.size() < 19) return std::nullopt;
    auto seconds = digits_at(text, 17, 2);
    if (!seconds) return std::nullopt;
    second = *seconds;
    pos = 19;
    if (text.size() >= 20 && text[19] == '.') {
      std::size_t end = 20;
      while (end < text.size() && is_digit(text[end])) ++end;
      std::size_t count = end - 20;
      if (count < 1 || count > 7) return std::nullopt;
      fraction = *digits_at(text, 20, count);
      for (std::size_t i = count; i < 7; ++i) fraction *= 10;
      pos = end;
    }
  }

  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || second > 59) {
    return std::nullopt;
  }
  auto offset = zone_offset(text, pos);
  if (!offset) return std::nullopt;

  std::int64_t seconds = *hour * 3600 + *minute * 60 + second - *offset;
  return days_from_civil(*year, *month, *day) * kTicksPerDay + seconds * kTicksPerSecond + fraction;
}

Clock test_clock(std::filesystem::path path) {
  return [path = std::move(path)] {
    Ticks now = utc_now_ticks();
    auto content = read_file(path);
    if (!content) return now;
    std::string_view text = *content;
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return now;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    std::int64_t seconds = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (err != std::errc() || end != text.data() + text.size()) return now;
    // An offset too large for ticks is as unusable as one that is not a number.
    Ticks shift = 0;
    Ticks shifted = 0;
    if (__builtin_mul_overflow(seconds, kTicksPerSecond, &shift) ||
        __builtin_add_overflow(now, shift, &shifted)) {
      return now;
    }
    return shifted;
  };
}

Clock default_clock() {
  if (auto file = env_var("VELDRUNE_TEST_CLOCK_FILE"); file && !file->empty()) {
    return test_clock(*file);
  }
  return utc_now_ticks;
}

}  // namespace veldrune
