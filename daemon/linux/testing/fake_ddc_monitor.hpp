// An in-memory monitor on the far side of a DdcTransport, for tests and benchmarks: it
// answers get requests from its feature table, applies set messages, and can be told to
// misbehave the way real monitors do (bad checksums, short or null replies, silence).
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "daemon/linux/ddc.hpp"

namespace veldrune::testing {

class FakeDdcMonitor : public DdcTransport {
 public:
  enum class Fault {
    kNone,
    kBadChecksum,  // a well-formed reply whose last byte is off
    kShortReply,   // only the first 6 bytes arrive
    kNullMessage,  // 0x6E 0x80 0xBE: "nothing to say yet", then padding
    kWrongCode,    // a valid reply for another feature
    kReadFails,    // the bus reports an error on the read
  };

  std::map<std::uint8_t, VcpValue> features = {{0x10, {50, 100}}, {0x60, {0x0F, 0x12}}};
  std::string capabilities = "(prot(monitor)type(lcd)vcp(02 10 12 60(0F 11 12))mccs_ver(2.1))";
  std::deque<Fault> faults;  // one per read, in order; kNone once empty
  bool bus_fails = false;    // every write and read fails: nothing at this address
  std::vector<std::vector<std::uint8_t>> written;
  int reads = 0;

  bool write(std::span<const std::uint8_t> message) override {
    if (bus_fails) return false;
    written.emplace_back(message.begin(), message.end());
    pending_.clear();
    if (!checksum_holds(message)) return true;  // a monitor ignores a garbled message
    if (message.size() == 5 && message[1] == 0x82) pending_ = reply_for(message[3]);
    if (message.size() == 6 && message[1] == 0x83 && message[2] == 0xF3) {
      pending_ = capabilities_fragment(static_cast<std::uint16_t>(message[3] << 8 | message[4]));
    }
    if (message.size() == 7 && message[1] == 0x84 && features.contains(message[3])) {
      features[message[3]].current = static_cast<std::uint16_t>(message[4] << 8 | message[5]);
    }
    return true;
  }

  std::vector<std::uint8_t> read(std::size_t count) override {
    ++reads;
    if (bus_fails) return {};
    Fault fault = Fault::kNone;
    if (!faults.empty()) fault = faults.front(), faults.pop_front();
    std::vector<std::uint8_t> reply = pending_;
    if (reply.empty()) reply = null_message();
    switch (fault) {
      case Fault::kNone:
        break;
      case Fault::kBadChecksum:
        reply.back() ^= 0x01;
        break;
      case Fault::kShortReply:
        reply.resize(6);
        break;
      case Fault::kNullMessage:
        reply = null_message();
        break;
      case Fault::kWrongCode:
        reply = reply_for(pending_code() ^ 0x01);
        break;
      case Fault::kReadFails:
        return {};
    }
    if (reply.size() > count) reply.resize(count);
    return reply;
  }

  // The requests written so far that were get requests.
  int get_requests() const {
    int n = 0;
    for (const auto& m : written) n += m.size() == 5 && m[1] == 0x82;
    return n;
  }
  int set_messages() const {
    int n = 0;
    for (const auto& m : written) n += m.size() == 7 && m[1] == 0x84;
    return n;
  }

  // A get reply as monitors send it: source 0x6E, length 0x88, opcode 0x02, result, code,
  // type, maximum, current, checksum seeded with 0x50.
  static std::vector<std::uint8_t> make_reply(std::uint8_t code, std::uint8_t result,
                                              VcpValue value) {
    std::vector<std::uint8_t> r = {0x6E,
                                   0x88,
                                   0x02,
                                   result,
                                   code,
                                   0x00,
                                   static_cast<std::uint8_t>(value.maximum >> 8),
                                   static_cast<std::uint8_t>(value.maximum),
                                   static_cast<std::uint8_t>(value.current >> 8),
                                   static_cast<std::uint8_t>(value.current)};
    std::uint8_t sum = 0x50;
    for (std::uint8_t b : r) sum ^= b;
    r.push_back(sum);
    return r;
  }

 private:
  static bool checksum_holds(std::span<const std::uint8_t> message) {
    std::uint8_t sum = 0x6E;
    for (std::uint8_t b : message) sum ^= b;
    return message.size() >= 2 && sum == 0;
  }
  static std::vector<std::uint8_t> null_message() {
    std::vector<std::uint8_t> r = {0x6E, 0x80, 0xBE};
    r.resize(11, 0x00);
    return r;
  }
  std::vector<std::uint8_t> reply_for(std::uint8_t code) const {
    auto it = features.find(code);
    if (it == features.end()) return make_reply(code, 0x01, {});
    return make_reply(code, 0x00, it->second);
  }
  // Up to 32 bytes of the string from `offset`: 0x6E, 0x80 | length, 0xE3, offset, data,
  // checksum seeded with 0x50. Past the end the fragment is empty.
  std::vector<std::uint8_t> capabilities_fragment(std::uint16_t offset) const {
    std::size_t from = std::min<std::size_t>(offset, capabilities.size());
    std::size_t n = std::min<std::size_t>(32, capabilities.size() - from);
    std::vector<std::uint8_t> r(5 + n);
    r[0] = 0x6E;
    r[1] = static_cast<std::uint8_t>(0x80 | (3 + n));
    r[2] = 0xE3;
    r[3] = static_cast<std::uint8_t>(offset >> 8);
    r[4] = static_cast<std::uint8_t>(offset);
    std::copy_n(capabilities.begin() + from, n, r.begin() + 5);
    std::uint8_t sum = 0x50;
    for (std::uint8_t b : r) sum ^= b;
    r.push_back(sum);
    return r;
  }
  std::uint8_t pending_code() const { return pending_.size() > 4 ? pending_[4] : 0; }

  std::vector<std::uint8_t> pending_;
};

// Records every requested wait instead of sleeping.
struct RecordedWaits {
  std::vector<int> waits_ms;
  DdcSleep sleep() {
    return [this](std::chrono::milliseconds wait) {
      waits_ms.push_back(static_cast<int>(wait.count()));
    };
  }
};

}  // namespace veldrune::testing
