// Measures what a sound capture delivers: the byte count, the format of the last piece and
// the loudest sample. Used by the sound probe of the self-test and by the sound tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "daemon/platform/platform.hpp"

namespace veldrune {

struct SoundCaptureStats {
  std::uint64_t bytes = 0;
  std::uint32_t sample_rate = 0;  // of the last piece
  std::uint16_t channels = 0;     // of the last piece
  std::uint32_t peak = 0;         // largest absolute 16-bit sample value (up to 32768)
};

// Largest absolute value among the little-endian 16-bit samples (a trailing odd byte is
// ignored).
std::uint32_t pcm_peak(std::span<const std::uint8_t> pcm);

class SoundMeter {
 public:
  SoundMeter();
  // A callback for start_sound_capture that adds to this meter; it may outlive the meter.
  SoundCallback callback() const;
  SoundCaptureStats stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Captures for `duration` and answers what arrived, or the start error text.
std::expected<SoundCaptureStats, std::string> audio_capture_probe(
    AudioDevice& audio, std::chrono::milliseconds duration);

}  // namespace veldrune
