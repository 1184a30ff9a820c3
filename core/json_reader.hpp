// The engine's JSON reader: a strict reader of RFC 8259 text that builds the nlohmann::json
// value the rest of the engine reads (parse_json in core/json.hpp is its public face).
//
// The value is the one nlohmann's own parser gives for the same text: numbers without a sign
// that fit 64 bits are number_unsigned, negative ones that fit are number_integer, all others
// double; of duplicate object keys the last wins; a UTF-8 byte order mark at the start is
// skipped. Refused: NUL bytes anywhere, nesting deeper than the limit (checked as the reader
// descends, so no input can exhaust the stack), invalid UTF-8 inside strings (overlong forms,
// encoded surrogates, values above U+10FFFF), control characters in strings, unknown escapes,
// \u escapes that leave a surrogate unpaired, numbers that overflow a double, and any byte
// outside strings that is not JSON. Messages read "syntax error at offset N: what".
//
// What the value costs is counted while it is built, in units of about 16 bytes of memory
// (kJsonUnit): each value, string, array, object and object member is charged what it takes
// here and once more converted to the engine's own JSON value.
// A text whose value would pass `max_units` is refused as soon as it does, so a few bytes of
// text such as "[]," or "{}," can never make many times their size in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The byte scans of the reader and the writer are built twice on x86-64 Linux, for AVX2 and
// for any processor. The first scan picks one from the processor features the C library
// recorded when the process started: a loader-time pick (target_clones) would query the
// processor once more in every process, which costs a command-line call that reads no JSON
// a noticeable part of its start on a virtual machine.
// JSON_WIDE_SCAN(name, body, T) defines `const T* name(const T* p, const T* end)` from the
// always-inline function `body` of the same signature.
#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__)
#define JSON_SCAN_BODY inline __attribute__((always_inline))
#define JSON_WIDE_SCAN(name, body, T)                                                     \
  __attribute__((target("avx2"))) const T* name##_avx2(const T* p, const T* end) {        \
    return body(p, end);                                                                  \
  }                                                                                       \
  const T* name##_any(const T* p, const T* end) { return body(p, end); }                  \
  const T* name(const T* p, const T* end) {                                               \
    static const auto scan = ::veldrune::json_scan_has_avx2() ? name##_avx2 : name##_any; \
    return scan(p, end);                                                                  \
  }
#else
#define JSON_SCAN_BODY inline
#define JSON_WIDE_SCAN(name, body, T) \
  const T* name(const T* p, const T* end) { return body(p, end); }
#endif

namespace veldrune {

// True when the wide byte scans may use AVX2 here.
bool json_scan_has_avx2();

inline constexpr std::size_t kJsonUnit = 16;  // bytes of memory per unit of max_units
inline constexpr std::size_t kUnlimitedJsonUnits = static_cast<std::size_t>(-1);

// How integers beyond the 64-bit range come back: as the nearest double, which every reader
// of a number expects, or, for values that are passed on unread (the JSON members of wire
// messages), as their digits in a binary value of subtype kBigIntegerSubtype, so that they
// go out again digit for digit. JSON text never makes a binary value of its own.
enum class BigIntegers : std::uint8_t { as_double, as_digits };
inline constexpr std::uint8_t kBigIntegerSubtype = 0x49;

std::expected<nlohmann::json, std::string> read_json(std::string_view text, std::size_t max_depth,
                                                     std::size_t max_units = kUnlimitedJsonUnits,
                                                     BigIntegers big = BigIntegers::as_double);

class JsonReaderCore;

// One value of a text read member by member (read_json_members), at the reader's position.
class JsonMembers {
 public:
  // Called with each member's key; reads the member's value once (value() or members()) and
  // says whether to go on. Returning false without a failure of the reader stops it.
  using Each = std::function<bool(std::string&& key, JsonMembers& value)>;

  // The value as read_json builds it.
  bool value(nlohmann::json& out);
  bool is_object() const;
  // An object's members, one by one, without a value of the whole object.
  bool members(const Each& each);
  // The bytes of the text read so far: the reader never looks before this offset again.
  std::size_t offset() const;

 private:
  friend class JsonReaderCore;
  JsonMembers(JsonReaderCore& reader, std::size_t depth) : reader_(reader), depth_(depth) {}
  JsonReaderCore& reader_;
  std::size_t depth_;  // arrays and objects around the value
};

// Reads a text whose top is an object member by member, for readers that build records of
// their own instead of one value (a folder index of a million entries). Refused exactly where
// read_json refuses the same text, with its message: the same rules, nesting limit and units
// charged for every value, member and key, whether or not the caller keeps them.
std::expected<void, std::string> read_json_members(std::string_view text, std::size_t max_depth,
                                                   std::size_t max_units, BigIntegers big,
                                                   const JsonMembers::Each& each);

// The last member `key` of the object at the top of the text, when it is a string; none when
// it is missing or not a string, or the text is not an object. Only what finding it takes is
// checked: the text may still be refused when it is read.
std::optional<std::string> json_top_string(std::string_view text, std::string_view key);
// Where that member's string lies in the text, between its quotes, when it is written without
// escapes (so that its bytes are its value); none otherwise.
std::optional<std::pair<std::size_t, std::size_t>> json_top_plain_text(std::string_view text,
                                                                       std::string_view key);

// The same over a text the reader may take apart. A string value that makes up at least half
// of a long text keeps the text's own buffer, so the largest value costs no second copy.
std::expected<nlohmann::json, std::string> read_json_consuming(
    std::string&& text, std::size_t max_depth, std::size_t max_units = kUnlimitedJsonUnits,
    BigIntegers big = BigIntegers::as_double);

}  // namespace veldrune
