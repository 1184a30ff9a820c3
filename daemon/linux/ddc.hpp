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
#include <string_view>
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

// Capabilities request for the fragment at `offset`: 0x51, 0x83, 0xF3, offset high, offset
// low, checksum.
std::vector<std::uint8_t> capabilities_request_message(std::uint16_t offset);
// The data of a capabilities reply fragment for `offset`; none unless the reply starts 0x6E,
// carries opcode 0xE3, the offset asked for, at most 32 data bytes and a checksum that holds.
// An empty fragment ends the string.
std::optional<std::vector<std::uint8_t>> parse_capabilities_reply(
    std::span<const std::uint8_t> reply, std::uint16_t offset);

// Longer capabilities strings are refused: real monitors send well under 2 KiB, and a monitor
// that never stops sending must not keep the bus forever.
inline constexpr std::size_t kMaxCapabilities = 4096;
// The monitor's capabilities string, read fragment by fragment: each fragment up to three
// attempts of a request, a 50 ms wait and a read. None when a fragment never arrived intact or
// the string grew past kMaxCapabilities. A NUL that some monitors send at the end is dropped.
std::optional<std::string> ddc_read_capabilities(DdcTransport& bus, const DdcSleep& sleep);

// The values listed for one VCP code in a capabilities string, as in "vcp(10 60(0F 11 12))":
// for 0x60, the monitor's input codes, in the monitor's order, without 0 and duplicates.
// Hex digits may run together ("60(0F11)"). Empty unless the string's vcp list is complete and
// holds only hex codes and value lists, so a malformed or cut string never names an input.
std::vector<std::uint8_t> capability_values(std::string_view capabilities, std::uint8_t code);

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
