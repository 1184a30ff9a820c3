// Sound sharing: this computer's sound sent to another computer's speakers, and the sound of
// the computer on screen played here. The engine's sound plan says who sends to whom; these
// pieces carry it out.
//
// - SoundSender captures this computer's output and sends it in 5 ms packets by UDP to one
//   target; silence is not sent.
// - SoundReceiver reads packets on one UDP port ("Veldrune audio receiver"), keeps only those
//   from the addresses the plan accepts, and hands them to SoundPlayback.
// - SoundPlayback plays one source at a time through a PlaybackClock: the sender the plan puts
//   first (the one in use) whenever it sends, another only while the one played is quiet, so
//   two senders at once never take turns flushing each other's sound; it counts lost packets,
//   drops repeats, primes an empty queue with 40 ms of silence, flushes more than 150 ms of
//   waiting sound, and holds the queue's level against clock drift by dropping or repeating
//   single frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/drift.hpp"
#include "core/audio/sound_packets.hpp"
#include "core/engine_lists.hpp"
#include "core/net.hpp"
#include "core/unique_fd.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

inline constexpr std::uint32_t kSoundRate = 48000;
inline constexpr std::uint16_t kSoundChannels = 2;
inline constexpr std::uint16_t kSoundPort = 54325;

using SoundLog = std::function<void(const std::string&)>;
using SoundTime = std::chrono::steady_clock::time_point;

// ---- sending ----

class SoundSender {
 public:
  // Without a device every new target only logs that capture is not supported here.
  SoundSender(std::shared_ptr<AudioDevice> device, SoundLog log);
  ~SoundSender();
  SoundSender(const SoundSender&) = delete;
  SoundSender& operator=(const SoundSender&) = delete;

  // Starts, changes or stops sending; an unchanged target does nothing. A new target passes
  // through "not sending", so capture is stopped before anything else starts.
  void set_sound_target(const std::optional<SocketAddress>& target);
  void stop_sound_sending();

  std::optional<SocketAddress> target() const;
  struct Totals {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;  // whole datagrams
  };
  Totals totals() const;

 private:
  struct State;
  void stop_locked();  // with control_ held

  const std::shared_ptr<AudioDevice> device_;
  const SoundLog log_;
  std::mutex control_;  // one target change at a time; never taken by the capture callback
  const std::shared_ptr<State> state_;
};

// ---- playing ----

// The end time of the sound handed to the device, estimated from the bytes queued; the
// device itself only plays and stops.
class PlaybackClock {
 public:
  explicit PlaybackClock(std::shared_ptr<AudioDevice> device);

  void start(std::uint32_t rate, std::uint16_t channels);
  std::uint64_t queued_bytes(SoundTime now) const { return pacer_.queued_bytes(now); }
  void flush();
  void enqueue(const std::vector<std::uint8_t>& bytes, SoundTime now);
  void stop();
  bool is_playing() const { return pacer_.active(); }
  std::uint64_t byte_rate() const { return pacer_.byte_rate(); }

 private:
  std::shared_ptr<AudioDevice> device_;
  SoundPacer pacer_;
};

class SoundPlayback {
 public:
  // `correct_drift` off leaves only the flush and the prime, for measuring them.
  SoundPlayback(std::shared_ptr<AudioDevice> device, SoundLog log, bool correct_drift = true);

  // The plan names a sender first: play from it, restarting its sequence with the next packet,
  // and prefer it to any other whenever it sends.
  void prime(const IpAddress& source, SoundTime now);
  // One accepted, well-formed packet.
  void play(const IpAddress& from, const SoundPacket& packet, SoundTime now);
  // Nothing playable arrived: after 60 s without packets playback stops.
  void idle(SoundTime now);
  // The receiver ends.
  void end();

  struct Stats {
    std::uint64_t played = 0;
    std::uint64_t lost = 0;
    std::uint64_t flushes = 0;  // of more than 150 ms waiting
    std::uint64_t primes = 0;   // an empty queue filled with 40 ms of silence
    std::uint64_t frames_dropped = 0;
    std::uint64_t frames_repeated = 0;
    std::uint64_t held_back = 0;  // of another sender while the one played kept sending
    bool playing = false;
    std::optional<IpAddress> source;
  };
  Stats stats() const;

 private:
  // Under mutex_: a packet of `sender` may change the source now.
  bool takes_over(const IpAddress& sender, SoundTime now) const;
  void start_clock(std::uint32_t rate, std::uint16_t channels);
  void forget_source();
  void queue_payload(std::span<const std::uint8_t> payload, std::uint8_t channels, SoundTime now);

  const SoundLog log_;
  const bool correct_drift_;
  mutable std::mutex mutex_;
  // guarded by mutex_:
  std::optional<SoundTime> last_packet_;
  bool format_known_ = false;
  std::uint32_t rate_ = 0;
  std::uint8_t channels_ = 0;
  std::uint32_t last_seq_ = 0;
  bool resync_ = false;
  std::optional<IpAddress> source_;
  std::optional<IpAddress> preferred_;  // the plan's first sender
  PlaybackClock clock_;
  DriftCorrector drift_;
  std::vector<std::uint8_t> scratch_;
  Stats stats_;
};

// The addresses whose sound is played here, as the last sound plan gave them.
class SoundAcceptList {
 public:
  void replace(std::vector<IpAddress> senders);
  bool sender_is_accepted(const IpAddress& ip) const;

 private:
  mutable std::mutex mutex_;
  std::vector<IpAddress> senders_;  // guarded by mutex_, canonical
};

class SoundReceiver {
 public:
  SoundReceiver(std::shared_ptr<SoundAcceptList> accept, std::shared_ptr<SoundPlayback> playback,
                SoundLog log);
  ~SoundReceiver();
  SoundReceiver(const SoundReceiver&) = delete;
  SoundReceiver& operator=(const SoundReceiver&) = delete;

  // Tries `port`, then 54327 and 54328, and runs the thread on the first that binds; logs
  // either way. Does nothing while a thread runs.
  void start(std::uint16_t port);
  // Clears the running flag and wakes the thread, which stops playback and ends.
  void stop();
  bool running() const { return running_.load(); }
  std::uint16_t port() const;
  SoundPlayback& playback() { return *playback_; }

 private:
  std::expected<std::uint16_t, std::string> listen(std::uint16_t port);
  void receive_loop(int socket, std::shared_ptr<std::atomic<bool>> done);
  void end_thread();  // with thread_lock_ held

  const std::shared_ptr<SoundAcceptList> accept_;
  const std::shared_ptr<SoundPlayback> playback_;
  const SoundLog log_;
  std::atomic<bool> running_{false};
  mutable std::mutex port_lock_;
  std::uint16_t port_ = 0;  // guarded by port_lock_
  std::mutex thread_lock_;
  // guarded by thread_lock_: the socket outlives the thread, so waking it can never reach a
  // descriptor that was closed and reused.
  UniqueFd socket_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> thread_done_;
};

}  // namespace veldrune
