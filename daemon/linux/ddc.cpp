#include "daemon/linux/ddc.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

#include "core/text_parts.hpp"

namespace veldrune {
namespace {

using std::chrono::milliseconds;

constexpr std::uint8_t kMonitorWriteAddress = 0x6E;  // 0x37 shifted, as it enters checksums
constexpr std::uint8_t kHostReadAddress = 0x50;      // seeds the checksum of replies
constexpr std::uint8_t kGetReplyOpcode = 0x02;
constexpr std::array<milliseconds, 3> kReplyWaits = {milliseconds(40), milliseconds(60),
                                                     milliseconds(80)};
constexpr milliseconds kAfterFailedAttempt{40};
constexpr milliseconds kAfterSet{50};
constexpr std::uint8_t kCapabilitiesRequest = 0xF3;
constexpr std::uint8_t kCapabilitiesReply = 0xE3;
constexpr std::size_t kMaxFragment = 32;
constexpr std::size_t kCapabilitiesReplySize = 6 + kMaxFragment;
constexpr milliseconds kCapabilitiesWait{50};
constexpr int kFragmentAttempts = 3;

// Appends the checksum of a host message: the XOR of the destination address and every
// byte, the source byte included.
std::vector<std::uint8_t> with_checksum(std::vector<std::uint8_t> message) {
  std::uint8_t sum = kMonitorWriteAddress;
  for (std::uint8_t b : message) sum ^= b;
  message.push_back(sum);
  return message;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the hex codes from `pos` up to the first character that is not a hex digit. A run of
// one digit is one code; longer runs are pairs of digits run together. None for an odd run.
std::optional<std::vector<std::uint8_t>> hex_run(std::string_view text, std::size_t& pos) {
  std::size_t end = pos;
  while (end < text.size() && hex_digit_value(text[end]) >= 0) ++end;
  std::string_view run = text.substr(pos, end - pos);
  pos = end;
  if (run.size() == 1)
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(hex_digit_value(run[0]))};
  if (run.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> codes;
  for (std::size_t i = 0; i < run.size(); i += 2) {
    codes.push_back(
        static_cast<std::uint8_t>(hex_digit_value(run[i]) << 4 | hex_digit_value(run[i + 1])));
  }
  return codes;
}

// The value list of `code` in the body of a vcp list that starts at `pos`; none when the body
// is malformed or never closes.
std::optional<std::vector<std::uint8_t>> vcp_list_values(std::string_view text, std::size_t pos,
                                                         std::uint8_t code) {
  std::optional<std::uint8_t> last;
  std::optional<std::vector<std::uint8_t>> found;
  while (pos < text.size()) {
    char c = text[pos];
    if (is_space(c)) {
      ++pos;
    } else if (c == ')') {
      return found.value_or(std::vector<std::uint8_t>{});
    } else if (c == '(') {
      if (!last) return std::nullopt;
      std::vector<std::uint8_t> values;
      for (++pos; pos < text.size() && text[pos] != ')';) {
        if (is_space(text[pos])) {
          ++pos;
          continue;
        }
        auto run = hex_run(text, pos);
        if (!run || run->empty()) return std::nullopt;
        values.insert(values.end(), run->begin(), run->end());
      }
      if (pos == text.size()) return std::nullopt;
      ++pos;
      if (*last == code && !found) found = std::move(values);
      last.reset();
    } else {
      auto run = hex_run(text, pos);
      if (!run || run->empty()) return std::nullopt;
      last = run->back();
    }
  }
  return std::nullopt;
}

}  // namespace

void ddc_real_sleep(milliseconds wait) { std::this_thread::sleep_for(wait); }

std::vector<std::uint8_t> vcp_get_message(std::uint8_t code) {
  return with_checksum({kDdcHostSource, 0x82, 0x01, code});
}

std::vector<std::uint8_t> vcp_set_message(std::uint8_t code, std::uint16_t value) {
  return with_checksum({kDdcHostSource, 0x84, 0x03, code, static_cast<std::uint8_t>(value >> 8),
                        static_cast<std::uint8_t>(value & 0xFF)});
}

std::optional<VcpValue> parse_vcp_reply(std::span<const std::uint8_t> reply, std::uint8_t code) {
  if (reply.size() < kVcpReplySize) return std::nullopt;
  if (reply[0] != kMonitorWriteAddress || reply[2] != kGetReplyOpcode || reply[3] != 0 ||
      reply[4] != code) {
    return std::nullopt;
  }
  std::uint8_t sum = kHostReadAddress;
  for (std::size_t i = 0; i < 10; ++i) sum ^= reply[i];
  if (sum != reply[10]) return std::nullopt;
  return VcpValue{static_cast<std::uint16_t>(reply[8] << 8 | reply[9]),
                  static_cast<std::uint16_t>(reply[6] << 8 | reply[7])};
}

std::optional<VcpValue> ddc_read_vcp(DdcTransport& bus, std::uint8_t code, const DdcSleep& sleep) {
  const auto request = vcp_get_message(code);
  for (milliseconds wait : kReplyWaits) {
    if (bus.write(request)) {
      sleep(wait);
      if (auto value = parse_vcp_reply(bus.read(kVcpReplySize), code)) return value;
    }
    sleep(kAfterFailedAttempt);
  }
  return std::nullopt;
}

bool ddc_write_vcp(DdcTransport& bus, std::uint8_t code, std::uint16_t value,
                   const DdcSleep& sleep) {
  bool sent = bus.write(vcp_set_message(code, value));
  sleep(kAfterSet);
  return sent;
}

std::vector<std::uint8_t> capabilities_request_message(std::uint16_t offset) {
  return with_checksum({kDdcHostSource, 0x83, kCapabilitiesRequest,
                        static_cast<std::uint8_t>(offset >> 8),
                        static_cast<std::uint8_t>(offset & 0xFF)});
}

std::optional<std::vector<std::uint8_t>> parse_capabilities_reply(
    std::span<const std::uint8_t> reply, std::uint16_t offset) {
  if (reply.size() < 6 || reply[0] != kMonitorWriteAddress || (reply[1] & 0x80) == 0) {
    return std::nullopt;
  }
  const std::size_t length = reply[1] & 0x7F;  // opcode, offset and data
  if (length < 3 || length > 3 + kMaxFragment || reply.size() < 3 + length) return std::nullopt;
  if (reply[2] != kCapabilitiesReply || (reply[3] << 8 | reply[4]) != offset) return std::nullopt;
  std::uint8_t sum = kHostReadAddress;
  for (std::size_t i = 0; i < 2 + length; ++i) sum ^= reply[i];
  if (sum != reply[2 + length]) return std::nullopt;
  return std::vector<std::uint8_t>(reply.begin() + 5, reply.begin() + 2 + length);
}

std::optional<std::string> ddc_read_capabilities(DdcTransport& bus, const DdcSleep& sleep) {
  std::string text;
  while (true) {
    const auto offset = static_cast<std::uint16_t>(text.size());
    std::optional<std::vector<std::uint8_t>> fragment;
    for (int attempt = 0; attempt < kFragmentAttempts && !fragment; ++attempt) {
      if (bus.write(capabilities_request_message(offset))) {
        sleep(kCapabilitiesWait);
        fragment = parse_capabilities_reply(bus.read(kCapabilitiesReplySize), offset);
      }
      if (!fragment) sleep(kAfterFailedAttempt);
    }
    if (!fragment) return std::nullopt;
    if (fragment->empty()) break;
    if (text.size() + fragment->size() > kMaxCapabilities) return std::nullopt;
    text.append(fragment->begin(), fragment->end());
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::vector<std::uint8_t> capability_values(std::string_view capabilities, std::uint8_t code) {
  int depth = 0;
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    char c = capabilities[i];
    if (c == '(') {
      ++depth;
      continue;
    }
    if (c == ')') {
      if (--depth < 0) return {};
      continue;
    }
    // The vcp list sits at the top, inside the string's outer parentheses; "vcpname" and
    // words inside other lists are not it.
    bool word_start = i == 0 || !std::isalnum(static_cast<unsigned char>(capabilities[i - 1]));
    if (depth > 1 || !word_start || capabilities.size() - i < 3) continue;
    std::string word(capabilities.substr(i, 3));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (word != "vcp") continue;
    std::size_t open = i + 3;
    while (open < capabilities.size() && is_space(capabilities[open])) ++open;
    if (open == capabilities.size() || capabilities[open] != '(') continue;
    auto values = vcp_list_values(capabilities, open + 1, code);
    if (!values) return {};
    std::vector<std::uint8_t> out;
    for (std::uint8_t value : *values) {
      if (value != 0 && std::find(out.begin(), out.end(), value) == out.end()) {
        out.push_back(value);
      }
    }
    return out;
  }
  return {};
}

std::optional<bool> DdcProbeCache::remembered(const std::string& monitor) const {
  auto it = answers_.find(monitor);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

void DdcProbeCache::remember(const std::string& monitor, bool answers) {
  answers_[monitor] = answers;
}

bool DdcProbeCache::probe(const std::string& monitor, DdcTransport& bus, const DdcSleep& sleep) {
  if (auto known = remembered(monitor)) return *known;
  bool answers = ddc_read_vcp(bus, kVcpBrightness, sleep).has_value();
  remember(monitor, answers);
  return answers;
}

}  // namespace veldrune
