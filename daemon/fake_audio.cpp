#include "daemon/fake_audio.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "core/threads.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr auto kBufferTime = 10ms;
constexpr std::uint32_t kBuffersPerSecond = 100;

std::optional<CaptureStep> parse_step(std::string_view line) {
  std::vector<std::string_view> words;
  for (auto word : split_at(trim_view(line), ' ')) {
    if (!word.empty()) words.push_back(word);
  }
  if (words.empty()) return std::nullopt;
  auto number = [&](std::size_t i) -> std::optional<std::uint32_t> {
    return i < words.size() ? parse_decimal<std::uint32_t>(words[i]) : std::nullopt;
  };
  CaptureStep step;
  if (words[0] == "format") {
    auto rate = number(1), channels = number(2);
    if (!rate || !channels || *rate < 1 || *rate > 192000 || *channels < 1 || *channels > 8) {
      return std::nullopt;
    }
    step.kind = CaptureStep::kFormat;
    step.rate = *rate;
    step.channels = static_cast<std::uint16_t>(*channels);
  } else if (words[0] == "tone") {
    auto hz = number(1), ms = number(2);
    if (!hz || !ms) return std::nullopt;
    step.kind = CaptureStep::kTone;
    step.hz = *hz;
    step.ms = *ms;
    if (words.size() > 3) {
      auto amplitude = number(3);
      if (!amplitude || *amplitude > 32767) return std::nullopt;
      step.amplitude = static_cast<std::int16_t>(*amplitude);
    }
  } else if (words[0] == "silence") {
    auto ms = number(1);
    if (!ms) return std::nullopt;
    step.ms = *ms;
  } else if (words[0] == "loop") {
    step.kind = CaptureStep::kLoop;
  } else {
    return std::nullopt;
  }
  return step;
}

void put_sample(std::vector<std::uint8_t>& out, std::int16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// Walks a script buffer by buffer. A step shorter than a buffer still lasts one buffer.
class ScriptPlayer {
 public:
  explicit ScriptPlayer(std::vector<CaptureStep> script) : script_(std::move(script)) {}

  std::uint32_t rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }

  // The next 10 ms of sound.
  void next(std::vector<std::uint8_t>& out) {
    const CaptureStep* step = current();
    const std::uint32_t frames = rate_ / kBuffersPerSecond;
    out.clear();
    out.reserve(std::size_t{frames} * channels_ * 2);
    for (std::uint32_t f = 0; f < frames; ++f, ++frame_) {
      std::int16_t value = 0;
      if (step && step->kind == CaptureStep::kTone) {
        const double t = static_cast<double>(frame_) / rate_;
        value = static_cast<std::int16_t>(step->amplitude *
                                          std::sin(2 * std::numbers::pi * step->hz * t));
      }
      for (std::uint16_t c = 0; c < channels_; ++c) put_sample(out, value);
    }
    if (step) step_ms_ += 10;
  }

 private:
  // The tone or silence step in force, applying formats and loops on the way; none at the end.
  const CaptureStep* current() {
    int loops = 0;
    while (index_ < script_.size()) {
      const CaptureStep& step = script_[index_];
      if (step.kind == CaptureStep::kFormat) {
        rate_ = step.rate;
        channels_ = step.channels;
      } else if (step.kind == CaptureStep::kLoop) {
        if (++loops > 1) return nullptr;  // a loop of nothing but formats
        index_ = 0;
        continue;
      } else if (step_ms_ < std::max<std::uint32_t>(step.ms, 1)) {
        return &step;
      }
      ++index_;
      step_ms_ = 0;
    }
    return nullptr;
  }

  std::vector<CaptureStep> script_;
  std::size_t index_ = 0;
  std::uint32_t step_ms_ = 0;  // of the current step, already delivered
  std::uint64_t frame_ = 0;
  std::uint32_t rate_ = 48000;
  std::uint16_t channels_ = 2;
};

}  // namespace

std::vector<CaptureStep> parse_capture_script(std::string_view text) {
  std::vector<CaptureStep> steps;
  for (auto line : split_at(text, '\n')) {
    if (auto step = parse_step(line)) steps.push_back(*step);
  }
  return steps;
}

FakeAudio::FakeAudio(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  played_pcm_ = std::fopen((folder_ / "played.pcm").c_str(), "ab");
  played_txt_ = std::fopen((folder_ / "played.txt").c_str(), "a");
}

FakeAudio::~FakeAudio() {
  stop_sound_capture();
  std::lock_guard lock(playback_mutex_);
  if (played_pcm_) std::fclose(played_pcm_);
  if (played_txt_) std::fclose(played_txt_);
}

Result FakeAudio::start_sound_capture(SoundCallback callback) {
  if (!callback || !*callback) return std::unexpected("No sound callback was given.");
  std::lock_guard control(control_);
  if (capture_thread_.joinable()) {
    {
      std::lock_guard lock(capture_mutex_);
      capture_stop_ = true;
    }
    capture_wake_.notify_all();
    capture_thread_.join();
  }
  auto text = read_file(folder_ / "capture.txt");
  std::vector<CaptureStep> script = text ? parse_capture_script(*text) : std::vector<CaptureStep>{};
  {
    std::lock_guard lock(capture_mutex_);
    capture_stop_ = false;
  }
  capture_thread_ =
      std::thread(&FakeAudio::run_capture, this, std::move(script), std::move(callback));
  write_log("[FakePlatform] sound capture started");
  return {};
}

void FakeAudio::stop_sound_capture() {
  std::lock_guard control(control_);
  if (!capture_thread_.joinable()) return;
  {
    std::lock_guard lock(capture_mutex_);
    capture_stop_ = true;
  }
  capture_wake_.notify_all();
  capture_thread_.join();
  write_log("[FakePlatform] sound capture stopped");
}

void FakeAudio::run_capture(std::vector<CaptureStep> script, SoundCallback callback) {
  set_thread_name("Fake sound capture");
  ScriptPlayer player(std::move(script));
  std::vector<std::uint8_t> buffer;
  auto next = std::chrono::steady_clock::now();
  while (true) {
    next += kBufferTime;
    {
      std::unique_lock lock(capture_mutex_);
      // The device's own clock: one buffer every 10 ms, however long the callback took.
      if (capture_wake_.wait_until(lock, next, [&] { return capture_stop_; })) return;
    }
    player.next(buffer);
    (*callback)(player.rate(), player.channels(), buffer);
  }
}

void FakeAudio::play_pcm(std::uint32_t sample_rate, std::uint16_t channels,
                         const std::vector<std::uint8_t>& samples) {
  if (sample_rate == 0 || channels == 0 || samples.empty()) return;
  std::lock_guard lock(playback_mutex_);
  if (!played_pcm_ || !played_txt_) return;
  std::fwrite(samples.data(), 1, samples.size(), played_pcm_);
  std::fflush(played_pcm_);
  std::fprintf(played_txt_, "play %u %u %zu\n", sample_rate, channels, samples.size());
  std::fflush(played_txt_);
}

void FakeAudio::stop_playback() {
  std::lock_guard lock(playback_mutex_);
  if (!played_txt_) return;
  std::fputs("stop\n", played_txt_);
  std::fflush(played_txt_);
}

std::shared_ptr<AudioDevice> make_fake_audio() {
  auto folder = env_var(kTestSoundDirVar);
  if (!folder || folder->empty()) return nullptr;
  return std::make_shared<FakeAudio>(*folder);
}

}  // namespace veldrune
