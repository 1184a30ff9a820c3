// The test platform's sound, present when VELDRUNE_TEST_SOUND_DIR names a folder: a scripted
// capture of "this computer's output" and a playback device that records what it is given,
// so the whole sound path runs without a sound server.
//
// Capture reads "capture.txt" of that folder when it starts and delivers 10 ms buffers of
// 16-bit PCM at the pace of the clock, on its own thread. One instruction a line:
//   format RATE CHANNELS      the format of what follows (initially 48000 2)
//   tone HZ MS [AMPLITUDE]    a sine on every channel (amplitude 8000 unless given)
//   silence MS                zeros
//   loop                      start again from the first line
// The tone's phase runs on across lines. After the last line (or without a script) the
// output is silent, as a real one is when nothing plays. Starting and stopping are logged as
// "[FakePlatform] sound capture started" and "[FakePlatform] sound capture stopped".
//
// Playback appends every chunk's bytes to "played.pcm" and a line to "played.txt":
// "play RATE CHANNELS BYTES" per chunk, "stop" for each stop_playback. Chunks with no bytes,
// no rate or no channels are ignored, as on a real device.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/platform/platform.hpp"

namespace veldrune {

inline constexpr const char* kTestSoundDirVar = "VELDRUNE_TEST_SOUND_DIR";

// One step of a capture script.
struct CaptureStep {
  enum Kind { kFormat, kTone, kSilence, kLoop } kind = kSilence;
  std::uint32_t rate = 0;  // kFormat
  std::uint16_t channels = 0;
  double hz = 0;  // kTone
  std::uint32_t ms = 0;
  std::int16_t amplitude = 8000;
};
// Lines that are empty, unknown or malformed are skipped; formats outside 1..192000 Hz or
// 1..8 channels too.
std::vector<CaptureStep> parse_capture_script(std::string_view text);

class FakeAudio final : public AudioDevice {
 public:
  explicit FakeAudio(std::filesystem::path folder);
  ~FakeAudio() override;
  FakeAudio(const FakeAudio&) = delete;
  FakeAudio& operator=(const FakeAudio&) = delete;

  Result start_sound_capture(SoundCallback callback) override;
  void stop_sound_capture() override;
  void play_pcm(std::uint32_t sample_rate, std::uint16_t channels,
                const std::vector<std::uint8_t>& samples) override;
  void stop_playback() override;

 private:
  void run_capture(std::vector<CaptureStep> script, SoundCallback callback);
  bool stopping();

  const std::filesystem::path folder_;

  std::mutex capture_mutex_;
  std::condition_variable capture_wake_;
  bool capture_stop_ = false;   // guarded by capture_mutex_
  std::thread capture_thread_;  // started and joined under start/stop, never concurrently
  std::mutex control_;          // one start or stop at a time

  std::mutex playback_mutex_;
  std::FILE* played_pcm_ = nullptr;  // guarded by playback_mutex_
  std::FILE* played_txt_ = nullptr;  // guarded by playback_mutex_
};

// The test platform's AudioDevice: a FakeAudio over VELDRUNE_TEST_SOUND_DIR, or none when
// the variable is not set.
std::shared_ptr<AudioDevice> make_fake_audio();

}  // namespace veldrune
