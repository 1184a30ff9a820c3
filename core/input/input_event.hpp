// One keyboard or pointer event: what the platform capture produces, the input stream carries
// to another computer and the platform injector replays there.
#pragma once

#include <cstdint>

namespace veldrune {

struct InputEvent {
  enum Type : std::uint8_t {
    kMoveRelative = 1,
    kMoveAbsolute = 2,
    kButtonDown = 3,
    kButtonUp = 4,
    kWheel = 5,
    kKeyDown = 6,
    kKeyUp = 7,
  };
  static constexpr std::uint32_t kFlagExtended = 0x01;
  static constexpr std::uint32_t kFlagKeyUp = 0x80;

  std::uint64_t time_ms = 0;       // since the sending computer's capture started
  std::uint32_t seq = 0;           // 1 for the first event of a capture, +1 for every event after
  std::uint8_t type = 0;           // one of Type
  std::int32_t dx = 0, dy = 0;     // pixels; for absolute moves 0..65535 over the main screen
  std::uint32_t button = 0;        // 1 left, 2 right, 3 middle, 4 and 5 side buttons
  std::int32_t wheel = 0;          // 1/120 notch
  std::uint16_t vk = 0, scan = 0;  // Windows virtual-key and scan code
  std::uint32_t flags = 0;         // kFlagExtended, kFlagKeyUp

  bool is_key() const { return type == kKeyDown || type == kKeyUp; }
  bool is_pointer() const { return type >= kMoveRelative && type <= kWheel; }

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

}  // namespace veldrune
