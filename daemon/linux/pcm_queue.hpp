// The sound waiting to be played: whole frames of 16-bit PCM in arrival order, never more
// than 300 ms of it (or one chunk, when a single chunk is longer). A chunk that would raise
// the amount above that is dropped whole, so latency stays low instead of growing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace veldrune {

// Bytes of 16-bit audio that may wait: sample_rate × channels × 600 / 1000 (300 ms).
std::uint64_t playback_limit(std::uint32_t sample_rate, std::uint16_t channels);

class PcmQueue {
 public:
  PcmQueue(std::uint32_t sample_rate, std::uint16_t channels);

  // Appends the chunk's whole frames; answers how many bytes were queued (0 when dropped).
  std::size_t push(std::span<const std::uint8_t> chunk);
  // Moves up to `max` bytes, cut to whole frames, from the front into `out` (replacing its
  // content); answers the count.
  std::size_t pop(std::size_t max, std::vector<std::uint8_t>& out);
  std::uint64_t queued() const { return queued_; }
  void clear();

 private:
  std::size_t frame_bytes_;
  std::uint64_t limit_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t front_offset_ = 0;  // bytes of chunks_.front() already taken
  std::uint64_t queued_ = 0;
};

}  // namespace veldrune
