#include "core/engine_lists.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "core/unicode_library.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

// The simple upper-case mapping: one character to one, else unchanged.
char32_t simple_upper(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  return static_cast<char32_t>(unicode::simple_upper(static_cast<UChar32>(c)));
}

// Milliseconds since 1970 as ticks; none when the result would not fit.
std::optional<Ticks> unix_ms_to_ticks(std::int64_t ms) {
  constexpr std::int64_t kMax = (std::numeric_limits<Ticks>::max() - kUnixEpochTicks) / 10'000;
  constexpr std::int64_t kMin = -(kUnixEpochTicks / 10'000);
  if (ms > kMax || ms < kMin) return std::nullopt;
  return (ms / 1000) * kTicksPerSecond + (ms % 1000) * 10'000 + kUnixEpochTicks;
}

}  // namespace

std::string json_text_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool is_generic_monitor_name(std::string_view name) {
  return name.starts_with("Display ") || eq_ignore_ascii_case(name, "generic pnp monitor") ||
         is_blank(name);
}

bool monitor_name_order(std::string_view a, std::string_view b) {
  const bool generic_a = is_generic_monitor_name(a);
  const bool generic_b = is_generic_monitor_name(b);
  if (generic_a != generic_b) return !generic_a;
  if (a.size() != b.size()) return a.size() > b.size();
  return a < b;
}

bool json_name_order(const J& a, const J& b) {
  auto name_of = [](const J& value) -> std::string_view {
    const J* name = value.find("name");
    return (name != nullptr && name->kind() == JKind::string) ? name->text() : std::string_view();
  };
  return name_of(a) < name_of(b);
}

bool text_order_ignore_case(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = to_lower_char(next_utf8(a, i));
    const char32_t cb = to_lower_char(next_utf8(b, j));
    if (ca != cb) return ca < cb;
  }
  return i >= a.size() && j < b.size();
}

bool machine_name_order(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = simple_upper(next_utf8(a, i));
    const char32_t cb = simple_upper(next_utf8(b, j));
    if (ca != cb) return ca < cb;
  }
  return i >= a.size() && j < b.size();
}

std::vector<std::uint32_t> parse_version(std::string_view text) {
  std::vector<std::uint32_t> parts;
  for (std::string_view piece : split_at(trim_view(text), '.')) {
    if (parts.size() == 3) break;
    parts.push_back(parse_decimal<std::uint32_t>(piece).value_or(0));
  }
  return parts;
}

bool version_is_newer(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  for (std::size_t i = 0; i < std::max(va.size(), vb.size()); ++i) {
    const std::uint32_t x = i < va.size() ? va[i] : 0;
    const std::uint32_t y = i < vb.size() ? vb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<AccountDevice> next_account_device(const nlohmann::json& devices, std::size_t& pos,
                                                 std::string_view own_device_id) {
  if (!devices.is_array()) return std::nullopt;
  while (pos < devices.size()) {
    const nlohmann::json& item = devices[pos++];
    if (json_text_member(item, "app") != "veldrune") continue;
    AccountDevice device;
    device.id = json_text_member(item, "id");
    device.name = json_text_member(item, "name");
    device.platform = json_text_member(item, "platform");
    std::int64_t ms = 0;
    if (auto seen = item.find("seen"); seen != item.end() && seen->is_number_integer()) {
      if (seen->is_number_unsigned()) {
        const auto value = seen->get<std::uint64_t>();
        ms = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(value);
      } else {
        ms = seen->get<std::int64_t>();
      }
    }
    // A time that no tick count can hold is as good as none.
    device.seen = unix_ms_to_ticks(ms).value_or(kUnixEpochTicks);
    device.this_device = device.id == own_device_id;
    return device;
  }
  return std::nullopt;
}

std::vector<Ed25519Jwk> ed25519_jwks(const nlohmann::json& key_set) {
  std::vector<Ed25519Jwk> found;
  if (!key_set.is_object()) return found;
  auto keys = key_set.find("keys");
  if (keys == key_set.end() || !keys->is_array()) return found;
  for (const nlohmann::json& key : *keys) {
    if (json_text_member(key, "crv") != "Ed25519") continue;
    if (auto jwk = ed25519_jwk_entry(key)) found.push_back(std::move(*jwk));
  }
  return found;
}

std::optional<Ed25519Jwk> ed25519_jwk_entry(const nlohmann::json& entry) {
  auto bytes = b64url_decode(json_text_member(entry, "x"));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Ed25519Jwk jwk;
  jwk.kid = json_text_member(entry, "kid");
  std::copy(bytes->begin(), bytes->end(), jwk.x.begin());
  return jwk;
}

std::optional<Ed25519Jwk> find_ed25519_jwk(const nlohmann::json& key_set) {
  auto all = ed25519_jwks(key_set);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::string b64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::none);
}

std::expected<std::vector<std::uint8_t>, std::string> b64url_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string body(text);
  // Bits past the last whole byte are ignored here, as other readers of these tokens do.
  const std::size_t tail = body.size() % 4;
  if (tail == 2 || tail == 3) {
    const std::size_t index = kAlphabet.find(body.back());
    if (index != std::string_view::npos) {
      const std::size_t mask = tail == 2 ? 0x30 : 0x3C;
      body.back() = kAlphabet[index & mask];
    }
  }
  return base64_decode(body, Base64Alphabet::url_safe, Base64Padding::none);
}

std::string form_url_decode(std::string_view text) {
  return sanitize_utf8(percent_decoded_bytes(text, /*plus_is_space=*/true));
}

std::optional<std::string_view> next_shortcut_text(std::string_view& rest, char separator) {
  while (!rest.empty()) {
    const std::size_t cut = rest.find(separator);
    const std::string_view piece = trim_view(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (!piece.empty()) return piece;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> next_user_folder(std::filesystem::directory_iterator& it) {
  std::error_code ec;
  for (const auto end = std::filesystem::directory_iterator(); it != end;) {
    const std::filesystem::path path = it->path();
    it.increment(ec);
    if (ec) it = end;
    const std::string name = path.filename().native();
    if (!is_valid_utf8(name) || name == "Shared") continue;
    return path;
  }
  return std::nullopt;
}

bool input_fits_cable(std::uint8_t cable_kind, std::uint8_t input_code) {
  switch (cable_kind) {
    case kCableUnknown:
      return true;
    case kCableHdmi:
      return input_code == 17 || input_code == 18;
    case kCableDvi:
      return input_code == 3 || input_code == 4 || input_code == 17 || input_code == 18;
    case kCableVga:
      return input_code == 1 || input_code == 2;
    default:
      return input_code == 15 || input_code == 16 || input_code < 1 || input_code > 18;
  }
}

bool has_free_input_of_kind(std::span<const std::uint8_t> codes, std::uint8_t cable_kind,
                            std::span<const std::uint8_t> taken) {
  return std::any_of(codes.begin(), codes.end(), [&](std::uint8_t code) {
    return input_fits_cable(cable_kind, code) &&
           std::find(taken.begin(), taken.end(), code) == taken.end();
  });
}

std::int64_t distance_sq_to_screen(std::int64_t px, std::int64_t py, const PixelRect& screen) {
  const std::int64_t dx =
      std::max({screen.x - px, px - (screen.x + screen.width - 1), std::int64_t{0}});
  const std::int64_t dy =
      std::max({screen.y - py, py - (screen.y + screen.height - 1), std::int64_t{0}});
  return dx * dx + dy * dy;
}

void SoundPacer::set_format(std::uint32_t rate, std::uint16_t channels) {
  format_ = {rate, channels};
  start_.reset();
  active_ = true;
}

void SoundPacer::stop() {
  start_.reset();
  active_ = false;
}

std::uint64_t SoundPacer::byte_rate() const {
  return static_cast<std::uint64_t>(format_.rate) * format_.channels * 2;
}

std::uint64_t SoundPacer::bytes_due(TimePoint now) const {
  if (!start_) return 0;
  const double seconds = std::chrono::duration<double>(now - *start_).count();
  const double due = seconds * static_cast<double>(byte_rate());
  return due <= 0 ? 0 : static_cast<std::uint64_t>(due);
}

std::uint64_t SoundPacer::queued_bytes(TimePoint now) const {
  if (!start_ || *start_ <= now) return 0;
  const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(*start_ - now).count();
  return static_cast<std::uint64_t>(ahead) * byte_rate() / 1'000'000'000u;
}

SoundFormat SoundPacer::advance(std::size_t n, TimePoint now) {
  const TimePoint base = (start_ && *start_ > now) ? *start_ : now;
  const std::uint64_t rate = byte_rate();
  // Without a format there is no rate to pace by: the chunk then takes no time.
  const auto length =
      rate == 0
          ? std::chrono::nanoseconds(0)
          : std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
  start_ = base + length;
  return format_;
}

}  // namespace veldrune
