#include "daemon/fake_audio.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(FakeAudioScript, ReadsEachInstructionAndSkipsTheRest) {
  auto steps = parse_capture_script(
      "format 8000 1\n"
      "  tone 1000 20 3000  \n"
      "tone 440 15\n"
      "silence 10\n"
      "loop\n"
      "format 0 2\nformat 48000 9\ntone 1000\ntone 1000 5 40000\nbeep 3\n\n");
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].kind, CaptureStep::kFormat);
  EXPECT_EQ(steps[0].rate, 8000u);
  EXPECT_EQ(steps[0].channels, 1u);
  EXPECT_EQ(steps[1].kind, CaptureStep::kTone);
  EXPECT_EQ(steps[1].hz, 1000);
  EXPECT_EQ(steps[1].ms, 20u);
  EXPECT_EQ(steps[1].amplitude, 3000);
  EXPECT_EQ(steps[2].amplitude, 8000);
  EXPECT_EQ(steps[3].kind, CaptureStep::kSilence);
  EXPECT_EQ(steps[3].ms, 10u);
  EXPECT_EQ(steps[4].kind, CaptureStep::kLoop);
}

struct Buffer {
  std::uint32_t rate;
  std::uint16_t channels;
  std::size_t bytes;
  bool silent;
};

TEST(FakeAudio, CapturesItsScriptInTenMillisecondBuffersAndRecordsWhatItPlays) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "capture.txt", "format 8000 1\ntone 1000 20\nsilence 10\n"));
  FakeAudio audio(dir.path());
  std::mutex mutex;
  std::vector<Buffer> buffers;
  auto callback = std::make_shared<
      std::function<void(std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>&)>>(
      [&](std::uint32_t rate, std::uint16_t channels, const std::vector<std::uint8_t>& pcm) {
        std::lock_guard lock(mutex);
        buffers.push_back({rate, channels, pcm.size(),
                           std::all_of(pcm.begin(), pcm.end(), [](auto b) { return b == 0; })});
      });
  ASSERT_TRUE(audio.start_sound_capture(callback));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (buffers.size() >= 5) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  audio.stop_sound_capture();
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(buffers[i].rate, 8000u);
    EXPECT_EQ(buffers[i].channels, 1u);
    EXPECT_EQ(buffers[i].bytes, 160u);
    // Two buffers of tone, then the silence and the quiet after the script's end.
    EXPECT_EQ(buffers[i].silent, i >= 2) << i;
  }

  audio.play_pcm(48000, 2, {1, 2, 3, 4});
  audio.play_pcm(0, 2, {1, 2});  // ignored, as on a real device
  audio.stop_playback();
  audio.play_pcm(44100, 1, {5, 6});
  EXPECT_EQ(read_file(dir / "played.txt").value_or(""), "play 48000 2 4\nstop\nplay 44100 1 2\n");
  EXPECT_EQ(read_file(dir / "played.pcm").value_or(""), std::string("\1\2\3\4\5\6"));
}

}  // namespace
}  // namespace veldrune
