// Keeps the sound waiting for playback at the level it had when playback was primed,
// although the sending computer's sound clock and this computer's clock run slightly apart.
//
// Left alone, a sender 0.1% fast adds 1 ms of waiting sound per second until the 150 ms
// limit flushes it (an audible drop), and a sender 0.1% slow lets the queue run dry (an
// audible gap and a new 40 ms prime). Instead, the level seen as each packet arrives is
// smoothed over about half a second and compared with the level learnt in the first half
// second after a prime; outside a few milliseconds of it, one frame is dropped from or
// repeated at the end of the packet, which no one hears.
#pragma once

#include <cstdint>

namespace veldrune {

class DriftCorrector {
 public:
  // What to do with the packet about to be queued.
  enum class Step : std::int8_t { kDropFrame = -1, kKeep = 0, kRepeatFrame = 1 };

  // Forgets what was learnt; called whenever playback is primed afresh.
  void reset();
  // `queued_seconds`: the sound still waiting when the packet arrived.
  Step observe(double queued_seconds);

 private:
  int learnt_ = 0;        // packets seen since the last reset, up to kLearnPackets
  double reference_ = 0;  // the level the queue is held at
  double smoothed_ = 0;   // the level, smoothed
};

}  // namespace veldrune
