#include "daemon/sharing/sound.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/peers/peer_services.hpp"
#include "core/sender_limit.hpp"
#include "core/threads.hpp"
#include "daemon/crash.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr auto kSoundReceiveTimeout = 1s;
constexpr auto kSilentSourceAge = 60s;
// Another sender is played only once the one played has sent nothing for this long (silence
// is not sent), unless it is the one in use.
constexpr auto kSourceQuiet = 250ms;
constexpr auto kIgnoredLogAge = 60s;
constexpr std::size_t kIgnoredLogLimit = 256;
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// More than 150 ms waiting is flushed; an empty queue starts with 40 ms of silence.
constexpr std::uint64_t kFlushMillis = 150;
constexpr double kPrimeSeconds = 0.04;

void say(const SoundLog& log, const std::string& line) {
  if (log) log(line);
}

}  // namespace

// ---- sending ----

struct SoundSender::State {
  std::mutex mutex;
  // guarded by mutex:
  bool active = false;
  std::optional<SocketAddress> target;
  std::shared_ptr<UniqueFd> socket;
  SoundPacker packer;
  std::vector<std::vector<std::uint8_t>> packets;
  Totals totals;
};

SoundSender::SoundSender(std::shared_ptr<AudioDevice> device, SoundLog log)
    : device_(std::move(device)), log_(std::move(log)), state_(std::make_shared<State>()) {}

SoundSender::~SoundSender() { stop_sound_sending(); }

std::optional<SocketAddress> SoundSender::target() const {
  std::lock_guard lock(state_->mutex);
  return state_->target;
}

SoundSender::Totals SoundSender::totals() const {
  std::lock_guard lock(state_->mutex);
  return state_->totals;
}

void SoundSender::stop_sound_sending() {
  std::lock_guard control(control_);
  stop_locked();
}

void SoundSender::stop_locked() {
  bool was_active;
  Totals totals;
  {
    std::lock_guard lock(state_->mutex);
    was_active = state_->active;
    state_->active = false;
    state_->target.reset();
    state_->socket.reset();
    totals = state_->totals;
  }
  if (!was_active) return;
  // Outside the state lock: the capture thread may be waiting for it, and stopping waits
  // for the capture thread.
  if (device_) device_->stop_sound_capture();
  say(log_, fmt::format("[Audio] Stopped sending sound ({} packets, {:.2f} MB since start).",
                        totals.packets, static_cast<double>(totals.bytes) / 1'000'000));
}

void SoundSender::set_sound_target(const std::optional<SocketAddress>& target) {
  std::lock_guard control(control_);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->target == target && state_->active == target.has_value()) return;
  }
  stop_locked();
  if (!target) return;
  if (!device_) {
    say(log_, "[Audio] Cannot capture this computer's sound: not supported here");
    return;
  }
  UniqueFd socket(::socket(target->ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage local{};
  socklen_t local_length = to_sockaddr(
      SocketAddress{target->ip.v6 ? IpAddress{.v6 = true} : IpAddress::v4(0, 0, 0, 0), 0}, local);
  if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), local_length) != 0) {
    say(log_, fmt::format("[Audio] Cannot capture this computer's sound: {}", errno_text(errno)));
    return;
  }
  auto shared_socket = std::make_shared<UniqueFd>(std::move(socket));
  {
    std::lock_guard lock(state_->mutex);
    state_->socket = shared_socket;
    state_->target = target;
    state_->active = true;
  }
  auto announced = std::make_shared<bool>(false);  // touched only under the state lock
  auto callback = std::make_shared<
      std::function<void(std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>&)>>(
      [state = state_, announced, log = log_, shared_socket](
          std::uint32_t rate, std::uint16_t channels, const std::vector<std::uint8_t>& pcm) {
        std::lock_guard lock(state->mutex);
        if (!state->active || !state->target || state->socket != shared_socket) return;
        if (!*announced) {
          *announced = true;
          say(log,
              fmt::format("[Audio] Sending this computer's sound to {} ({} Hz, {} ch, from PCM "
                          "16-bit {} ch)",
                          state->target->to_string(), rate, std::min<std::uint16_t>(channels, 2),
                          channels));
        }
        state->packets.clear();
        state->packer.pack(rate, channels, pcm, state->packets);
        sockaddr_storage to{};
        socklen_t to_length = to_sockaddr(*state->target, to);
        for (const auto& packet : state->packets) {
          // Never blocks the sound thread: a full socket buffer loses the packet instead.
          ssize_t sent =
              ::sendto(shared_socket->get(), packet.data(), packet.size(),
                       MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), to_length);
          if (sent == static_cast<ssize_t>(packet.size())) {
            state->totals.packets += 1;
            state->totals.bytes += packet.size();
          }
        }
      });
  auto started = device_->start_sound_capture(std::move(callback));
  if (!started) {
    say(log_, fmt::format("[Audio] Cannot capture this computer's sound: {}", started.error()));
    stop_locked();
  }
}

// ---- playing ----

PlaybackClock::PlaybackClock(std::shared_ptr<AudioDevice> device) : device_(std::move(device)) {
  pacer_.set_format(kSoundRate, kSoundChannels);
  pacer_.stop();
}

void PlaybackClock::start(std::uint32_t rate, std::uint16_t channels) {
  device_->stop_playback();
  pacer_.set_format(rate, channels);
}

void PlaybackClock::flush() {
  device_->stop_playback();
  pacer_.reset();
}

void PlaybackClock::enqueue(const std::vector<std::uint8_t>& bytes, SoundTime now) {
  SoundFormat format = pacer_.advance(bytes.size(), now);
  device_->play_pcm(format.rate, format.channels, bytes);
}

void PlaybackClock::stop() {
  device_->stop_playback();
  pacer_.stop();
}

SoundPlayback::SoundPlayback(std::shared_ptr<AudioDevice> device, SoundLog log, bool correct_drift)
    : log_(std::move(log)), correct_drift_(correct_drift), clock_(std::move(device)) {}

SoundPlayback::Stats SoundPlayback::stats() const {
  std::lock_guard lock(mutex_);
  Stats out = stats_;
  out.playing = clock_.is_playing();
  out.source = source_;
  return out;
}

void SoundPlayback::start_clock(std::uint32_t rate, std::uint16_t channels) {
  clock_.start(rate, channels);
  rate_ = rate;
  channels_ = static_cast<std::uint8_t>(channels);
  format_known_ = true;
}

void SoundPlayback::forget_source() {
  clock_.stop();
  source_.reset();
  format_known_ = false;
}

void SoundPlayback::prime(const IpAddress& source, SoundTime now) {
  std::lock_guard lock(mutex_);
  if (!clock_.is_playing()) start_clock(kSoundRate, kSoundChannels);
  source_ = source.canonical();
  preferred_ = source_;
  resync_ = true;
  last_packet_ = now;
}

bool SoundPlayback::takes_over(const IpAddress& sender, SoundTime now) const {
  if (!source_ || *source_ == sender || preferred_ == sender) return true;
  return !last_packet_ || now - *last_packet_ >= kSourceQuiet;
}

void SoundPlayback::idle(SoundTime now) {
  std::lock_guard lock(mutex_);
  if (!clock_.is_playing()) return;
  if (last_packet_ && now - *last_packet_ <= kSilentSourceAge) return;
  say(log_, fmt::format("[Audio] Sound from {} stopped ({} packets played, {} lost since start).",
                        source_ ? source_->to_string() : "", stats_.played, stats_.lost));
  forget_source();
}

void SoundPlayback::end() {
  std::lock_guard lock(mutex_);
  forget_source();
}

void SoundPlayback::play(const IpAddress& from, const SoundPacket& packet, SoundTime now) {
  std::lock_guard lock(mutex_);
  const IpAddress sender = from.canonical();
  if (!takes_over(sender, now)) {
    stats_.held_back += 1;
    return;
  }
  if (!(clock_.is_playing() && format_known_ && rate_ == packet.rate &&
        channels_ == packet.channels)) {
    start_clock(packet.rate, packet.channels);
    last_seq_ = packet.seq - 1;
    drift_.reset();
  }
  if (!(source_ == sender && !resync_)) {
    clock_.flush();
    source_ = sender;
    last_seq_ = packet.seq - 1;
    resync_ = false;
    drift_.reset();
  }
  SequenceVerdict verdict = judge_sequence(last_seq_, packet.seq);
  stats_.lost += verdict.lost;
  if (!verdict.play) return;
  last_seq_ = packet.seq;
  last_packet_ = now;
  queue_payload(packet.payload, packet.channels, now);
}

void SoundPlayback::queue_payload(std::span<const std::uint8_t> payload, std::uint8_t channels,
                                  SoundTime now) {
  const std::uint64_t byte_rate = clock_.byte_rate();
  if (clock_.queued_bytes(now) > byte_rate * kFlushMillis / 1000) {
    clock_.flush();
    stats_.flushes += 1;
  }
  if (clock_.queued_bytes(now) == 0) {
    const std::size_t frame = std::size_t{channels} * 2;
    const auto prime_frames = static_cast<std::size_t>(rate_ * kPrimeSeconds);
    scratch_.assign(prime_frames * frame, 0);
    clock_.enqueue(scratch_, now);
    stats_.primes += 1;
    drift_.reset();
  }
  scratch_.assign(payload.begin(), payload.end());
  if (correct_drift_) {
    const double queued =
        static_cast<double>(clock_.queued_bytes(now)) / static_cast<double>(byte_rate);
    const std::size_t frame = std::size_t{channels} * 2;
    switch (drift_.observe(queued)) {
      case DriftCorrector::Step::kDropFrame:
        if (scratch_.size() > frame) {
          scratch_.erase(scratch_.end() - static_cast<std::ptrdiff_t>(frame), scratch_.end());
          stats_.frames_dropped += 1;
        }
        break;
      case DriftCorrector::Step::kRepeatFrame:
        scratch_.insert(scratch_.end(), payload.end() - static_cast<std::ptrdiff_t>(frame),
                        payload.end());
        stats_.frames_repeated += 1;
        break;
      case DriftCorrector::Step::kKeep:
        break;
    }
  }
  clock_.enqueue(scratch_, now);
  stats_.played += 1;
}

// ---- accepting and receiving ----

void SoundAcceptList::replace(std::vector<IpAddress> senders) {
  for (IpAddress& ip : senders) ip = ip.canonical();
  std::lock_guard lock(mutex_);
  senders_ = std::move(senders);
}

bool SoundAcceptList::sender_is_accepted(const IpAddress& ip) const {
  const IpAddress wanted = ip.canonical();
  std::lock_guard lock(mutex_);
  return std::find(senders_.begin(), senders_.end(), wanted) != senders_.end();
}

SoundReceiver::SoundReceiver(std::shared_ptr<SoundAcceptList> accept,
                             std::shared_ptr<SoundPlayback> playback, SoundLog log)
    : accept_(std::move(accept)), playback_(std::move(playback)), log_(std::move(log)) {}

SoundReceiver::~SoundReceiver() {
  stop();
  std::lock_guard lock(thread_lock_);
  end_thread();
}

std::uint16_t SoundReceiver::port() const {
  std::lock_guard lock(port_lock_);
  return port_;
}

void SoundReceiver::stop() {
  running_.store(false);
  std::lock_guard lock(thread_lock_);
  if (thread_done_) thread_done_->store(true);
  // Wakes the thread from its receive at once (it would otherwise notice within a second).
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
}

void SoundReceiver::end_thread() {
  if (thread_done_) thread_done_->store(true);
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
  join_or_detach(thread_);
  socket_.reset();
}

void SoundReceiver::start(std::uint16_t first_port) {
  std::vector<std::uint16_t> tried;
  std::string last_error;
  for (std::uint16_t port : candidate_ports(first_port)) {
    if (running_.exchange(true)) return;  // another start won
    tried.push_back(port);
    auto bound = listen(port);
    if (!bound) {
      running_.store(false);
      last_error = bound.error();
      continue;
    }
    say(log_, fmt::format("[Audio] Playing sound from the computer on screen through this "
                          "computer's speakers (UDP {}).",
                          *bound));
    return;
  }
  say(log_, fmt::format("[Audio] {}", fmt::format("ports {} are all in use or refused ({})",
                                                  fmt::join(tried, ", "), last_error)));
}

std::expected<std::uint16_t, std::string> SoundReceiver::listen(std::uint16_t port) {
  std::lock_guard lock(thread_lock_);
  end_thread();  // a previous run holds the port until it has ended
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno_text(errno));
  }
  socklen_t length = sizeof address;
  if (!set_read_timeout(socket.get(), kSoundReceiveTimeout) ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(errno_text(errno));
  }
  const std::uint16_t bound = ntohs(address.sin_port);
  {
    std::lock_guard port_guard(port_lock_);
    port_ = bound;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    thread_ = std::thread(&SoundReceiver::receive_loop, this, socket.get(), done);
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  socket_ = std::move(socket);
  thread_done_ = std::move(done);
  return bound;
}

void SoundReceiver::receive_loop(int socket, std::shared_ptr<std::atomic<bool>> done) {
  set_thread_name("Veldrune audio receiver");
  install_thread_signal_stack();
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  std::vector<IpAddress> announced;
  // One line a minute per address, and a few a minute in all: forged sources are ever new.
  SenderLimit ignored_senders(kIgnoredLogAge, kIgnoredLogLimit);
  LogLimiter ignored_lines(kPeerLinesPerMinute);
  auto ignore = [&](const IpAddress& ip, const std::string& reason, SoundTime now) {
    if (ignored_senders.admit(ip.to_string(), now)) {
      auto line = ignored_lines.admit(
          fmt::format("[Audio] Ignoring sound from {}: {}.", ip.to_string(), reason));
      if (line) say(log_, *line);
    }
    playback_->idle(now);
  };
  while (running_.load() && !done->load()) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    ssize_t length = ::recvfrom(socket, buffer.data(), buffer.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &from_length);
    const SoundTime now = std::chrono::steady_clock::now();
    if (!running_.load() || done->load()) break;
    if (length < 0) {
      playback_->idle(now);
      continue;
    }
    auto source = from_sockaddr(from);
    if (!source) continue;
    const IpAddress ip = source->ip.canonical();
    if (!accept_->sender_is_accepted(ip)) {
      ignore(ip, "it isn't the computer on screen", now);
      continue;
    }
    const auto datagram = std::span(buffer.data(), static_cast<std::size_t>(length));
    std::optional<SoundPacket> packet = read_sound_packet(datagram);
    if (!packet) {
      ignore(ip, fmt::format("a {}-byte packet that isn't Veldrune sound", length), now);
      continue;
    }
    if (std::find(announced.begin(), announced.end(), ip) == announced.end()) {
      announced.push_back(ip);
      say(log_, fmt::format("[Audio] Receiving sound from {} ({} Hz, {} ch).", ip.to_string(),
                            packet->rate, packet->channels));
    }
    playback_->play(ip, *packet, now);
  }
  playback_->end();
}

}  // namespace veldrune
