#include "daemon/sharing/clipboard_service.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/socket.h>

#include <condition_variable>

#include "core/threads.hpp"
#include "daemon/crash.hpp"

namespace veldrune {

using namespace std::chrono_literals;

ClipboardService::~ClipboardService() { stop(); }

bool ClipboardService::start() {
  std::vector<std::uint16_t> tried;
  std::string last_error;
  for (std::uint16_t candidate : candidate_ports(parts_.port)) {
    tried.push_back(candidate);
    auto bound = listen_tcp({IpAddress::v4(0, 0, 0, 0), candidate});
    if (!bound) {
      last_error = bound.error();
      continue;
    }
    listener_ = std::move(bound->first);
    {
      std::lock_guard lock(state_lock_);
      port_ = bound->second;
      running_ = true;
    }
    listener_thread_ = std::thread(&ClipboardService::listen_loop, this);
    if (parts_.has_clipboard_access)
      watcher_thread_ = std::thread(&ClipboardService::watch_loop, this);
    log(fmt::format("[ClipboardSync] Started. Listening on TCP port {}.", bound->second));
    return true;
  }
  log(fmt::format(
      "[ClipboardSync] Could not listen: {}. Copies from other computers won't arrive here.",
      fmt::format("ports {} are all in use or refused ({})", fmt::join(tried, ", "), last_error)));
  return false;
}

bool ClipboardService::running() const { return state().first; }
std::uint16_t ClipboardService::port() const { return state().second; }

std::pair<bool, std::uint16_t> ClipboardService::state() const {
  std::lock_guard lock(state_lock_);
  return {running_, port_};
}

void ClipboardService::set_peers(std::vector<SocketAddress> peers) {
  std::size_t count = peers.size();
  {
    std::lock_guard lock(peers_lock_);
    peers_ = std::move(peers);
  }
  log(fmt::format("[ClipboardSync] Peer list updated: {} peer(s).", count));
}

std::vector<SocketAddress> ClipboardService::peers() const {
  std::lock_guard lock(peers_lock_);
  return peers_;
}

void ClipboardService::stop() {
  std::uint16_t port = 0;
  {
    std::lock_guard lock(state_lock_);
    if (!running_) return;
    running_ = false;
    port = port_;
  }
  {
    // Under the watcher's lock, so the watcher cannot miss the wake between test and wait.
    std::lock_guard lock(watch_lock_);
    stop_.store(true);
  }
  watch_wake_.notify_all();
  // Wakes the listener out of accept.
  (void)connect_tcp({IpAddress::loopback_v4(), port}, 250ms);
  join_or_detach(listener_thread_);
  join_or_detach(watcher_thread_);
  listener_.reset();
  log("[ClipboardSync] Stopped.");
}

void ClipboardService::listen_loop() {
  set_thread_name("Veldrune clipboard listener");
  install_thread_signal_stack();
  while (!stop_.load()) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // Copies arrive once the clipboard frames exist; a caller that is not a clipboard peer
    // is never read from.
  }
}

void ClipboardService::watch_loop() {
  set_thread_name("Veldrune clipboard watcher");
  install_thread_signal_stack();
  std::unique_lock lock(watch_lock_);
  watch_wake_.wait(lock, [this] { return stop_.load(); });
}

}  // namespace veldrune
