// Sound sharing as the engine starts and stops it: the sender of this computer's sound and
// the receiver that plays another computer's sound here. This build keeps where the sound
// goes and listens on the receiver's port; the packets themselves come with sound sharing,
// so nothing is sent and received datagrams are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/net.hpp"
#include "core/unique_fd.hpp"
#include "daemon/platform/proxies.hpp"

namespace veldrune {

inline constexpr std::uint32_t kSoundRate = 48000;
inline constexpr std::uint16_t kSoundChannels = 2;
inline constexpr std::uint16_t kSoundPort = 54325;

using SoundLog = std::function<void(const std::string&)>;

class SoundSender {
 public:
  SoundSender(std::shared_ptr<AudioProxy> audio, SoundLog log)
      : audio_(std::move(audio)), log_(std::move(log)) {}
  // Starts, changes or stops sending; an unchanged target does nothing.
  void set_sound_target(const std::optional<SocketAddress>& target);
  std::optional<SocketAddress> target() const;

 private:
  std::shared_ptr<AudioProxy> audio_;
  SoundLog log_;
  mutable std::mutex lock_;
  std::optional<SocketAddress> target_;  // guarded by lock_
};

struct SoundPlayer {
  bool open = false;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::optional<IpAddress> expected_source;
  bool active = false;
  std::chrono::steady_clock::time_point started{};
};

class SoundReceiver {
 public:
  SoundReceiver(std::shared_ptr<AudioProxy> audio, std::uint32_t rate)
      : audio(std::move(audio)), rate(rate) {}
  ~SoundReceiver();

  const std::shared_ptr<AudioProxy> audio;
  const std::uint32_t rate;
  std::atomic<bool> running{false};

  std::uint16_t port() const;
  // Binds on all IPv4 addresses and starts "Veldrune audio receiver"; the running flag is
  // the caller's. The error is the operating system's text.
  std::expected<std::uint16_t, std::string> listen(std::uint16_t port);

  std::mutex senders_lock;
  std::vector<IpAddress> allowed_senders;  // guarded by senders_lock

  std::mutex player_lock;
  SoundPlayer player;  // guarded by player_lock

 private:
  void receive_loop(UniqueFd socket, std::shared_ptr<std::atomic<bool>> done);
  void end_thread();
  mutable std::mutex port_lock_;
  std::uint16_t port_ = 0;  // guarded by port_lock_
  std::mutex thread_lock_;
  std::thread thread_;  // guarded by thread_lock_
  // Tells the current thread alone to end: the running flag may already be set again for the
  // thread that replaces it.
  std::shared_ptr<std::atomic<bool>> thread_done_;  // guarded by thread_lock_
};

}  // namespace veldrune
