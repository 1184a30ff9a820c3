// Moments on the pointer's way from one computer's edge to the next computer's screen, for the
// hand-over benchmark to split the time it measures. Off unless the engine starts with
// VELDRUNE_HOP_MARKS naming a file: each mark is then a hop and a CLOCK_MONOTONIC time written
// into that file, mapped shared, so that the benchmark reads the marks while the engine runs.
// Marking takes no lock, allocates nothing and logs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veldrune::hop_marks {

enum class Hop : std::uint32_t {
  kCaptureWoke = 1,    // the capture thread woke to read its display
  kMotionRead,         // the capture thread read a raw motion
  kEdgeEventRead,      // the capture thread read the event that hit the edge
  kEdgeDecided,        // the crossing is decided here, its request about to go out
  kRequestSent,        // the crossing request handed to the socket
  kRequestRead,        // a session thread read a request
  kCrossInBegun,       // the crossing handler began
  kKeysReleased,       // the injector let go of what it held
  kWarpSent,           // the pointer's move goes out to the display
  kPointerPlaced,      // the display has placed the pointer where it arrives
  kAnswerWritten,      // a session thread wrote its answer
  kAnswerRead,         // the answer to the crossing request read
  kExported,           // this computer's input goes to the other computer now
  // A key's way from one computer to the next (keys only: moves would crowd them out).
  kKeyRead,      // the capture thread read the key
  kKeyQueued,    // the input stream has it
  kKeyTagged,    // its packet is tagged
  kKeySent,      // its packet was handed to the socket
  kKeyReceived,  // the receiver read its packet
  kKeyChecked,   // the packet passed every check
  kKeyInjected,  // the key went out to the display
};

inline constexpr const char* kVariable = "VELDRUNE_HOP_MARKS";

// Notes that `hop` is passed now; one load and a branch when marks are off.
void mark(Hop hop) noexcept;
// The same for a moment already read from now_ns().
void mark_at(Hop hop, std::int64_t ns) noexcept;

struct Mark {
  Hop hop;
  std::int64_t ns;  // CLOCK_MONOTONIC
};
// The marks in the file so far, oldest first (the newest ones when it wrapped).
std::vector<Mark> read(const std::string& path);

std::int64_t now_ns() noexcept;

}  // namespace veldrune::hop_marks
