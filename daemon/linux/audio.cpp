#include "daemon/linux/audio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "daemon/linux/pcm_queue.hpp"
#include "daemon/linux/pulse_session.hpp"

namespace veldrune {

namespace {

using namespace std::chrono_literals;

constexpr auto kCaptureTimeout = 2s;
constexpr auto kPlaybackConnectTimeout = 1s;
constexpr auto kPlaybackRetryDelay = 2s;
constexpr std::size_t kCaptureChunkBytes = 8192;
constexpr pa_usec_t kCaptureFragment = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPlaybackTarget = 60 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPlaybackStart = 20 * PA_USEC_PER_MSEC;

void wake_session(pa_stream*, void* session) { static_cast<PulseSession*>(session)->wake(); }

// The default output's monitor and format, as the server reports them.
struct OutputInfo {
  std::string default_sink;
  std::string monitor;
  pa_sample_spec format{};
};

void on_server_info(pa_context*, const pa_server_info* info, void* out) {
  if (info != nullptr && info->default_sink_name != nullptr) {
    static_cast<OutputInfo*>(out)->default_sink = info->default_sink_name;
  }
}

void on_sink_info(pa_context*, const pa_sink_info* info, int, void* out) {
  if (info == nullptr) return;
  auto* output = static_cast<OutputInfo*>(out);
  if (info->monitor_source_name != nullptr) output->monitor = info->monitor_source_name;
  output->format = info->sample_spec;
}

// With the session locked: the default output, or none when the server names no usable one.
std::optional<OutputInfo> default_output(PulseSession& session) {
  OutputInfo output;
  if (!session.finish(pa_context_get_server_info(session.context(), on_server_info, &output),
                      kCaptureTimeout) ||
      output.default_sink.empty()) {
    return std::nullopt;
  }
  if (!session.finish(pa_context_get_sink_info_by_name(
                          session.context(), output.default_sink.c_str(), on_sink_info, &output),
                      kCaptureTimeout) ||
      output.monitor.empty()) {
    return std::nullopt;
  }
  return output;
}

// 16-bit at the output's rate (48000 Hz when it reports none), one or two channels.
pa_sample_spec capture_format(const pa_sample_spec& output) {
  pa_sample_spec format{};
  format.format = PA_SAMPLE_S16LE;
  format.rate = output.rate > 0 ? output.rate : 48000;
  format.channels = output.channels == 0 ? 1 : std::min<std::uint8_t>(output.channels, 2);
  return format;
}

// Stops the event thread, then lets go of the stream and (by the caller's destructor
// order) the connection; nothing of the server is waited for.
void release_stream(PulseSession* session, pa_stream*& stream) {
  if (session != nullptr) session->stop_events();
  if (stream == nullptr) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

}  // namespace

struct LinuxAudio::Capture {
  std::unique_ptr<PulseSession> session;
  pa_stream* stream = nullptr;
  SoundCallback callback;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::uint8_t> buffer;  // reused for every delivery

  ~Capture() { release_stream(session.get(), stream); }

  // On the sound thread: hands everything recorded so far to the callback.
  static void on_read(pa_stream* stream, std::size_t, void* self) {
    auto* capture = static_cast<Capture*>(self);
    const void* data = nullptr;
    std::size_t length = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
      if (data != nullptr) capture->deliver(static_cast<const std::uint8_t*>(data), length);
      pa_stream_drop(stream);  // a hole (no data) is skipped
    }
  }

  void deliver(const std::uint8_t* data, std::size_t length) {
    std::size_t frame = std::size_t{2} * channels;
    std::size_t piece_limit = kCaptureChunkBytes - kCaptureChunkBytes % frame;
    length -= length % frame;
    for (std::size_t at = 0; at < length; at += piece_limit) {
      std::size_t piece = std::min(piece_limit, length - at);
      buffer.assign(data + at, data + at + piece);
      (*callback)(sample_rate, channels, buffer);
    }
  }
};

struct LinuxAudio::Playback {
  std::unique_ptr<PulseSession> session;
  pa_stream* stream = nullptr;
  std::uint32_t sample_rate;
  std::uint16_t channels;
  PcmQueue queue;  // guarded by the session's lock
  std::vector<std::uint8_t> scratch;

  Playback(std::uint32_t rate, std::uint16_t count)
      : sample_rate(rate), channels(count), queue(rate, count) {}
  ~Playback() { release_stream(session.get(), stream); }

  // With the session locked: whether chunks can still reach the server.
  bool usable() const {
    return session->healthy() && PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
  }

  // With the session locked: passes waiting sound on as far as the server has room.
  void feed() {
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return;
    std::size_t room = pa_stream_writable_size(stream);
    if (room == static_cast<std::size_t>(-1) || room == 0) return;
    std::size_t count = queue.pop(room, scratch);
    if (count > 0) pa_stream_write(stream, scratch.data(), count, nullptr, 0, PA_SEEK_RELATIVE);
  }

  static void on_write(pa_stream*, std::size_t, void* self) {
    static_cast<Playback*>(self)->feed();
  }
};

LinuxAudio::LinuxAudio() = default;

LinuxAudio::~LinuxAudio() {
  stop_sound_capture();
  stop_playback();
}

Result LinuxAudio::start_sound_capture(SoundCallback callback) {
  std::lock_guard guard(capture_mutex_);
  capture_.reset();
  if (!callback || !*callback) return std::unexpected("No sound callback was given.");

  auto session = PulseSession::connect("Veldrune", "sound-capture", kCaptureTimeout);
  if (!session) {
    return std::unexpected(fmt::format(
        "Could not reach the sound server (PulseAudio or PipeWire): {}.", session.error()));
  }
  auto capture = std::make_unique<Capture>();
  capture->session = std::move(*session);
  capture->callback = std::move(callback);
  capture->buffer.reserve(kCaptureChunkBytes);
  PulseSession& pulse = *capture->session;
  {
    PulseSession::Lock lock(pulse);
    std::optional<OutputInfo> output = default_output(pulse);
    if (!output) return std::unexpected("The sound server has no default output to capture.");
    pa_sample_spec format = capture_format(output->format);
    capture->sample_rate = format.rate;
    capture->channels = format.channels;
    capture->stream = pa_stream_new(pulse.context(), "Veldrune sound capture", &format, nullptr);
    if (capture->stream == nullptr) {
      return std::unexpected(fmt::format("Could not set up capturing this computer's sound ({}).",
                                         pulse.error_text()));
    }
    pa_stream_set_state_callback(capture->stream, wake_session, &pulse);
    pa_stream_set_read_callback(capture->stream, Capture::on_read, capture.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragment, &format));
    pa_stream* stream = capture->stream;
    bool ready = pa_stream_connect_record(stream, output->monitor.c_str(), &attr,
                                          PA_STREAM_ADJUST_LATENCY) == 0 &&
                 pulse.wait_for([&] { return pa_stream_get_state(stream) == PA_STREAM_READY; },
                                kCaptureTimeout);
    if (!ready) {
      std::string reason = PA_STREAM_IS_GOOD(pa_stream_get_state(stream))
                               ? std::string("no answer in time")
                               : pulse.error_text();
      return std::unexpected(
          fmt::format("Could not start capturing this computer's sound ({}).", reason));
    }
  }
  capture_ = std::move(capture);
  return {};
}

void LinuxAudio::stop_sound_capture() {
  std::unique_ptr<Capture> capture;
  {
    std::lock_guard guard(capture_mutex_);
    capture = std::move(capture_);
  }
}

void LinuxAudio::play_pcm(std::uint32_t sample_rate, std::uint16_t channels,
                          const std::vector<std::uint8_t>& samples) {
  if (channels == 0 || sample_rate == 0 || samples.empty()) return;
  std::lock_guard guard(playback_mutex_);
  if (playback_) {
    bool usable;
    {
      PulseSession::Lock lock(*playback_->session);
      usable = playback_->usable();
    }
    if (!usable || playback_->sample_rate != sample_rate || playback_->channels != channels) {
      playback_.reset();
    }
  }
  if (!playback_) playback_ = open_playback(sample_rate, channels);
  if (!playback_) return;
  PulseSession::Lock lock(*playback_->session);
  if (playback_->queue.push(samples) > 0) playback_->feed();
}

std::unique_ptr<LinuxAudio::Playback> LinuxAudio::open_playback(std::uint32_t sample_rate,
                                                                std::uint16_t channels) {
  if (channels > PA_CHANNELS_MAX) return nullptr;
  pa_sample_spec format{};
  format.format = PA_SAMPLE_S16LE;
  format.rate = sample_rate;
  format.channels = static_cast<std::uint8_t>(channels);
  if (!pa_sample_spec_valid(&format)) return nullptr;
  if (std::chrono::steady_clock::now() < playback_retry_after_) return nullptr;

  auto session = PulseSession::connect("Veldrune", "sound-playback", kPlaybackConnectTimeout);
  if (!session) {
    playback_retry_after_ = std::chrono::steady_clock::now() + kPlaybackRetryDelay;
    return nullptr;
  }
  auto playback = std::make_unique<Playback>(sample_rate, channels);
  playback->session = std::move(*session);
  PulseSession& pulse = *playback->session;
  PulseSession::Lock lock(pulse);
  playback->stream = pa_stream_new(pulse.context(), "Veldrune sound", &format, nullptr);
  if (playback->stream == nullptr) return nullptr;
  pa_stream_set_state_callback(playback->stream, wake_session, &pulse);
  pa_stream_set_write_callback(playback->stream, Playback::on_write, playback.get());
  pa_buffer_attr attr{};
  attr.maxlength = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackTarget, &format));
  attr.prebuf = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackStart, &format));
  if (pa_stream_connect_playback(playback->stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
                                 nullptr, nullptr) < 0) {
    return nullptr;
  }
  return playback;
}

void LinuxAudio::stop_playback() {
  std::unique_ptr<Playback> playback;
  {
    std::lock_guard guard(playback_mutex_);
    playback = std::move(playback_);
  }
}

}  // namespace veldrune
