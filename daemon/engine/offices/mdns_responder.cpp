#include "daemon/engine/offices/mdns_responder.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/discovery/discovery.hpp"  // bind_udp_shared
#include "core/discovery/mdns.hpp"
#include "core/files.hpp"
#include "core/net.hpp"
#include "core/threads.hpp"
#include "daemon/engine/os_helpers.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTime = 1200ms;
constexpr auto kReceiveTimeout = 500ms;
constexpr auto kAnnouncementGap = 1s;
constexpr int kAnnouncements = 2;
// "veldrune-" and the label make one DNS label of at most 63 bytes.
constexpr std::size_t kMostLabelBytes = kDnsMostLabelBytes - std::string_view("veldrune-").size();

in_addr in_addr_of(const Ipv4Octets& address) {
  in_addr out{};
  std::memcpy(&out.s_addr, address.data(), address.size());
  return out;
}

bool is_multicast(const SocketAddress& address) {
  return !address.ip.v6 && (address.ip.bytes[0] & 0xF0) == 224;
}

// The shared mDNS socket. The responder and the announcer both send; the outgoing multicast
// interface is a setting of the socket, so one sender at a time chooses it and sends.
class MdnsSocket {
 public:
  explicit MdnsSocket(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  // mdns_send: to the group once per interface address when any are given (an interface that
  // cannot be chosen is skipped), else one datagram. Send errors are ignored: mDNS askers
  // ask again, and a full send buffer must not hold up answering.
  void send(std::string_view packet, const SocketAddress& destination,
            std::span<const Ipv4Octets> interfaces) {
    sockaddr_storage to{};
    socklen_t to_length = to_sockaddr(destination, to);
    auto send_once = [&] {
      ::sendto(fd_.get(), packet.data(), packet.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&to), to_length);
    };
    std::lock_guard lock(interface_lock_);
    if (!is_multicast(destination) || interfaces.empty()) {
      send_once();
      return;
    }
    for (const auto& address : interfaces) {
      in_addr outgoing = in_addr_of(address);
      if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0) {
        continue;
      }
      send_once();
    }
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof any);
  }

 private:
  UniqueFd fd_;
  std::mutex interface_lock_;  // guards the socket's outgoing multicast interface
};

// One received datagram and its sender; none after a time-out or a failed read.
struct Datagram {
  std::string_view packet;
  SocketAddress sender;
};

std::optional<Datagram> receive(int fd, std::string& buffer, int& error) {
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_length);
  if (got < 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  auto sender = from_sockaddr(from);
  if (!sender) return std::nullopt;
  return Datagram{std::string_view(buffer.data(), static_cast<std::size_t>(got)), *sender};
}

bool is_time_out(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The socket bound to 5353 beside other responders, in the group on every LAN address, hearing
// its own computer's packets too. Fails when it cannot be bound, or when there are LAN
// addresses and the group can be joined on none of them.
std::expected<UniqueFd, std::string> open_mdns_socket(std::span<const Ipv4Octets> interfaces) {
  auto socket = bind_udp_shared(kMdnsPort);
  if (!socket) return std::unexpected(socket.error());
  unsigned char loop = 1;
  if (::setsockopt(socket->get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return std::unexpected(errno_text(errno));
  }
  int join_error = 0;
  bool joined = false;
  for (const auto& address : interfaces) {
    ip_mreq membership{};
    membership.imr_multiaddr = in_addr_of(kMdnsGroup);
    membership.imr_interface = in_addr_of(address);
    if (::setsockopt(socket->get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                     sizeof membership) == 0) {
      joined = true;
    } else {
      join_error = errno;
    }
  }
  if (!joined && !interfaces.empty()) return std::unexpected(errno_text(join_error));
  return std::move(*socket);
}

// Asks the group for "veldrune.local" and listens up to 1.2 s for another computer's answer.
bool shared_name_taken(MdnsSocket& socket, std::span<const Ipv4Octets> interfaces) {
  socket.send(mdns_a_query(kMdnsSharedName), mdns_group_address(), interfaces);
  std::string buffer(kMdnsBufferSize, '\0');
  auto deadline = std::chrono::steady_clock::now() + kProbeTime;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    set_read_timeout(socket.fd(), left);
    int error = 0;
    auto datagram = receive(socket.fd(), buffer, error);
    if (datagram && answers_for_name(datagram->packet, kMdnsSharedName)) return true;
    if (error == EINTR) continue;
    if (error != 0) return false;  // a time-out ends the wait early
  }
}

class RunningResponder final : public MdnsResponder {
 public:
  // Answers with this computer's LAN addresses as they are at each answer.
  RunningResponder(std::unique_ptr<MdnsSocket> socket, std::string name, Log log)
      : socket_(std::move(socket)),
        name_(std::move(name)),
        log_(std::move(log)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    set_read_timeout(socket_->fd(), kReceiveTimeout);
    responder_ = std::thread([this] { responder_loop(); });
    announcer_ = std::thread([this] { announce(); });
  }

  ~RunningResponder() override {
    {
      std::lock_guard lock(stop_lock_);
      stop_ = true;
    }
    stop_signal_.notify_all();
    if (wake_.valid()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
    join_or_detach(announcer_);
    join_or_detach(responder_);
  }

  const std::string& name() const override { return name_; }

 private:
  // mdns_responder_loop: answers queries for the name until stopped.
  void responder_loop() {
    set_thread_name("Veldrune mDNS");
    std::string buffer(kMdnsBufferSize, '\0');
    while (!stop_) {
      // Sleeps until a datagram or the stop; without the eventfd (poll skips its -1), a look
      // at the stop every read time-out.
      pollfd ready[2] = {{socket_->fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int timeout = wake_.valid() ? -1 : static_cast<int>(kReceiveTimeout.count());
      if (::poll(ready, 2, timeout) < 0 && errno != EINTR) {
        wait_for_stop(kReceiveTimeout);
        continue;
      }
      if (stop_) return;
      if (ready[0].revents == 0) continue;
      int error = 0;
      auto datagram = receive(socket_->fd(), buffer, error);
      if (!datagram) {
        if (error != 0 && !is_time_out(error)) wait_for_stop(kReceiveTimeout);
        continue;
      }
      if (mdns_answers_asked(datagram->packet, datagram->sender, name_).empty()) continue;
      auto lan = local_lan_ipv4();
      auto interfaces = distinct_addresses(lan);
      for (const auto& reply : mdns_replies(datagram->packet, datagram->sender, name_, lan)) {
        socket_->send(reply.packet, reply.destination, interfaces);
      }
    }
  }

  // Tells the network the name's addresses twice, a second apart.
  void announce() {
    set_thread_name("Veldrune mDNS announce");
    for (int i = 0; i < kAnnouncements; ++i) {
      if (i > 0 && wait_for_stop(kAnnouncementGap)) return;
      if (stop_) return;
      auto interfaces = distinct_addresses(local_lan_ipv4());
      socket_->send(mdns_answer_packet(name_, interfaces), mdns_group_address(), interfaces);
    }
    log_("[Rollout] Answering for " + name_);
  }

  // True when stopped within the time.
  bool wait_for_stop(std::chrono::milliseconds time) {
    std::unique_lock lock(stop_lock_);
    return stop_signal_.wait_for(lock, time, [this] { return stop_.load(); });
  }

  const std::unique_ptr<MdnsSocket> socket_;
  const std::string name_;
  const Log log_;
  const UniqueFd wake_;  // written when stopped: ends the responder's poll
  std::atomic<bool> stop_{false};
  std::mutex stop_lock_;  // with stop_signal_, wakes the announcer when stopped
  std::condition_variable stop_signal_;
  std::thread responder_;
  std::thread announcer_;
};

}  // namespace

std::string mdns_label(std::string_view machine_name) {
  std::string label;
  for (char c : machine_name) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    label += keep ? lower : '-';
  }
  auto first = label.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return label.substr(first, label.find_last_not_of('-') - first + 1);
}

std::string computer_specific_mdns_name(std::string_view machine_name) {
  std::string label = mdns_label(machine_name).substr(0, kMostLabelBytes);
  label.erase(label.find_last_not_of('-') + 1);
  return "veldrune-" + label + ".local";
}

std::expected<std::unique_ptr<MdnsResponder>, std::string> MdnsResponder::start(
    const std::string& machine_name, Log log) {
  auto interfaces = distinct_addresses(local_lan_ipv4());
  auto fd = open_mdns_socket(interfaces);
  if (!fd) return std::unexpected(fd.error());
  auto socket = std::make_unique<MdnsSocket>(std::move(*fd));
  std::string name = shared_name_taken(*socket, interfaces)
                         ? computer_specific_mdns_name(machine_name)
                         : std::string(kMdnsSharedName);
  return std::make_unique<RunningResponder>(std::move(socket), std::move(name), std::move(log));
}

}  // namespace veldrune
