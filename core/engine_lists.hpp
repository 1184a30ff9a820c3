// Small list rules the engine's services share so that every one applies them the same way:
// orderings for stable sorts, readers of version texts and service replies, monitor-port
// rules, screen distance and the pacing of a sound stream.
// Everything here is pure or touches only the folder it is given.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"

namespace veldrune {

// ---- orderings: each answers "does a come before b" for std::stable_sort ----

// Begins with "Display ", equals "generic pnp monitor" (ASCII case folded) or is blank.
bool is_generic_monitor_name(std::string_view name);
// Named monitors before generic ones; then longer names (bytes) first; then byte order.
bool monitor_name_order(std::string_view a, std::string_view b);
// Objects by the byte order of their "name" text; a missing or non-text name counts as "".
bool json_name_order(const J& a, const J& b);
// Character by character after `to_lower_char`, by code point; a prefix comes first.
bool text_order_ignore_case(std::string_view a, std::string_view b);

// Computer lists: character by character after upper-casing each character (a character
// whose upper case is several characters stays as it is), by code point; a prefix first.
// Unlike text_order_ignore_case, "_" sorts after the letters here.
bool machine_name_order(std::string_view a, std::string_view b);

// ---- versions ----

// Trimmed, split at ".", at most three parts, each an unsigned 32-bit decimal (else 0).
// "1.7.10" -> [1, 7, 10]; "" -> [0].
std::vector<std::uint32_t> parse_version(std::string_view text);
// Part by part, a missing part counting as 0: true when `a` is newer than `b`.
bool version_is_newer(std::string_view a, std::string_view b);

// ---- service replies ----

struct AccountDevice {
  std::string id;
  std::string name;
  std::string platform;
  Ticks seen = kUnixEpochTicks;
  bool this_device = false;  // id equals this computer's device id exactly
  bool operator==(const AccountDevice&) const = default;
};

// The next item of the account service's device list at or after `pos` whose "app" is
// exactly "veldrune"; `pos` ends past it. None when the list (an array) holds no more.
std::optional<AccountDevice> next_account_device(const nlohmann::json& devices, std::size_t& pos,
                                                 std::string_view own_device_id);

// The member's text; empty when the value is no object or the member is absent or no text.
std::string json_text_member(const nlohmann::json& obj, const char* key);

struct Ed25519Jwk {
  std::string kid;  // empty when the key has none
  std::array<std::uint8_t, 32> x{};
  bool operator==(const Ed25519Jwk&) const = default;
};
// Every entry of the set's "keys", in order, whose "crv" is "Ed25519" and whose "x" decodes
// to 32 bytes.
std::vector<Ed25519Jwk> ed25519_jwks(const nlohmann::json& key_set);
// One entry's "kid" (empty when absent) and "x" (32 bytes, else none); the curve not looked at.
std::optional<Ed25519Jwk> ed25519_jwk_entry(const nlohmann::json& entry);
// The first entry of the set's "keys" whose "crv" is "Ed25519" and whose "x" decodes to 32
// bytes. "kty" is not looked at.
std::optional<Ed25519Jwk> find_ed25519_jwk(const nlohmann::json& key_set);

// URL-safe base64 without padding. The decoder drops trailing "=" first and refuses any
// other character outside the alphabet or a length no byte string encodes to.
std::string b64url_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> b64url_decode(std::string_view text);

// "+" -> space, "%XX" -> that byte, a lone "%" kept; then invalid UTF-8 replaced.
std::string form_url_decode(std::string_view text);

// The next trimmed, non-empty piece of `rest` up to `separator`; `rest` keeps what follows.
std::optional<std::string_view> next_shortcut_text(std::string_view& rest, char separator);

// The next entry of a listing of user home folders, skipping names that are not valid text
// and the entry named exactly "Shared". Errors while walking end the listing.
std::optional<std::filesystem::path> next_user_folder(std::filesystem::directory_iterator& it);

// ---- monitor ports ----

inline constexpr std::uint8_t kCableUnknown = 0;
inline constexpr std::uint8_t kCableDp = 1;
inline constexpr std::uint8_t kCableHdmi = 2;
inline constexpr std::uint8_t kCableDvi = 3;
inline constexpr std::uint8_t kCableVga = 4;

bool input_fits_cable(std::uint8_t cable_kind, std::uint8_t input_code);
// Some code fits the cable and is not taken.
bool has_free_input_of_kind(std::span<const std::uint8_t> codes, std::uint8_t cable_kind,
                            std::span<const std::uint8_t> taken);

// ---- geometry ----

struct PixelRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};
// Squared distance from the point to the rectangle's nearest pixel; 0 inside.
std::int64_t distance_sq_to_screen(std::int64_t px, std::int64_t py, const PixelRect& screen);

// ---- sound pacing ----

struct SoundFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// Paces one sound stream of 16-bit samples against a clock the caller reads.
class SoundPacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void set_format(std::uint32_t rate, std::uint16_t channels);
  void stop();
  void reset() { start_.reset(); }
  bool active() const { return active_; }
  std::uint64_t byte_rate() const;
  // Bytes the stream should have played by `now`; 0 when not started.
  std::uint64_t bytes_due(TimePoint now) const;
  // Bytes handed on that are still to play at `now`; 0 when not started.
  std::uint64_t queued_bytes(TimePoint now) const;
  // Accounts for a chunk of `n` bytes and returns the format to hand on with it.
  SoundFormat advance(std::size_t n, TimePoint now);

 private:
  std::optional<TimePoint> start_;
  SoundFormat format_;
  bool active_ = false;
};

}  // namespace veldrune
