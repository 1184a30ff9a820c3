// The engine's JSON: `J`, the one value type everything it writes is built from, its writer
// (pure-ASCII text, compact or indented), and typed field readers over parsed text.
//
// Reading gives nlohmann::json values, built by our own strict reader (core/json_reader.hpp):
// their objects iterate their keys in ascending byte order, which signed texts rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_reader.hpp"
#include "core/time.hpp"

namespace veldrune {

// The deepest nesting of arrays and objects that parse_json accepts and that j_from_json and
// the writer reproduce; anything deeper is refused or written as null, so hostile input can
// never exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

enum class JKind : std::uint8_t { null, boolean, integer, string, raw, array, object };

struct JMember;

// A JSON value as the engine builds it. Objects keep their members in insertion order and
// keep duplicate keys. A `J` owns its tree: it moves cheaply and is copied only through
// clone(). Strings hold UTF-8; the writer turns invalid sequences into U+FFFD.
class J {
 public:
  J() = default;  // null
  J(J&&) noexcept = default;
  J& operator=(J&&) noexcept = default;
  J(const J&) = delete;
  J& operator=(const J&) = delete;
  ~J() = default;

  static J null() { return J(); }
  static J boolean(bool value);
  static J integer(std::int64_t value);
  static J str(std::string_view text);
  static J str(const char* text) { return str(std::string_view(text)); }
  static J str(std::string&& text);
  // Pre-formatted JSON text, written verbatim (numbers that are not 64-bit integers).
  static J raw(std::string text);
  static J array(std::vector<J> items = {});
  static J object();
  // An object of these members, in their order (keys are not checked for repeats).
  static J object(std::vector<JMember> members);

  J clone() const;

  // The member value J::f writes for each kind of value given.
  static J of(J value) { return value; }
  static J of(const std::vector<std::string>& texts);   // array of strings
  static J of(const std::optional<std::string>& text);  // string, or null when absent
  static J of(std::string_view text) { return str(text); }
  static J of(const std::string& text) { return str(std::string_view(text)); }
  static J of(std::string&& text) { return str(std::move(text)); }
  static J of(const char* text) { return str(text); }
  static J of(bool value) { return boolean(value); }
  static J of(std::uint8_t value) { return integer(value); }
  static J of(std::uint16_t value) { return integer(value); }
  static J of(std::int32_t value) { return integer(value); }
  static J of(std::uint32_t value) { return integer(value); }
  static J of(std::int64_t value) { return integer(value); }
  // The same 64-bit pattern (values above 2^63-1 come out negative); also sizes.
  static J of(std::uint64_t value) { return integer(static_cast<std::int64_t>(value)); }

  // Appends a member (duplicates kept). The receiver must be an object: on anything else the
  // program stops with "J::f on a non-object".
  template <class V>
  J& f(std::string_view key, V&& value) & {
    append_member(key, of(std::forward<V>(value)));
    return *this;
  }
  template <class V>
  J f(std::string_view key, V&& value) && {
    append_member(key, of(std::forward<V>(value)));
    return std::move(*this);
  }

  // Appends the member only when the value is present.
  template <class T>
  J& f_opt(std::string_view key, std::optional<T> value) & {
    if (value) f(key, std::move(*value));
    return *this;
  }
  template <class T>
  J f_opt(std::string_view key, std::optional<T> value) && {
    if (value) f(key, std::move(*value));
    return std::move(*this);
  }

  // Appends an element. The receiver must be an array ("J::push on a non-array" otherwise).
  J& push(J item) &;
  J push(J item) &&;

  JKind kind() const { return static_cast<JKind>(value_.index()); }
  bool as_bool() const;                       // false unless a bool
  std::int64_t as_int() const;                // 0 unless an integer
  std::string_view text() const;              // the string or raw text, else empty
  std::span<const J> items() const;           // the elements of an array, else none
  std::span<const JMember> members() const;   // the members of an object, else none
  const J* find(std::string_view key) const;  // the first member with the key, or null

  // Same kind and content, members compared in order.
  bool operator==(const J& other) const;

  // The value as parsed JSON (written compactly, then parsed); a parsed null on failure.
  nlohmann::json to_value() const;

 private:
  struct Raw {
    std::string text;
  };
  using Value = std::variant<std::monostate, bool, std::int64_t, std::string, Raw, std::vector<J>,
                             std::vector<JMember>>;

  template <class T, class... Args>
  explicit J(std::in_place_type_t<T> kind, Args&&... args)
      : value_(kind, std::forward<Args>(args)...) {}
  void append_member(std::string_view key, J value);

  friend void write_json_value(const J&, std::string&, std::optional<std::string_view>,
                               std::size_t);

  Value value_;
};

struct JMember {
  std::string key;
  J value;
};

// Each text as a string J.
std::vector<J> strings_to_json(std::span<const std::string> texts);
// format_ticks_utc as a string; 0 is written as "0001-01-01T00:00:00", without "Z".
J ticks_json(Ticks ticks);
// ticks_json of the value, or null when absent.
J ticks_or_null_json(std::optional<Ticks> ticks);

// Appends the text form of `value`. `indent` is none (compact: no white space at all) or the
// line-break text ("\n"), then followed by two spaces per level. `depth` is the level of
// `value` (0 at the top). Containers nested deeper than kMaxJsonDepth are written as null.
void write_json_value(const J& value, std::string& out, std::optional<std::string_view> indent,
                      std::size_t depth);
// Appends one string value as the writer writes it (quoted, escaped), without building a J.
void write_json_string(std::string_view text, std::string& out);
// What write_json_string appends, without the quotes. A text cut where no UTF-8 sequence
// continues (see json_string_cut) is written the same whole or piece by piece.
void write_json_string_body(std::string_view text, std::string& out);
// The number of bytes write_json_string_body appends for the text.
std::size_t json_string_body_size(std::string_view text);
// The largest cut at or below `limit` (and above 0 when limit > 3) after which writing the
// two parts of the text with write_json_string_body gives the bytes of the whole.
std::size_t json_string_cut(std::string_view text, std::size_t limit);
// Compact text, for wires and sockets.
std::string json_to_text(const J& value);
// Indented text, for files people read.
std::string json_to_pretty_text(const J& value);

// The parsed value, or the reader's message. Text nested deeper than kMaxJsonDepth is refused.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);
// The same with a tighter nesting limit (at most kMaxJsonDepth), for text from a sender that
// has not proved who it is.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text, std::size_t max_depth);
// The same over a text the reader may take apart: a long string value that makes up most of
// the text keeps the text's own buffer instead of a copy (frame bodies of many MiB).
// `max_units` bounds what the value may cost in memory (read_json in json_reader.hpp);
// BigIntegers::as_digits keeps integers beyond the 64-bit range digit for digit: field readers
// count them as numbers out of range, j_from_json writes their digits.
std::expected<nlohmann::json, std::string> parse_json_consuming(
    std::string&& text, std::size_t max_depth, std::size_t max_units = static_cast<std::size_t>(-1),
    BigIntegers big = BigIntegers::as_double);
// The value of a parse_json result, or none.
std::optional<nlohmann::json> json_ok(std::expected<nlohmann::json, std::string> result);
// The parsed value as a J: numbers that fit a signed 64-bit integer become integers, other
// numbers raw text as the reader prints it (an integer read as_digits: its digits); object
// members come in ascending key order.
J j_from_json(const nlohmann::json& value);
// The same, releasing the parsed value's parts as they are converted.
J j_from_json_consuming(nlohmann::json&& value);
// An integer beyond the 64-bit range that a parse kept as digits.
bool is_big_integer(const nlohmann::json& value);

// Field readers. A field is missing when the key is absent or the value read is not an
// object; a JSON null is present. Errors name the key: "{key}: not a string".

// The member's value, or null when the key is absent or `obj` is not an object.
const nlohmann::json* json_member(const nlohmann::json& obj, std::string_view key);
// The member's text, or null when the key is absent, its value is not a string or `obj` is not
// an object.
const std::string* json_string_member(const nlohmann::json& obj, std::string_view key);

// "not an object" unless the value is an object.
std::expected<void, std::string> require_object(const nlohmann::json& value);

// A string field that tells an absent member from a null one.
struct OptStr {
  enum class State : std::uint8_t { missing, null, text };
  State state = State::missing;
  std::string text;
  bool operator==(const OptStr&) const = default;
};
std::expected<OptStr, std::string> json_opt_str(const nlohmann::json& obj, std::string_view key);
// Missing: the default; null: none.
std::expected<std::optional<std::string>, std::string> json_nullable_str_or(
    const nlohmann::json& obj, std::string_view key, std::optional<std::string> fallback);
// Missing: the default; null: empty.
std::expected<std::string, std::string> json_str_or(const nlohmann::json& obj, std::string_view key,
                                                    std::string_view fallback);
// Missing: empty; null: "{key}: null".
std::expected<std::string, std::string> json_str_not_null(const nlohmann::json& obj,
                                                          std::string_view key);
// Missing: the default; null or another kind: "{key}: not a bool".
std::expected<bool, std::string> json_bool_or(const nlohmann::json& obj, std::string_view key,
                                              bool fallback);
// Missing: the default; not a number (null too): "{key}: not a number"; a number that is not
// a 64-bit integer or lies outside min..max: "{key}: out of range".
std::expected<std::int64_t, std::string> json_int_in_range(const nlohmann::json& obj,
                                                           std::string_view key,
                                                           std::int64_t fallback, std::int64_t min,
                                                           std::int64_t max);
std::expected<std::uint8_t, std::string> json_u8_or(const nlohmann::json& obj, std::string_view key,
                                                    std::uint8_t fallback);
std::expected<std::int32_t, std::string> json_i32_or(const nlohmann::json& obj,
                                                     std::string_view key, std::int32_t fallback);
// Missing: none; anything but a text parse_iso_time accepts: "{key}: not a date".
std::expected<std::optional<Ticks>, std::string> json_date(const nlohmann::json& obj,
                                                           std::string_view key);
// The date, or 0 for anything else.
Ticks json_date_or_zero(const nlohmann::json& obj, std::string_view key);
// The string, or empty for anything else.
std::string json_text(const nlohmann::json& obj, std::string_view key);
// An integer 1..65535, else 0.
std::uint16_t json_port(const nlohmann::json& obj, std::string_view key);
// A non-negative integer up to `max`, else 0.
std::uint32_t json_u32_max(const nlohmann::json& obj, std::string_view key, std::uint32_t max);
// A non-negative integer up to 100000, else none.
std::optional<std::uint32_t> json_dimension(const nlohmann::json& obj, std::string_view key);
// An integer in -1000000..1000000, else none.
std::optional<std::int64_t> json_coord(const nlohmann::json& obj, std::string_view key);
// Missing or null: empty. Not an array: "{key}: not a list". Items: a string is taken as is,
// null as the empty text, anything else ends the read with "{key}: not a string list".
std::expected<std::vector<std::string>, std::string> json_str_list(const nlohmann::json& obj,
                                                                   std::string_view key);

}  // namespace veldrune
