#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/json_reader.hpp"
#include "core/utf8.hpp"

namespace veldrune {

using Json = nlohmann::json;

// ---- J ----

J J::boolean(bool value) { return J(std::in_place_type<bool>, value); }
J J::integer(std::int64_t value) { return J(std::in_place_type<std::int64_t>, value); }
J J::str(std::string_view text) { return J(std::in_place_type<std::string>, text); }
J J::str(std::string&& text) { return J(std::in_place_type<std::string>, std::move(text)); }
J J::raw(std::string text) { return J(std::in_place_type<Raw>, Raw{std::move(text)}); }
J J::array(std::vector<J> items) { return J(std::in_place_type<std::vector<J>>, std::move(items)); }
J J::object() { return J(std::in_place_type<std::vector<JMember>>); }
J J::object(std::vector<JMember> members) {
  return J(std::in_place_type<std::vector<JMember>>, std::move(members));
}

J J::of(const std::vector<std::string>& texts) { return array(strings_to_json(texts)); }

J J::of(const std::optional<std::string>& text) { return text ? str(*text) : J(); }

J J::clone() const {
  switch (kind()) {
    case JKind::array: {
      std::vector<J> copy;
      copy.reserve(items().size());
      for (const J& item : items()) copy.push_back(item.clone());
      return array(std::move(copy));
    }
    case JKind::object: {
      J copy = object();
      auto& members = std::get<std::vector<JMember>>(copy.value_);
      members.reserve(this->members().size());
      for (const JMember& m : this->members()) members.push_back({m.key, m.value.clone()});
      return copy;
    }
    case JKind::null:
      return J();
    case JKind::boolean:
      return boolean(as_bool());
    case JKind::integer:
      return integer(as_int());
    case JKind::string:
      return str(text());
    case JKind::raw:
      return raw(std::string(text()));
  }
  return J();
}

[[noreturn]] static void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

void J::append_member(std::string_view key, J value) {
  auto* members = std::get_if<std::vector<JMember>>(&value_);
  if (members == nullptr) stop("J::f on a non-object");
  members->push_back({std::string(key), std::move(value)});
}

J& J::push(J item) & {
  auto* items = std::get_if<std::vector<J>>(&value_);
  if (items == nullptr) stop("J::push on a non-array");
  items->push_back(std::move(item));
  return *this;
}

J J::push(J item) && {
  push(std::move(item));
  return std::move(*this);
}

bool J::as_bool() const {
  const bool* b = std::get_if<bool>(&value_);
  return b != nullptr && *b;
}

std::int64_t J::as_int() const {
  const std::int64_t* i = std::get_if<std::int64_t>(&value_);
  return i != nullptr ? *i : 0;
}

std::string_view J::text() const {
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  if (const auto* r = std::get_if<Raw>(&value_)) return r->text;
  return {};
}

std::span<const J> J::items() const {
  if (const auto* items = std::get_if<std::vector<J>>(&value_)) return *items;
  return {};
}

std::span<const JMember> J::members() const {
  if (const auto* members = std::get_if<std::vector<JMember>>(&value_)) return *members;
  return {};
}

const J* J::find(std::string_view key) const {
  for (const JMember& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool J::operator==(const J& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case JKind::null:
      return true;
    case JKind::boolean:
      return as_bool() == other.as_bool();
    case JKind::integer:
      return as_int() == other.as_int();
    case JKind::string:
    case JKind::raw:
      return text() == other.text();
    case JKind::array: {
      auto a = items(), b = other.items();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
      }
      return true;
    }
    case JKind::object: {
      auto a = members(), b = other.members();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].key != b[i].key || !(a[i].value == b[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

Json J::to_value() const {
  auto parsed = parse_json(json_to_text(*this));
  return parsed ? std::move(*parsed) : Json();
}

std::vector<J> strings_to_json(std::span<const std::string> texts) {
  std::vector<J> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(J::str(text));
  return out;
}

J ticks_json(Ticks ticks) { return J::str(ticks == 0 ? format_ticks(0) : format_ticks_utc(ticks)); }

J ticks_or_null_json(std::optional<Ticks> ticks) { return ticks ? ticks_json(*ticks) : J(); }

// ---- Writer ----

namespace {

// Bytes written as themselves: printable ASCII except the characters escaped so the text is
// safe inside HTML and scripts, and the backslash.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7E; ++c) plain[c] = true;
  for (char c : std::string_view("\"&'+<>`\\")) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// Skips the bytes written as themselves, 32 at a time (in AVX2 registers where the processor
// has them): long texts (file contents in frames) are mostly such runs.
JSON_SCAN_BODY const char* skip_plain_wide_body(const char* p, const char* end) {
  using Bytes = unsigned char __attribute__((vector_size(32)));
  using Signed = signed char __attribute__((vector_size(32)));
  using Words = unsigned long long __attribute__((vector_size(32)));
  while (end - p >= 32) {
    Bytes v;
    std::memcpy(&v, p, sizeof v);
    // As signed bytes, control characters and bytes above 0x7F are both below 0x20.
    const auto odd = (reinterpret_cast<Signed>(v) < 0x20) | (v == 0x7F) | (v == '"') | (v == '\\') |
                     (v == '&') | (v == '\'') | (v == '+') | (v == '`') | (v == '<') | (v == '>');
    const Words words = reinterpret_cast<Words>(odd);
    if ((words[0] | words[1] | words[2] | words[3]) != 0) break;
    p += 32;
  }
  while (p < end && kPlainBytes[static_cast<unsigned char>(*p)]) ++p;
  return p;
}
JSON_WIDE_SCAN(skip_plain_wide, skip_plain_wide_body, char)

// Short runs (keys, names) end within a few bytes, so those are looked at one by one
// before the wide scan is called.
const char* skip_plain(const char* p, const char* end) {
  const char* near = p + std::min<std::ptrdiff_t>(end - p, 32);
  while (p < near && kPlainBytes[static_cast<unsigned char>(*p)]) ++p;
  return p < near || p == end ? p : skip_plain_wide(p, end);
}

// Where escaped text goes: appended to a string, or only counted.
struct AppendText {
  std::string& out;
  void append(const char* p, std::size_t n) { out.append(p, n); }
};
struct CountText {
  std::size_t size = 0;
  void append(const char*, std::size_t n) { size += n; }
};

template <class Out>
void append_unit(Out& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char buf[6] = {'\\',
                 'u',
                 kHex[(unit >> 12) & 0xF],
                 kHex[(unit >> 8) & 0xF],
                 kHex[(unit >> 4) & 0xF],
                 kHex[unit & 0xF]};
  out.append(buf, sizeof buf);
}

// The string's content escaped, without quotes: runs of plain bytes are appended whole.
template <class Out>
void escape_string(std::string_view s, Out& out) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin;
  while (p < end) {
    const char* run_end = skip_plain(p, end);
    out.append(p, static_cast<std::size_t>(run_end - p));
    p = run_end;
    if (p == end) break;
    const char* short_form = nullptr;
    switch (*p) {
      case '\\':
        short_form = "\\\\";
        break;
      case '\b':
        short_form = "\\b";
        break;
      case '\t':
        short_form = "\\t";
        break;
      case '\n':
        short_form = "\\n";
        break;
      case '\f':
        short_form = "\\f";
        break;
      case '\r':
        short_form = "\\r";
        break;
      default:
        break;
    }
    if (short_form != nullptr) {
      out.append(short_form, 2);
      ++p;
      continue;
    }
    auto pos = static_cast<std::size_t>(p - begin);
    char32_t c = next_utf8(s, pos);
    p = begin + pos;
    if (c >= 0x10000) {
      c -= 0x10000;
      append_unit(out, 0xD800 + (c >> 10));
      append_unit(out, 0xDC00 + (c & 0x3FF));
    } else {
      append_unit(out, c);
    }
  }
}

void write_string(std::string_view s, std::string& out) {
  out += '"';
  AppendText to{out};
  escape_string(s, to);
  out += '"';
}

void line_break(std::string& out, std::optional<std::string_view> indent, std::size_t depth) {
  if (!indent) return;
  out += *indent;
  out.append(2 * depth, ' ');
}

}  // namespace

void write_json_value(const J& value, std::string& out, std::optional<std::string_view> indent,
                      std::size_t depth) {
  switch (value.kind()) {
    case JKind::null:
      out += "null";
      return;
    case JKind::boolean:
      out += value.as_bool() ? "true" : "false";
      return;
    case JKind::integer: {
      char buf[24];
      auto result = std::to_chars(buf, buf + sizeof buf, value.as_int());
      out.append(buf, result.ptr);
      return;
    }
    case JKind::string:
      write_string(value.text(), out);
      return;
    case JKind::raw:
      out += value.text();
      return;
    case JKind::array:
    case JKind::object:
      break;
  }
  if (depth >= kMaxJsonDepth) {
    out += "null";
    return;
  }
  if (value.kind() == JKind::array) {
    auto items = value.items();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      line_break(out, indent, depth + 1);
      write_json_value(items[i], out, indent, depth + 1);
    }
    line_break(out, indent, depth);
    out += ']';
    return;
  }
  auto members = value.members();
  if (members.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    line_break(out, indent, depth + 1);
    write_string(members[i].key, out);
    out += indent ? ": " : ":";
    write_json_value(members[i].value, out, indent, depth + 1);
  }
  line_break(out, indent, depth);
  out += '}';
}

void write_json_string(std::string_view text, std::string& out) { write_string(text, out); }

void write_json_string_body(std::string_view text, std::string& out) {
  AppendText to{out};
  escape_string(text, to);
}

std::size_t json_string_body_size(std::string_view text) {
  CountText count;
  escape_string(text, count);
  return count.size;
}

std::size_t json_string_cut(std::string_view text, std::size_t limit) {
  // A UTF-8 sequence is a lead byte and at most three continuation bytes (10xxxxxx), and the
  // writer reads an invalid one a byte at a time. So no sequence runs across a byte that does
  // not continue one, nor across one that follows three continuation bytes.
  auto continues = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  const std::size_t cut = std::min(limit, text.size());
  if (cut == text.size()) return cut;
  for (std::size_t back = 0; back < 4 && back <= cut; ++back) {
    if (!continues(cut - back)) return cut - back;
  }
  return cut;
}

std::string json_to_text(const J& value) {
  std::string out;
  write_json_value(value, out, std::nullopt, 0);
  return out;
}

std::string json_to_pretty_text(const J& value) {
  std::string out;
  write_json_value(value, out, "\n", 0);
  return out;
}

// ---- Reader ----

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

namespace {

J from_json(const Json& value, std::size_t depth) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return J::boolean(*value.get_ptr<const Json::boolean_t*>());
    case Json::value_t::number_integer:
      return J::integer(*value.get_ptr<const Json::number_integer_t*>());
    case Json::value_t::number_unsigned: {
      auto n = *value.get_ptr<const Json::number_unsigned_t*>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return J::integer(static_cast<std::int64_t>(n));
      }
      return J::raw(value.dump());
    }
    case Json::value_t::number_float:
      return J::raw(value.dump());
    case Json::value_t::binary:
      if (is_big_integer(value)) {
        const auto& digits = value.get_binary();
        return J::raw(std::string(digits.begin(), digits.end()));
      }
      break;
    case Json::value_t::string:
      return J::str(*value.get_ptr<const Json::string_t*>());
    case Json::value_t::array: {
      if (depth >= kMaxJsonDepth) return J();
      std::vector<J> items;
      items.reserve(value.size());
      for (const Json& item : value) items.push_back(from_json(item, depth + 1));
      return J::array(std::move(items));
    }
    case Json::value_t::object: {
      if (depth >= kMaxJsonDepth) return J();
      J out = J::object();
      for (const auto& [key, member] : value.items()) out.f(key, from_json(member, depth + 1));
      return out;
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return J();
}

// from_json that takes the value apart as it goes: each part is released once converted, so
// the two forms of a large value never both exist whole.
J take_from_json(Json& value, std::size_t depth) {
  switch (value.type()) {
    case Json::value_t::string:
      return J::str(std::move(*value.get_ptr<Json::string_t*>()));
    case Json::value_t::array: {
      if (depth >= kMaxJsonDepth) return J();
      auto& source = *value.get_ptr<Json::array_t*>();
      std::vector<J> items;
      items.reserve(source.size());
      for (Json& item : source) {
        items.push_back(take_from_json(item, depth + 1));
        item = nullptr;
      }
      value = nullptr;
      return J::array(std::move(items));
    }
    case Json::value_t::object: {
      if (depth >= kMaxJsonDepth) return J();
      auto& source = *value.get_ptr<Json::object_t*>();
      std::vector<JMember> members;
      members.reserve(source.size());
      while (!source.empty()) {
        auto node = source.extract(source.begin());
        J converted = take_from_json(node.mapped(), depth + 1);
        members.push_back({std::move(node.key()), std::move(converted)});
      }
      return J::object(std::move(members));
    }
    default:
      return from_json(value, depth);
  }
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
  return parse_json(text, kMaxJsonDepth);
}

std::expected<Json, std::string> parse_json(std::string_view text, std::size_t max_depth) {
  return read_json(text, std::min(max_depth, kMaxJsonDepth));
}

std::expected<Json, std::string> parse_json_consuming(std::string&& text, std::size_t max_depth,
                                                      std::size_t max_units, BigIntegers big) {
  return read_json_consuming(std::move(text), std::min(max_depth, kMaxJsonDepth), max_units, big);
}

std::optional<Json> json_ok(std::expected<Json, std::string> result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

J j_from_json(const Json& value) { return from_json(value, 0); }

J j_from_json_consuming(Json&& value) {
  J out = take_from_json(value, 0);
  value = nullptr;
  return out;
}

// ---- Field readers ----

const Json* json_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* json_string_member(const Json& obj, std::string_view key) {
  const Json* value = json_member(obj, key);
  return value ? value->get_ptr<const Json::string_t*>() : nullptr;
}

namespace {

const std::string* string_of(const Json& value) { return value.get_ptr<const Json::string_t*>(); }

// nlohmann hands out its signed storage for unsigned numbers too, so the exact type is
// checked before each read.
std::optional<std::int64_t> int_of(const Json& value) {
  if (value.type() == Json::value_t::number_integer) {
    return *value.get_ptr<const Json::number_integer_t*>();
  }
  if (value.type() == Json::value_t::number_unsigned) {
    auto n = *value.get_ptr<const Json::number_unsigned_t*>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
  }
  return std::nullopt;
}

// The number as a non-negative integer, when it is one.
std::optional<std::uint64_t> unsigned_of(const Json& value) {
  if (value.type() == Json::value_t::number_unsigned) {
    return *value.get_ptr<const Json::number_unsigned_t*>();
  }
  if (value.type() == Json::value_t::number_integer) {
    auto n = *value.get_ptr<const Json::number_integer_t*>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::string error(std::string_view key, std::string_view what) {
  return fmt::format("{}: {}", key, what);
}

}  // namespace

std::expected<void, std::string> require_object(const Json& value) {
  if (!value.is_object()) return std::unexpected("not an object");
  return {};
}

std::expected<OptStr, std::string> json_opt_str(const Json& obj, std::string_view key) {
  const Json* value = json_member(obj, key);
  if (value == nullptr) return OptStr{};
  if (value->is_null()) return OptStr{OptStr::State::null, {}};
  if (const auto* s = string_of(*value)) return OptStr{OptStr::State::text, *s};
  return std::unexpected(error(key, "not a string"));
}

std::expected<std::optional<std::string>, std::string> json_nullable_str_or(
    const Json& obj, std::string_view key, std::optional<std::string> fallback) {
  const Json* value = json_member(obj, key);
  if (value == nullptr) return fallback;
  if (value->is_null()) return std::nullopt;
  if (const auto* s = string_of(*value)) return *s;
  return std::unexpected(error(key, "not a string"));
}

std::expected<std::string, std::string> json_str_or(const Json& obj, std::string_view key,
                                                    std::string_view fallback) {
  const Json* value = json_member(obj, key);
  if (value == nullptr) return std::string(fallback);
  if (value->is_null()) return std::string();
  if (const auto* s = string_of(*value)) return *s;
  return std::unexpected(error(key, "not a string"));
}

std::expected<std::string, std::string> json_str_not_null(const Json& obj, std::string_view key) {
  const Json* value = json_member(obj, key);
  if (value == nullptr) return std::string();
  if (value->is_null()) return std::unexpected(error(key, "null"));
  if (const auto* s = string_of(*value)) return *s;
  return std::unexpected(error(key, "not a string"));
}

std::expected<bool, std::string> json_bool_or(const Json& obj, std::string_view key,
                                              bool fallback) {
  const Json* value = json_member(obj, key);
  if (value == nullptr) return fallback;
  if (const auto* b = value->get_ptr<const Json::boolean_t*>()) return *b;
  return std::unexpected(error(key, "not a bool"));
}

std::expected<std::int64_t, std::string> json_int_in_range(const Json& obj, std::string_view key,
                                                           std::int64_t fallback, std::int64_t min,
                                                           std::int64_t max) {
  const Json* value = json_member(obj, key);
  if (value == nullptr) return fallback;
  if (!value->is_number() && !is_big_integer(*value)) {
    return std::unexpected(error(key, "not a number"));
  }
  auto n = int_of(*value);
  if (!n || *n < min || *n > max) return std::unexpected(error(key, "out of range"));
  return *n;
}

std::expected<std::uint8_t, std::string> json_u8_or(const Json& obj, std::string_view key,
                                                    std::uint8_t fallback) {
  auto n = json_int_in_range(obj, key, fallback, 0, 255);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint8_t>(*n);
}

std::expected<std::int32_t, std::string> json_i32_or(const Json& obj, std::string_view key,
                                                     std::int32_t fallback) {
  auto n = json_int_in_range(obj, key, fallback, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max());
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::int32_t>(*n);
}

std::expected<std::optional<Ticks>, std::string> json_date(const Json& obj, std::string_view key) {
  const Json* value = json_member(obj, key);
  if (value == nullptr) return std::nullopt;
  if (const auto* s = string_of(*value)) {
    if (auto ticks = parse_iso_time(*s)) return ticks;
  }
  return std::unexpected(error(key, "not a date"));
}

Ticks json_date_or_zero(const Json& obj, std::string_view key) {
  auto date = json_date(obj, key);
  return date && *date ? **date : 0;
}

std::string json_text(const Json& obj, std::string_view key) {
  const Json* value = json_member(obj, key);
  const std::string* s = value ? string_of(*value) : nullptr;
  return s ? *s : std::string();
}

std::uint16_t json_port(const Json& obj, std::string_view key) {
  const Json* value = json_member(obj, key);
  auto n = value ? int_of(*value) : std::nullopt;
  return n && *n >= 1 && *n <= 65535 ? static_cast<std::uint16_t>(*n) : 0;
}

std::uint32_t json_u32_max(const Json& obj, std::string_view key, std::uint32_t max) {
  const Json* value = json_member(obj, key);
  auto n = value ? unsigned_of(*value) : std::nullopt;
  return n && *n <= max ? static_cast<std::uint32_t>(*n) : 0;
}

std::optional<std::uint32_t> json_dimension(const Json& obj, std::string_view key) {
  const Json* value = json_member(obj, key);
  auto n = value ? unsigned_of(*value) : std::nullopt;
  if (!n || *n > 100'000) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::int64_t> json_coord(const Json& obj, std::string_view key) {
  const Json* value = json_member(obj, key);
  auto n = value ? int_of(*value) : std::nullopt;
  if (!n || *n < -1'000'000 || *n > 1'000'000) return std::nullopt;
  return n;
}

std::expected<std::vector<std::string>, std::string> json_str_list(const Json& obj,
                                                                   std::string_view key) {
  const Json* value = json_member(obj, key);
  if (value == nullptr || value->is_null()) return std::vector<std::string>();
  if (!value->is_array()) return std::unexpected(error(key, "not a list"));
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& item : *value) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (const auto* s = string_of(item)) {
      out.push_back(*s);
    } else {
      return std::unexpected(error(key, "not a string list"));
    }
  }
  return out;
}

}  // namespace veldrune
