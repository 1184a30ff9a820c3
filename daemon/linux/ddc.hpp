// DDC/CI, the VESA protocol for reading and setting a monitor's VCP features (brightness
// 0x10, input source 0x60) over its I2C bus. The framing, checksums, reply checks, waits
// and retries live here; the bus itself is a `DdcTransport`, so the same logic runs against
// /dev/i2c-N or an in-memory monitor. Nothing here is thread-safe: the owner serialises all
// traffic to one monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/platform/platform.hpp"

namespace veldrune {

inline constexpr std::uint8_t kDdcAddress = 0x37;     // the monitor, 7-bit I2C address
inline constexpr std::uint8_t kDdcHostSource = 0x51;  // first byte of every host message
inline constexpr std::uint8_t kVcpBrightness = 0x10;
inline constexpr std::uint8_t kVcpInputSource = 0x60;
inline constexpr std::size_t kVcpReplySize = 11;

// The monitor end of one I2C bus (address 0x37).
class DdcTransport {
 public:
  virtual ~DdcTransport() = default;
  // Sends one message; true when the bus accepted it.
  virtual bool write(std::span<const std::uint8_t> message) = 0;
  // Reads up to `count` bytes; empty when the bus failed.
  virtual std::vector<std::uint8_t> read(std::size_t count) = 0;
};

// Waits between messages. Tests pass one that records the request and returns at once.
using DdcSleep = std::function<void(std::chrono::milliseconds)>;
void ddc_real_sleep(std::chrono::milliseconds wait);

// Get VCP feature request: 0x51, 0x82, 0x01, code, checksum.
std::vector<std::uint8_t> vcp_get_message(std::uint8_t code);
// Set VCP feature: 0x51, 0x84, 0x03, code, value high, value low, checksum.
std::vector<std::uint8_t> vcp_set_message(std::uint8_t code, std::uint16_t value);
// The (current, maximum) of a get reply for `code`; none unless the reply has 11 bytes or
// more, starts 0x6E, carries opcode 0x02, result 0 (supported), the code asked for and a
// checksum that holds.
std::optional<VcpValue> parse_vcp_reply(std::span<const std::uint8_t> reply, std::uint8_t code);

// Reads a feature: up to three attempts, each a request, a wait of 40, 60 or 80 ms and a
// read; a failed attempt is followed by 40 ms. At most about 300 ms; none when no attempt
// gave a valid reply.
std::optional<VcpValue> ddc_read_vcp(DdcTransport& bus, std::uint8_t code, const DdcSleep& sleep);
// Sets a feature with one write, then pauses 50 ms so the monitor can act before the next
// message. True when the write went out (monitors do not acknowledge a set).
bool ddc_write_vcp(DdcTransport& bus, std::uint8_t code, std::uint16_t value,
                   const DdcSleep& sleep);

// Whether each monitor answered a brightness read, remembered for the life of the cache
// because a probe of a silent monitor costs about 300 ms. The key names one monitor on one
// port (the owner's choice), so a different monitor on the same port is probed afresh.
class DdcProbeCache {
 public:
  std::optional<bool> remembered(const std::string& monitor) const;
  void remember(const std::string& monitor, bool answers);
  // The remembered answer, else one full brightness read whose outcome is remembered.
  bool probe(const std::string& monitor, DdcTransport& bus, const DdcSleep& sleep);

 private:
  std::map<std::string, bool> answers_;
};

}  // namespace veldrune
