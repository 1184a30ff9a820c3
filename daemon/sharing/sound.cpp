#include "daemon/sharing/sound.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "core/files.hpp"
#include "core/threads.hpp"
#include "daemon/crash.hpp"

namespace veldrune {

void SoundSender::set_sound_target(const std::optional<SocketAddress>& target) {
  std::lock_guard lock(lock_);
  if (target_ == target) return;
  target_ = target;
  if (!log_) return;
  if (target) {
    log_(fmt::format("[Audio] Sending this computer's sound to {}.", target->to_string()));
  } else {
    log_("[Audio] Not sending this computer's sound.");
  }
}

std::optional<SocketAddress> SoundSender::target() const {
  std::lock_guard lock(lock_);
  return target_;
}

SoundReceiver::~SoundReceiver() {
  running.store(false);
  std::lock_guard lock(thread_lock_);
  end_thread();
}

void SoundReceiver::end_thread() {
  if (thread_done_) thread_done_->store(true);
  join_or_detach(thread_);
}

std::uint16_t SoundReceiver::port() const {
  std::lock_guard lock(port_lock_);
  return port_;
}

std::expected<std::uint16_t, std::string> SoundReceiver::listen(std::uint16_t port) {
  std::lock_guard lock(thread_lock_);
  end_thread();  // a previous run, still within its last receive time-out, holds the port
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
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(errno_text(errno));
  }
  // The thread ends at its next receive time-out once the running flag is cleared.
  set_read_timeout(socket.get(), std::chrono::milliseconds(500));
  std::uint16_t bound = ntohs(address.sin_port);
  {
    std::lock_guard port_guard(port_lock_);
    port_ = bound;
  }
  thread_done_ = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread(&SoundReceiver::receive_loop, this, std::move(socket), thread_done_);
  return bound;
}

void SoundReceiver::receive_loop(UniqueFd socket, std::shared_ptr<std::atomic<bool>> done) {
  set_thread_name("Veldrune audio receiver");
  install_thread_signal_stack();
  std::array<std::uint8_t, 2048> packet{};
  while (running.load() && !done->load()) {
    (void)::recv(socket.get(), packet.data(), packet.size(), 0);
  }
}

}  // namespace veldrune
