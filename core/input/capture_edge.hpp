// The screen edges as every part of input sharing codes them, and one piece of edge where the
// local pointer may leave for another computer (what the platform's capture is told).
#pragma once

#include <cstdint>
#include <string>

namespace veldrune {

// Screen edges: 0 left, 1 top, 2 right, 3 bottom.
inline constexpr std::uint8_t kEdgeLeft = 0;
inline constexpr std::uint8_t kEdgeTop = 1;
inline constexpr std::uint8_t kEdgeRight = 2;
inline constexpr std::uint8_t kEdgeBottom = 3;

// One screen edge where the local pointer may leave for another computer: the line's pixel
// coordinate (the left x for edge 0, top y for 1, left x + width for 2, top y + height for 3)
// and the first and last pixel along it where it may cross, both included.
struct CaptureEdge {
  std::string screen_id;
  std::int32_t line = 0;
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::uint8_t edge = 0;
  friend bool operator==(const CaptureEdge&, const CaptureEdge&) = default;
};

}  // namespace veldrune
