#include "daemon/linux/ddc.hpp"

#include <array>
#include <thread>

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

// Appends the checksum of a host message: the XOR of the destination address and every
// byte, the source byte included.
std::vector<std::uint8_t> with_checksum(std::vector<std::uint8_t> message) {
  std::uint8_t sum = kMonitorWriteAddress;
  for (std::uint8_t b : message) sum ^= b;
  message.push_back(sum);
  return message;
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
