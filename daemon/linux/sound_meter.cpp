#include "daemon/linux/sound_meter.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace veldrune {

struct SoundMeter::State {
  std::mutex mutex;  // guards stats
  SoundCaptureStats stats;
};

std::uint32_t pcm_peak(std::span<const std::uint8_t> pcm) {
  std::uint32_t peak = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    auto sample = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
    peak = std::max(peak, static_cast<std::uint32_t>(std::abs(static_cast<int>(sample))));
  }
  return peak;
}

SoundMeter::SoundMeter() : state_(std::make_shared<State>()) {}

SoundCallback SoundMeter::callback() const {
  return std::make_shared<
      std::function<void(std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>&)>>(
      [state = state_](std::uint32_t rate, std::uint16_t channels,
                       const std::vector<std::uint8_t>& pcm) {
        std::uint32_t peak = pcm_peak(pcm);
        std::lock_guard guard(state->mutex);
        state->stats.bytes += pcm.size();
        state->stats.sample_rate = rate;
        state->stats.channels = channels;
        state->stats.peak = std::max(state->stats.peak, peak);
      });
}

SoundCaptureStats SoundMeter::stats() const {
  std::lock_guard guard(state_->mutex);
  return state_->stats;
}

std::expected<SoundCaptureStats, std::string> audio_capture_probe(
    AudioDevice& audio, std::chrono::milliseconds duration) {
  SoundMeter meter;
  if (auto started = audio.start_sound_capture(meter.callback()); !started) {
    return std::unexpected(started.error());
  }
  std::this_thread::sleep_for(duration);
  audio.stop_sound_capture();
  return meter.stats();
}

}  // namespace veldrune
