// The clipboard sync service as the engine starts and stops it: its TCP listener, the
// listener and watcher threads, and the computers it sends copies to. This build accepts and
// closes connections and watches nothing; the clipboard frames come with clipboard sharing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net.hpp"
#include "core/unique_fd.hpp"
#include "daemon/platform/proxies.hpp"

namespace veldrune {

inline constexpr std::uint16_t kClipboardPort = 54323;

struct ClipboardServiceParts {
  std::shared_ptr<ClipboardProxy> clipboard;
  std::function<bool(const IpAddress&)> is_clipboard_peer_ip;
  std::function<void(const std::string&)> log;
  std::uint16_t port = kClipboardPort;
  bool has_clipboard_access = true;
};

class ClipboardService {
 public:
  explicit ClipboardService(ClipboardServiceParts parts) : parts_(std::move(parts)) {}
  ~ClipboardService();
  ClipboardService(const ClipboardService&) = delete;
  ClipboardService& operator=(const ClipboardService&) = delete;

  // Binds the first free port of candidate_ports(port) and starts the threads. False when
  // none bound (logged); the service then stays in the not-running state.
  bool start();
  bool running() const;
  std::uint16_t port() const;
  // The port field under the state lock (what the announcement reads).
  std::pair<bool, std::uint16_t> state() const;
  // The port it was asked for, which it may have left for a fallback port.
  std::uint16_t requested_port() const { return parts_.port; }

  void set_peers(std::vector<SocketAddress> peers);
  std::vector<SocketAddress> peers() const;

  // Clears the running flag, wakes the listener, joins both threads and logs the stop.
  void stop();

 private:
  void listen_loop();
  void watch_loop();
  void log(const std::string& line) const {
    if (parts_.log) parts_.log(line);
  }

  const ClipboardServiceParts parts_;
  mutable std::mutex state_lock_;
  bool running_ = false;    // guarded by state_lock_
  std::uint16_t port_ = 0;  // guarded by state_lock_
  std::atomic<bool> stop_{false};
  UniqueFd listener_;
  std::thread listener_thread_;
  std::thread watcher_thread_;
  std::mutex watch_lock_;
  std::condition_variable watch_wake_;
  mutable std::mutex peers_lock_;
  std::vector<SocketAddress> peers_;  // guarded by peers_lock_
};

}  // namespace veldrune
