#include "core/json_reader.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__linux__)
#include <sys/platform/x86.h>
#endif

namespace veldrune {

bool json_scan_has_avx2() {
#if defined(__x86_64__) && defined(__linux__)
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  return false;
#endif
}

namespace {

using Json = nlohmann::json;
using Byte = unsigned char;

// A string this long that makes up half of a consumed text keeps the text's buffer.
constexpr std::size_t kTakeBufferAt = 1 << 20;

// What each part of a value costs, in units (kJsonUnit bytes), in the parsed value and in
// the engine's own form of it (J, made from it next): every value its two slots; strings,
// arrays and objects their heap objects here; each object member its tree node and its key
// in both forms.
constexpr std::size_t kValueUnits = 4;
constexpr std::size_t kStringUnits = 2;
constexpr std::size_t kArrayUnits = 2;
constexpr std::size_t kObjectUnits = 4;
constexpr std::size_t kMemberUnits = 5;

// Bytes that end a run of string content copied as it is.
constexpr std::array<bool, 256> kRunStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  for (int c = 0x80; c < 0x100; ++c) stops[c] = true;
  stops['"'] = stops['\\'] = true;
  return stops;
}();

// Skips string content that needs no look: ASCII that is neither a quote, a backslash nor a
// control character. Strings are most of the bytes of large texts, so 32 go at a time (in
// AVX2 registers where the processor has them).
JSON_SCAN_BODY const Byte* skip_plain_bytes_body(const Byte* p, const Byte* end) {
  using Bytes = unsigned char __attribute__((vector_size(32)));
  using Signed = signed char __attribute__((vector_size(32)));
  using Words = unsigned long long __attribute__((vector_size(32)));
  while (end - p >= 32) {
    Bytes v;
    std::memcpy(&v, p, sizeof v);
    // As signed bytes, control characters and bytes above 0x7F are both below 0x20.
    const Words stop =
        reinterpret_cast<Words>((reinterpret_cast<Signed>(v) < 0x20) | (v == '"') | (v == '\\'));
    if ((stop[0] | stop[1] | stop[2] | stop[3]) != 0) break;
    p += 32;
  }
  while (p < end && !kRunStops[*p]) ++p;
  return p;
}
JSON_WIDE_SCAN(skip_plain_bytes, skip_plain_bytes_body, Byte)

// Short runs (keys, names) end within a few bytes, so those are looked at one by one
// before the wide scan is called.
const Byte* skip_plain_run(const Byte* p, const Byte* end) {
  const Byte* near = p + std::min<std::ptrdiff_t>(end - p, 32);
  while (p < near && !kRunStops[*p]) ++p;
  return p < near || p == end ? p : skip_plain_bytes(p, end);
}

// The length of the valid UTF-8 sequence that starts with the non-ASCII byte at p, or 0.
// Overlong forms, encoded surrogates and values above U+10FFFF are invalid.
std::size_t utf8_length(const Byte* p, const Byte* end) {
  const auto have = static_cast<std::size_t>(end - p);
  auto follows = [&](std::size_t i, Byte low = 0x80, Byte high = 0xBF) {
    return i < have && p[i] >= low && p[i] <= high;
  };
  const Byte lead = p[0];
  if (lead >= 0xC2 && lead <= 0xDF) return follows(1) ? 2 : 0;
  if (lead == 0xE0) return follows(1, 0xA0) && follows(2) ? 3 : 0;
  if (lead == 0xED) return follows(1, 0x80, 0x9F) && follows(2) ? 3 : 0;
  if (lead >= 0xE1 && lead <= 0xEF) return follows(1) && follows(2) ? 3 : 0;
  if (lead == 0xF0) return follows(1, 0x90) && follows(2) && follows(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return follows(1) && follows(2) && follows(3) ? 4 : 0;
  if (lead == 0xF4) return follows(1, 0x80, 0x8F) && follows(2) && follows(3) ? 4 : 0;
  return 0;
}

std::size_t encode_utf8(std::uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// A number the integer forms cannot hold, as strtod reads it in the C locale (from_chars
// reports underflow and overflow alike as out of range).
double read_double_slowly(const char* begin, const char* end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string copy(begin, end);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// Where string content goes: appended to a string.
struct AppendTo {
  std::string& out;
  void run(const Byte* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); }
  void bytes(const char* p, std::size_t n) { out.append(p, n); }
};

// Or unescaped over its own text, which is never shorter than what it stands for, so the
// write position never passes the read position.
struct InPlace {
  Byte* at;
  void run(const Byte* p, std::size_t n) {
    if (at != p) std::memmove(at, p, n);
    at += n;
  }
  void bytes(const char* p, std::size_t n) {
    std::memcpy(at, p, n);
    at += n;
  }
};

}  // namespace

class JsonReaderCore {
 public:
  // `writable` is the same text when the reader may unescape strings in place, else null.
  JsonReaderCore(std::string_view text, std::size_t max_depth, std::size_t max_units,
                 char* writable, BigIntegers big)
      : begin_(reinterpret_cast<const Byte*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        max_depth_(max_depth),
        units_left_(max_units),
        big_(big),
        writable_(reinterpret_cast<Byte*>(writable)),
        take_at_(std::max(kTakeBufferAt, text.size() / 2)) {}

  std::expected<Json, std::string> read() {
    Json out;
    skip_bom_and_space();
    if (!value(out, 0)) return std::unexpected(std::move(error_));
    skip_space();
    if (p_ != end_) {
      fail("expected the end of the text");
      return std::unexpected(std::move(error_));
    }
    return out;
  }

  // The object at the top, member by member.
  std::expected<void, std::string> read_members(const JsonMembers::Each& each) {
    skip_bom_and_space();
    JsonMembers top(*this, 0);
    if (!top.members(each)) return std::unexpected(error_or_stopped());
    skip_space();
    if (p_ != end_) {
      fail("expected the end of the text");
      return std::unexpected(std::move(error_));
    }
    return {};
  }

  // The object's members at p_ (the value at `depth`), as value() charges an object.
  bool members(std::size_t depth, const JsonMembers::Each& each) {
    if (!at('{')) return p_ == end_ ? fail("expected a value") : fail("expected an object");
    if (!charge(kValueUnits) || !charge(kObjectUnits)) return false;
    return object_members(depth + 1, [&](std::string&& key) {
      JsonMembers member(*this, depth + 1);
      return each(std::move(key), member);
    });
  }
  bool read_value(Json& out, std::size_t depth) { return value(out, depth); }
  bool at_object() const { return at('{'); }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // The last member `key` of the top object when it is a string. Everything else is passed
  // over unchecked, without building or charging anything.
  std::optional<std::string> top_string(std::string_view key) {
    std::optional<std::string> found;
    auto take = [&] {
      std::string text;
      AppendTo to_text{text};
      if (!string_content(to_text)) return false;
      found = std::move(text);
      return true;
    };
    if (!top_member(key, take, [&] { found.reset(); })) return std::nullopt;
    return found;
  }

  // Where the last member `key` of the top object lies between its quotes, when it is a string
  // written without escapes (its bytes are then its value).
  std::optional<std::pair<std::size_t, std::size_t>> top_plain_text(std::string_view key) {
    struct Plain {
      bool escaped = false;
      void run(const Byte*, std::size_t) {}
      void bytes(const char*, std::size_t) { escaped = true; }
    };
    std::optional<std::pair<std::size_t, std::size_t>> found;
    auto take = [&] {
      const std::size_t begin = offset() + 1;
      Plain plain;
      if (!string_content(plain)) return false;
      found.reset();
      if (!plain.escaped) found = std::pair{begin, offset() - 1};
      return true;
    };
    if (!top_member(key, take, [&] { found.reset(); })) return std::nullopt;
    return found;
  }

  // Walks the members of the top object: `take` reads the string value of each member named
  // `key` (false where it cannot), `drop` is called for such a member of another type. False
  // where the text is not an object; the other values are passed over unchecked.
  template <class Take, class Drop>
  bool top_member(std::string_view key, Take&& take, Drop&& drop) {
    skip_bom_and_space();
    if (!at('{')) return false;
    ++p_;
    skip_space();
    if (at('}')) return true;
    for (;;) {
      if (!at('"')) return false;
      std::string name;
      AppendTo to_name{name};
      if (!string_content(to_name)) return false;
      skip_space();
      if (!at(':')) return false;
      ++p_;
      skip_space();
      if (name == key && at('"')) {
        if (!take()) return false;
      } else {
        if (name == key) drop();
        if (!pass_over_value()) return false;
      }
      skip_space();
      if (at('}')) return true;
      if (!at(',')) return false;
      ++p_;
      skip_space();
    }
  }

  // The string value that is to keep the text's buffer: its slot in the value and where its
  // unescaped content lies in the text.
  struct Taken {
    std::string* slot = nullptr;
    const char* data = nullptr;
    std::size_t size = 0;
  };
  Taken taken() const { return taken_; }

 private:
  bool fail(std::string_view what) {
    const std::size_t offset = static_cast<std::size_t>(p_ - begin_);
    if (p_ < end_ && *p_ == 0) {
      error_ = fmt::format("syntax error at offset {}: NUL byte", offset);
    } else if (p_ == end_) {
      error_ =
          fmt::format("syntax error at offset {}: {}, found the end of the text", offset, what);
    } else if (*p_ > 0x20 && *p_ < 0x7F) {
      error_ = fmt::format("syntax error at offset {}: {}, found '{}'", offset, what,
                           static_cast<char>(*p_));
    } else {
      error_ = fmt::format("syntax error at offset {}: {}, found byte 0x{:02X}", offset, what,
                           static_cast<unsigned>(*p_));
    }
    return false;
  }

  void skip_bom_and_space() {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
    skip_space();
  }

  std::string error_or_stopped() {
    return error_.empty() ? std::string("reading stopped") : std::move(error_);
  }

  // Moves past one value, counting brackets without recursion and without telling arrays
  // from objects: enough to find where a valid value ends. False where no value can go on.
  bool pass_over_value() {
    struct Discard {
      void run(const Byte*, std::size_t) {}
      void bytes(const char*, std::size_t) {}
    } discard;
    std::size_t open = 0;
    for (;;) {
      if (p_ == end_) return false;
      const Byte c = *p_;
      if (c == '"') {
        if (!string_content(discard)) return false;
      } else if (c == '{' || c == '[') {
        ++open;
        ++p_;
      } else if (c == '}' || c == ']') {
        if (open == 0) return true;  // the end of the object around the value
        --open;
        ++p_;
      } else if (c == ',' && open == 0) {
        return true;
      } else {
        ++p_;
      }
      if (open == 0 && (c == '"' || c == '}' || c == ']')) return true;
    }
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at(Byte c) const { return p_ < end_ && *p_ == c; }

  // Takes `units` from what the value may still cost.
  bool charge(std::size_t units) {
    if (units <= units_left_) {
      units_left_ -= units;
      return true;
    }
    error_ = fmt::format("JSON holds more values than a text of {} bytes may",
                         static_cast<std::size_t>(end_ - begin_));
    return false;
  }

  // `depth` counts the arrays and objects around the value.
  bool value(Json& out, std::size_t depth) {
    if (p_ == end_) return fail("expected a value");
    if (!charge(kValueUnits)) return false;
    switch (*p_) {
      case '{':
        return charge(kObjectUnits) && object(out, depth + 1);
      case '[':
        return charge(kArrayUnits) && array(out, depth + 1);
      case '"':
        return charge(kStringUnits) && string_value(out);
      case 't':
        return literal("true", true, out);
      case 'f':
        return literal("false", false, out);
      case 'n':
        return literal("null", nullptr, out);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number(out);
      default:
        return fail("expected a value");
    }
  }

  bool too_deep() {
    error_ = fmt::format("JSON nested deeper than {} levels", max_depth_);
    return false;
  }

  bool array(Json& out, std::size_t level) {
    if (level > max_depth_) return too_deep();
    ++p_;
    out = Json(Json::value_t::array);
    auto& items = *out.get_ptr<Json::array_t*>();
    skip_space();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!value(items.back(), level)) return false;
      skip_space();
      if (at(']')) {
        ++p_;
        return true;
      }
      if (!at(',')) return fail("expected ',' or ']'");
      ++p_;
      skip_space();
    }
  }

  bool object(Json& out, std::size_t level) {
    out = Json(Json::value_t::object);
    auto& members = *out.get_ptr<Json::object_t*>();
    return object_members(level, [&](std::string&& key) {
      auto [slot, fresh] = members.try_emplace(std::move(key));
      if (!fresh) {
        // The last of duplicate keys wins. The value it replaces may hold the string that
        // was to keep the buffer, so that one gets its own copy first.
        settle_taken();
        slot->second = Json();
      }
      return value(slot->second, level);
    });
  }

  // The members of the object at p_ (level counts it), each key handed to `member`, which
  // reads the value.
  template <class Member>
  bool object_members(std::size_t level, Member&& member) {
    if (level > max_depth_) return too_deep();
    ++p_;
    skip_space();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!at('"')) return fail("expected a string key");
      if (!charge(kMemberUnits)) return false;
      std::string key;
      AppendTo to_key{key};
      if (!string_content(to_key)) return false;
      skip_space();
      if (!at(':')) return fail("expected ':'");
      ++p_;
      skip_space();
      if (!member(std::move(key))) return false;
      skip_space();
      if (at('}')) {
        ++p_;
        return true;
      }
      if (!at(',')) return fail("expected ',' or '}'");
      ++p_;
      skip_space();
    }
  }

  bool literal(std::string_view word, Json value, Json& out) {
    for (char c : word) {
      if (!at(static_cast<Byte>(c))) return fail("invalid literal");
      ++p_;
    }
    out = std::move(value);
    return true;
  }

  bool digits() {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  bool number(Json& out) {
    const char* start = reinterpret_cast<const char*>(p_);
    const bool negative = at('-');
    if (negative) ++p_;
    if (at('0')) {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (at('.')) {
      ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digits()) return false;
      integral = false;
    }
    const char* stop = reinterpret_cast<const char*>(p_);
    if (integral) {
      if (negative) {
        std::int64_t n = 0;
        if (std::from_chars(start, stop, n).ec == std::errc()) {
          out = n;
          return true;
        }
      } else {
        std::uint64_t n = 0;
        if (std::from_chars(start, stop, n).ec == std::errc()) {
          out = n;
          return true;
        }
      }
      if (big_ == BigIntegers::as_digits) {
        if (!charge(kStringUnits)) return false;  // its digits are held as a string is
        out = Json::binary(std::vector<std::uint8_t>(start, stop), kBigIntegerSubtype);
        return true;
      }
    }
    double d = 0;
    const auto read = std::from_chars(start, stop, d);
    if (read.ec == std::errc::result_out_of_range) d = read_double_slowly(start, stop);
    if (!std::isfinite(d)) {
      p_ = reinterpret_cast<const Byte*>(start);
      return fail("number out of range");
    }
    out = d;
    return true;
  }

  bool string_value(Json& out) {
    if (writable_ == nullptr) {
      std::string text;
      AppendTo to_text{text};
      if (!string_content(to_text)) return false;
      out = std::move(text);
      return true;
    }
    Byte* content = writable_ + (p_ + 1 - begin_);
    InPlace in_place{content};
    if (!string_content(in_place)) return false;
    const auto size = static_cast<std::size_t>(in_place.at - content);
    const char* data = reinterpret_cast<const char*>(content);
    // At most one string can make up half the text.
    if (size >= take_at_ && taken_.slot == nullptr) {
      out = Json(Json::value_t::string);
      taken_ = {out.get_ptr<std::string*>(), data, size};
    } else {
      out = std::string(data, size);
    }
    return true;
  }

  // Copies the string that was to keep the buffer into its slot.
  void settle_taken() {
    if (taken_.slot != nullptr) taken_.slot->assign(taken_.data, taken_.size);
    taken_ = {};
  }

  // Reads a string from its opening quote, handing its content to `out`.
  template <class Out>
  bool string_content(Out& out) {
    ++p_;
    const Byte* run = p_;
    for (;;) {
      p_ = skip_plain_run(p_, end_);
      if (p_ == end_) return fail("unterminated string");
      const Byte c = *p_;
      if (c == '"') {
        out.run(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_length(p_, end_);
        if (n == 0) return fail("invalid UTF-8 in string");
        p_ += n;
        continue;
      }
      if (c != '\\') return fail("control character in string");
      out.run(run, static_cast<std::size_t>(p_ - run));
      if (!escape(out)) return false;
      run = p_;
    }
  }

  template <class Out>
  bool escape(Out& out) {
    ++p_;
    if (p_ == end_) return fail("unterminated string");
    char plain = 0;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
        plain = static_cast<char>(*p_);
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return unicode_escape(out);
      default:
        return fail("invalid escape");
    }
    ++p_;
    out.bytes(&plain, 1);
    return true;
  }

  // Four hex digits after "\u", p_ on the 'u'.
  bool hex4(std::uint32_t& value) {
    ++p_;
    value = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return fail("invalid \\u escape");
      const Byte c = *p_;
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return fail("invalid \\u escape");
      }
      value = value << 4 | digit;
    }
    return true;
  }

  template <class Out>
  bool unicode_escape(Out& out) {
    const Byte* escape_at = p_ - 1;
    std::uint32_t c = 0;
    if (!hex4(c)) return false;
    if (c >= 0xDC00 && c <= 0xDFFF) {
      p_ = escape_at;
      return fail("unpaired surrogate in \\u escape");
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!at('\\') || end_ - p_ < 2 || p_[1] != 'u') {
        p_ = escape_at;
        return fail("unpaired surrogate in \\u escape");
      }
      ++p_;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        p_ = escape_at;
        return fail("unpaired surrogate in \\u escape");
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    char utf8[4];
    out.bytes(utf8, encode_utf8(c, utf8));
    return true;
  }

  const Byte* begin_;
  const Byte* p_;
  const Byte* end_;
  std::size_t max_depth_;
  std::size_t units_left_;
  BigIntegers big_;
  Byte* writable_;
  std::size_t take_at_;
  Taken taken_;
  std::string error_;
};

bool JsonMembers::value(Json& out) { return reader_.read_value(out, depth_); }
bool JsonMembers::is_object() const { return reader_.at_object(); }
bool JsonMembers::members(const Each& each) { return reader_.members(depth_, each); }
std::size_t JsonMembers::offset() const { return reader_.offset(); }

namespace {
using Reader = JsonReaderCore;
}  // namespace

std::expected<Json, std::string> read_json(std::string_view text, std::size_t max_depth,
                                           std::size_t max_units, BigIntegers big) {
  return Reader(text, max_depth, max_units, nullptr, big).read();
}

std::expected<void, std::string> read_json_members(std::string_view text, std::size_t max_depth,
                                                   std::size_t max_units, BigIntegers big,
                                                   const JsonMembers::Each& each) {
  return Reader(text, max_depth, max_units, nullptr, big).read_members(each);
}

std::optional<std::string> json_top_string(std::string_view text, std::string_view key) {
  return Reader(text, 0, 0, nullptr, BigIntegers::as_double).top_string(key);
}

std::optional<std::pair<std::size_t, std::size_t>> json_top_plain_text(std::string_view text,
                                                                       std::string_view key) {
  return Reader(text, 0, 0, nullptr, BigIntegers::as_double).top_plain_text(key);
}

std::expected<Json, std::string> read_json_consuming(std::string&& text, std::size_t max_depth,
                                                     std::size_t max_units, BigIntegers big) {
  Reader reader(text, max_depth, max_units, text.data(), big);
  auto value = reader.read();
  if (!value) return value;
  if (const Reader::Taken taken = reader.taken(); taken.slot != nullptr) {
    std::memmove(text.data(), taken.data, taken.size);
    text.resize(taken.size);
    *taken.slot = std::move(text);
  }
  return value;
}

}  // namespace veldrune
