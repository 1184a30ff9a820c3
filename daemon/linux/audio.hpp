// This computer's sound for the sound service, through the sound server (PulseAudio, or
// PipeWire's PulseAudio service).
//
// Capture records what the default output plays (the monitor of the default sink) and hands
// it to the callback on the sound thread as interleaved signed 16-bit little-endian PCM at
// the output's sample rate, with one or two channels (wider outputs are mixed down to two),
// in pieces of at most 8192 bytes. Playback sends chunks to the default output; at most
// 300 ms may wait (PcmQueue), later chunks are dropped rather than letting latency grow.
//
// Without a sound server capture fails with a sentence and playback drops the chunks. Every
// wait on the server is bounded; both stops are idempotent and cut off at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/platform/platform.hpp"

namespace veldrune {

class LinuxAudio : public AudioDevice {
 public:
  LinuxAudio();
  ~LinuxAudio() override;
  LinuxAudio(const LinuxAudio&) = delete;
  LinuxAudio& operator=(const LinuxAudio&) = delete;

  // Replaces a running capture. The callback must not start or stop capture itself.
  Result start_sound_capture(SoundCallback callback) override;
  void stop_sound_capture() override;
  // Ignores chunks with 0 channels, 0 rate or no bytes, plays whole frames only, and drops
  // the chunk when the server is out of reach or the format is one it cannot take. A chunk
  // in another format than the previous one cuts off what was still waiting.
  void play_pcm(std::uint32_t sample_rate, std::uint16_t channels,
                const std::vector<std::uint8_t>& samples) override;
  void stop_playback() override;

 private:
  struct Capture;
  struct Playback;

  std::unique_ptr<Playback> open_playback(std::uint32_t sample_rate, std::uint16_t channels);

  std::mutex capture_mutex_;  // guards capture_
  std::unique_ptr<Capture> capture_;

  std::mutex playback_mutex_;  // guards playback_ and playback_retry_after_
  std::unique_ptr<Playback> playback_;
  // After the server could not be reached, chunks are dropped without a new attempt until
  // then, so a missing server costs one bounded wait now and then instead of one per chunk.
  std::chrono::steady_clock::time_point playback_retry_after_{};
};

}  // namespace veldrune
