#include "daemon/linux/audio.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>

#include "daemon/linux/pcm_queue.hpp"
#include "daemon/linux/sound_meter.hpp"
#include "daemon/linux/testing/pulse_server.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using testing::PulseServer;

std::vector<std::uint8_t> counting_bytes(std::size_t count, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// ---- The playback queue ----

TEST(PcmQueue, LimitIs300MillisecondsOf16BitAudio) {
  EXPECT_EQ(playback_limit(48000, 2), 57600u);
  EXPECT_EQ(playback_limit(44100, 1), 26460u);
  EXPECT_EQ(playback_limit(4'000'000'000u, 65535), 157'284'000'000'000u);  // no overflow
}

TEST(PcmQueue, QueuesOnlyWholeFrames) {
  struct Case {
    std::size_t length;
    std::uint16_t channels;
    std::size_t queued;
  };
  for (Case c : {Case{1001, 2, 1000}, Case{1, 1, 0}, Case{3, 2, 0}, Case{7, 1, 6}, Case{13, 3, 12},
                 Case{4, 2, 4}}) {
    PcmQueue queue(48000, c.channels);
    EXPECT_EQ(queue.push(counting_bytes(c.length)), c.queued) << c.length << " " << c.channels;
    EXPECT_EQ(queue.queued(), c.queued);
  }
}

TEST(PcmQueue, DropsChunksBeyondTheLimitAndResumesOnceDrained) {
  PcmQueue queue(48000, 2);  // limit 57600
  for (int i = 0; i < 9; ++i) ASSERT_EQ(queue.push(counting_bytes(6400)), 6400u) << i;
  EXPECT_EQ(queue.push(counting_bytes(4)), 0u);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(queue.pop(6400, out), 6400u);
  EXPECT_EQ(queue.push(counting_bytes(6401)), 0u);  // judged by its full length
  EXPECT_EQ(queue.push(counting_bytes(6400)), 6400u);
  EXPECT_EQ(queue.queued(), 57600u);
}

TEST(PcmQueue, OneLongChunkPlaysWhenNothingWaits) {
  PcmQueue queue(48000, 2);
  EXPECT_EQ(queue.push(counting_bytes(100000)), 100000u);
  EXPECT_EQ(queue.push(counting_bytes(4)), 0u);
  std::vector<std::uint8_t> out;
  queue.pop(100000, out);
  EXPECT_EQ(queue.push(counting_bytes(4)), 4u);
}

TEST(PcmQueue, PopsWholeFramesInArrivalOrderAcrossChunks) {
  PcmQueue queue(8000, 1);
  queue.push(counting_bytes(100, 0));
  queue.push(counting_bytes(100, 100));
  std::vector<std::uint8_t> out;
  EXPECT_EQ(queue.pop(151, out), 150u);
  EXPECT_EQ(out, counting_bytes(150, 0));
  EXPECT_EQ(queue.pop(1000, out), 50u);
  EXPECT_EQ(out, counting_bytes(50, 150));
  EXPECT_EQ(queue.pop(1000, out), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(SoundMeter, PeakIsTheLargestAbsoluteSample) {
  EXPECT_EQ(pcm_peak(std::vector<std::uint8_t>{0x00, 0x80, 0x10, 0x00}), 32768u);
  EXPECT_EQ(pcm_peak(std::vector<std::uint8_t>{0xFF, 0x7F}), 32767u);
  EXPECT_EQ(pcm_peak(std::vector<std::uint8_t>{0xFF, 0xFF, 0x7F}), 1u);  // odd byte ignored
  EXPECT_EQ(pcm_peak({}), 0u);
}

// ---- Against a real sound server ----

// A 440 Hz tone of 16-bit samples; with left_only the other channels stay silent.
std::vector<std::uint8_t> tone(std::uint32_t rate, std::uint16_t channels, std::size_t frames,
                               std::size_t first_frame, bool left_only = false) {
  std::vector<std::uint8_t> pcm;
  pcm.reserve(frames * channels * 2);
  for (std::size_t f = first_frame; f < first_frame + frames; ++f) {
    double t = static_cast<double>(f) / rate;
    auto value = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
    for (std::uint16_t c = 0; c < channels; ++c) {
      std::int16_t sample = (left_only && c > 0) ? 0 : value;
      pcm.push_back(static_cast<std::uint8_t>(sample & 0xFF));
      pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
    }
  }
  return pcm;
}

// Plays about `ms` of tone at the pace of real time, in chunks of `extra` bytes more than
// 20 ms (the extra bytes are not a whole frame when odd).
void play_tone(AudioDevice& audio, std::uint32_t rate, std::uint16_t channels, int ms,
               bool left_only = false, std::size_t extra = 0) {
  std::size_t frames = rate / 50;
  for (int at = 0; at < ms; at += 20) {
    auto chunk =
        tone(rate, channels, frames, static_cast<std::size_t>(at / 20) * frames, left_only);
    chunk.resize(chunk.size() + extra, 0x55);
    audio.play_pcm(rate, channels, chunk);
    std::this_thread::sleep_for(20ms);
  }
}

template <class Condition>
bool audio_eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Everything the capture delivered, piece by piece, with the loudest sample of each channel.
class AudioRecorder {
 public:
  SoundCallback callback() {
    return std::make_shared<
        std::function<void(std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>&)>>(
        [this](std::uint32_t rate, std::uint16_t channels, const std::vector<std::uint8_t>& pcm) {
          std::lock_guard guard(mutex_);
          pieces_ += 1;
          bytes_ += pcm.size();
          rate_ = rate;
          channels_ = channels;
          largest_piece_ = std::max(largest_piece_, pcm.size());
          if (channels == 0 || pcm.size() % (2u * channels) != 0) misaligned_ += 1;
          for (std::size_t i = 0; channels > 0 && i + 1 < pcm.size(); i += 2) {
            auto sample = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
            std::size_t channel = (i / 2) % channels;
            if (peaks_.size() <= channel) peaks_.resize(channel + 1);
            peaks_[channel] = std::max(peaks_[channel], std::abs(static_cast<int>(sample)));
          }
        });
  }
  int peak(std::size_t channel) {
    std::lock_guard guard(mutex_);
    return channel < peaks_.size() ? peaks_[channel] : 0;
  }
  std::uint64_t bytes() {
    std::lock_guard guard(mutex_);
    return bytes_;
  }

  std::mutex mutex_;
  std::uint64_t pieces_ = 0, bytes_ = 0, misaligned_ = 0;
  std::size_t largest_piece_ = 0;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::vector<int> peaks_;
};

// Starts a private server (with the given null-sink arguments) and points this process at it.
class SoundServerTest : public ::testing::Test {
 protected:
  void start_server(const std::string& sink_args = "rate=48000 channels=2") {
    server_ = std::make_unique<PulseServer>(sink_args);
    if (!server_->ok()) {
      if (!testing::have_program("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
      FAIL() << "the test sound server did not start: " << server_->error();
    }
    server_->set_client_env();
  }
  void SetUp() override { start_server(); }

  std::unique_ptr<PulseServer> server_;
};

TEST_F(SoundServerTest, PlayedToneComesBackThroughTheOutputsMonitor) {
  LinuxAudio audio;
  AudioRecorder recorder;
  ASSERT_TRUE(audio.start_sound_capture(recorder.callback()).has_value());
  play_tone(audio, 48000, 2, 400);
  EXPECT_TRUE(audio_eventually([&] { return recorder.peak(0) > 4000 && recorder.peak(1) > 4000; }))
      << "peaks " << recorder.peak(0) << " " << recorder.peak(1);
  audio.stop_playback();
  audio.stop_sound_capture();
  std::lock_guard guard(recorder.mutex_);
  EXPECT_EQ(recorder.rate_, 48000u);
  EXPECT_EQ(recorder.channels_, 2u);
  EXPECT_EQ(recorder.misaligned_, 0u);
}

TEST_F(SoundServerTest, ChunksWithAPartialFrameKeepTheChannelsInStep) {
  LinuxAudio audio;
  AudioRecorder recorder;
  ASSERT_TRUE(audio.start_sound_capture(recorder.callback()).has_value());
  // A tone on the left only, every chunk one byte longer than its whole frames: if the
  // stray bytes were played, the right channel would pick up the tone.
  play_tone(audio, 48000, 2, 600, /*left_only=*/true, /*extra=*/1);
  EXPECT_TRUE(audio_eventually([&] { return recorder.peak(0) > 4000; }));
  audio.stop_sound_capture();
  EXPECT_LT(recorder.peak(1), 50);
}

TEST_F(SoundServerTest, UnusualFormatsAreDroppedAndPlaybackGoesOn) {
  LinuxAudio audio;
  AudioRecorder recorder;
  ASSERT_TRUE(audio.start_sound_capture(recorder.callback()).has_value());
  auto chunk = tone(48000, 2, 960, 0);
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t bytes;
  };
  for (Case c :
       {Case{0, 2, 3840}, Case{48000, 0, 3840}, Case{48000, 2, 0}, Case{4'000'000'000u, 2, 3840},
        Case{48000, 65535, 3840}, Case{48000, 33, 3840}, Case{1, 1, 3840}, Case{48000, 2, 1}}) {
    audio.play_pcm(c.rate, c.channels, std::vector<std::uint8_t>(c.bytes, 0x7F));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(recorder.peak(0), 50) << "a dropped chunk was heard";
  play_tone(audio, 48000, 2, 300);
  EXPECT_TRUE(audio_eventually([&] { return recorder.peak(0) > 4000; }));
  audio.stop_sound_capture();  // before the recorder it delivers to goes
}

TEST_F(SoundServerTest, StartAndStopCanBeRepeatedAndARestartReplacesTheCallback) {
  LinuxAudio audio;
  audio.stop_sound_capture();
  audio.stop_playback();
  AudioRecorder first, second;
  ASSERT_TRUE(audio.start_sound_capture(first.callback()).has_value());
  ASSERT_TRUE(audio.start_sound_capture(second.callback()).has_value());
  std::uint64_t first_bytes = first.bytes();
  play_tone(audio, 48000, 2, 200);
  EXPECT_TRUE(audio_eventually([&] { return second.peak(0) > 4000; }));
  EXPECT_EQ(first.bytes(), first_bytes) << "the replaced capture still delivers";
  audio.stop_sound_capture();
  audio.stop_sound_capture();
  audio.stop_playback();
  audio.stop_playback();
}

TEST_F(SoundServerTest, AFrozenServerNeverHoldsUpStopOrStart) {
  LinuxAudio audio;
  SoundMeter meter;
  ASSERT_TRUE(audio.start_sound_capture(meter.callback()).has_value());
  audio.play_pcm(48000, 2, tone(48000, 2, 960, 0));
  server_->freeze();
  audio.stop_sound_capture();  // a hang here ends the test by its time-out
  audio.stop_playback();
  auto started = audio.start_sound_capture(meter.callback());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "Could not reach the sound server (PulseAudio or PipeWire): no answer in time.");
  audio.play_pcm(48000, 2, tone(48000, 2, 960, 0));  // dropped after a bounded wait
  server_->thaw();
}

// The capture reports the output's own rate, at most two channels, in whole frames of at
// most 8192 bytes, for sound any program plays.
struct OutputFormat {
  const char* sink_args;
  std::uint32_t rate;
  std::uint16_t channels;
};

class CaptureFormatTest : public SoundServerTest,
                          public ::testing::WithParamInterface<OutputFormat> {
 protected:
  void SetUp() override { start_server(GetParam().sink_args); }
};

TEST_P(CaptureFormatTest, AnotherProgramsToneIsCapturedAtTheOutputsFormat) {
  if (!testing::have_program("sox") || !testing::have_program("paplay")) {
    GTEST_SKIP() << "sox or paplay is not installed";
  }
  std::string wav = (server_->folder() / "tone.wav").string();
  // At the output's own rate: a 48 kHz stream may switch an idle 44.1 kHz output to 48 kHz
  // (the server's alternate rate) before or after the capture reads the format.
  std::string make = "sox -n -r " + std::to_string(GetParam().rate) + " -c 2 -b 16 '" + wav +
                     "' synth 3 sine 440 vol 0.5";
  ASSERT_EQ(std::system(make.c_str()), 0);

  LinuxAudio audio;
  AudioRecorder recorder;
  ASSERT_TRUE(audio.start_sound_capture(recorder.callback()).has_value());
  pid_t player = ::fork();
  if (player == 0) {
    ::execlp("paplay", "paplay", wav.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(player, 0);
  bool heard = audio_eventually([&] { return recorder.peak(0) > 8000; });
  ::kill(player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  audio.stop_sound_capture();

  EXPECT_TRUE(heard) << "peak " << recorder.peak(0);
  std::lock_guard guard(recorder.mutex_);
  EXPECT_EQ(recorder.rate_, GetParam().rate);
  EXPECT_EQ(recorder.channels_, GetParam().channels);
  EXPECT_EQ(recorder.misaligned_, 0u);
  EXPECT_LE(recorder.largest_piece_, 8192u);
  EXPECT_GT(recorder.bytes_, 0u);
}

INSTANTIATE_TEST_SUITE_P(Outputs, CaptureFormatTest,
                         ::testing::Values(OutputFormat{"rate=48000 channels=2", 48000, 2},
                                           OutputFormat{"rate=44100 channels=6", 44100, 2},
                                           OutputFormat{"rate=22050 channels=1", 22050, 1}),
                         [](const ::testing::TestParamInfo<OutputFormat>& info) {
                           return "Rate" + std::to_string(info.param.rate) + "Channels" +
                                  std::to_string(info.param.channels);
                         });

TEST(SoundWithoutServer, CaptureFailsWithASentenceAndPlaybackDrops) {
  veldrune::testing::TempDir dir;
  veldrune::testing::ScopedEnv server("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str());
  veldrune::testing::ScopedEnv home("HOME", dir.path().c_str());
  LinuxAudio audio;
  auto probe = audio_capture_probe(audio, 10ms);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(),
            "Could not reach the sound server (PulseAudio or PipeWire): Connection refused.");
  for (int i = 0; i < 3; ++i) audio.play_pcm(48000, 2, tone(48000, 2, 960, 0));
  audio.stop_playback();
  audio.stop_sound_capture();
}

// The test server's null output works ahead in blocks of up to two seconds while idle, so
// the probe runs as long as the self-test's does.
TEST_F(SoundServerTest, ProbeReportsBytesFormatAndPeak) {
  LinuxAudio player, capturer;
  std::thread tone_thread([&] { play_tone(player, 48000, 2, 3000); });
  auto probe = audio_capture_probe(capturer, 3000ms);
  tone_thread.join();
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_GT(probe->bytes, 0u);
  EXPECT_EQ(probe->bytes % 4, 0u);
  EXPECT_EQ(probe->sample_rate, 48000u);
  EXPECT_EQ(probe->channels, 2u);
  EXPECT_GT(probe->peak, 4000u);
}

}  // namespace
}  // namespace veldrune
