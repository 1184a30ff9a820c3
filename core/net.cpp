#include "core/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/files.hpp"
#include "core/text.hpp"

namespace veldrune {

// ---- addresses ----

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string copy(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

IpAddress IpAddress::canonical() const {
  if (!v6) return *this;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  auto ip = IpAddress::parse(host);
  if (!ip || ip->v6 != text.starts_with('[')) return std::nullopt;
  std::uint32_t port = 0;
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return SocketAddress{*ip, static_cast<std::uint16_t>(port)};
}

std::string SocketAddress::to_string() const {
  if (ip.v6) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out) {
  out = {};
  if (address.ip.v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(address.port);
    std::memcpy(&a.sin6_addr, address.ip.bytes.data(), 16);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(address.port);
  std::memcpy(&a.sin_addr, address.ip.bytes.data(), 4);
  return sizeof a;
}

std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& address) {
  SocketAddress out;
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(out.ip.bytes.data(), &a.sin_addr, 4);
    out.port = ntohs(a.sin_port);
    return out;
  }
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &a.sin6_addr, 16);
    out.port = ntohs(a.sin6_port);
    return out;
  }
  return std::nullopt;
}

bool is_lan_address(const IpAddress& address) {
  IpAddress ip = address.canonical();
  const auto& b = ip.bytes;
  if (!ip.v6) {
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kLoopback) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return (b[0] & 0xfe) == 0xfc;                            // fc00::/7
}

std::vector<std::uint16_t> candidate_ports(std::uint16_t configured_port) {
  if (configured_port == 0) return {0};
  std::vector<std::uint16_t> ports = {configured_port};
  for (std::uint16_t fallback : {std::uint16_t{54327}, std::uint16_t{54328}}) {
    if (fallback != configured_port) ports.push_back(fallback);
  }
  return ports;
}

// ---- TCP sockets ----

namespace {

bool set_timeout_option(int fd, int option, std::chrono::milliseconds timeout) {
  auto ms = std::max<std::int64_t>(timeout.count(), 0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

ConnectError connect_error(int err) {
  ConnectFailure failure = ConnectFailure::other;
  if (err == ETIMEDOUT) failure = ConnectFailure::timed_out;
  if (err == EHOSTUNREACH || err == ENETUNREACH) failure = ConnectFailure::unreachable;
  return {failure, errno_text(err)};
}

}  // namespace

bool set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
  bool read_ok = set_timeout_option(fd, SO_RCVTIMEO, timeout);
  bool write_ok = set_timeout_option(fd, SO_SNDTIMEO, timeout);
  return read_ok && write_ok;
}

bool set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout_option(fd, SO_RCVTIMEO, timeout);
}

bool set_no_delay(int fd) {
  int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<UniqueFd, ConnectError> connect_tcp(const SocketAddress& address,
                                                  std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  socklen_t length = to_sockaddr(address, storage);
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(connect_error(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(connect_error(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int wait_ms = -1;
      if (timeout.count() > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(connect_error(ETIMEDOUT));
        wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int rc = ::poll(&p, 1, wait_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return std::unexpected(connect_error(errno));
      if (rc == 0) return std::unexpected(connect_error(ETIMEDOUT));
      break;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
    if (err != 0) return std::unexpected(connect_error(err));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(connect_error(errno));
  }
  return fd;
}

std::expected<std::pair<UniqueFd, std::uint16_t>, std::string> listen_tcp(
    const SocketAddress& address, int backlog) {
  sockaddr_storage storage{};
  socklen_t length = to_sockaddr(address, storage);
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  int on = 1;
  // Lets a restarted engine take its port back while old connections linger in TIME_WAIT;
  // it does not allow two listeners on one port.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return std::unexpected(errno_text(errno));
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    return std::unexpected(errno_text(errno));
  }
  auto bound_address = from_sockaddr(bound);
  if (!bound_address) return std::unexpected("unexpected address family");
  return std::pair{std::move(fd), bound_address->port};
}

std::optional<SocketAddress> peer_address_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return from_sockaddr(address);
}

// ---- small texts ----

std::string http_url(std::string_view host, std::uint16_t port) {
  if (port == 80) return fmt::format("http://{}", host);
  return fmt::format("http://{}:{}", host, port);
}

std::string input_source_name(std::uint32_t code) {
  switch (code) {
    case 1:
      return "VGA 1";
    case 2:
      return "VGA 2";
    case 3:
      return "DVI 1";
    case 4:
      return "DVI 2";
    case 15:
      return "DP 1";
    case 16:
      return "DP 2";
    case 17:
      return "HDMI 1";
    case 18:
      return "HDMI 2";
    case 27:
      return "USB-C";
    default:
      return "Input " + std::to_string(code);
  }
}

// ---- screens ----

namespace {
constexpr double kMmPer96DpiPixel = 0.26458333333333334;
}

std::pair<double, double> mm_per_pixel(const ScreenInfo& screen) {
  if (screen.width_mm != 0 && screen.height_mm != 0) {
    double pw = screen.width < 2 ? 1.0 : screen.width;
    double ph = screen.height < 2 ? 1.0 : screen.height;
    double wmm = screen.width_mm;
    double hmm = screen.height_mm;
    bool physical_landscape = hmm < wmm;
    bool pixel_landscape = ph < pw;
    if (wmm != hmm && pw != ph && physical_landscape != pixel_landscape) {
      return {hmm / pw, wmm / ph};
    }
    return {wmm / pw, hmm / ph};
  }
  if (screen.scale_percent == 0) return {kMmPer96DpiPixel, kMmPer96DpiPixel};
  double mm = kMmPer96DpiPixel / (screen.scale_percent / 100.0);
  return {mm, mm};
}

std::pair<double, double> screen_mm_size(const ScreenInfo& screen) {
  auto [x, y] = mm_per_pixel(screen);
  return {x * screen.width, y * screen.height};
}

bool rect_contains_px(const PxRect& rect, std::int32_t px, std::int32_t py) {
  // 64-bit sums: a rectangle at the edge of the 32-bit range must not wrap.
  return rect.x <= px && std::int64_t{px} < std::int64_t{rect.x} + rect.width && rect.y <= py &&
         std::int64_t{py} < std::int64_t{rect.y} + rect.height;
}

bool any_rect_contains_px(std::span<const PxRect> rects, std::int32_t px, std::int32_t py) {
  return std::any_of(rects.begin(), rects.end(),
                     [&](const PxRect& r) { return rect_contains_px(r, px, py); });
}

std::string screen_key(std::string_view node_id, const ScreenInfo& screen) {
  if (!screen.key.empty()) return screen.key;
  return to_lower_text(node_id) + "/" + screen.id;
}

std::int64_t round_saturating(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  // 2^63 is the first double above the range; everything at or above it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

J screen_json(std::string_view owner_node_id, const ScreenInfo& screen, const MmRect& group_mm) {
  auto [w_mm, h_mm] = screen_mm_size(screen);
  return J::object()
      .f("id", screen.id)
      .f("key", screen_key(owner_node_id, screen))
      .f("name", screen.name)
      .f("x", screen.x)
      .f("y", screen.y)
      .f("width", screen.width)
      .f("height", screen.height)
      .f("scale_percent", screen.scale_percent == 0 ? 100u : screen.scale_percent)
      .f("width_mm", round_saturating(w_mm))
      .f("height_mm", round_saturating(h_mm))
      .f("size_known", screen.width_mm != 0 && screen.height_mm != 0)
      .f("shared_key", screen.shared_key)
      .f("group_mm", J::object()
                         .f("x", round_saturating(group_mm.x))
                         .f("y", round_saturating(group_mm.y))
                         .f("w", round_saturating(group_mm.w))
                         .f("h", round_saturating(group_mm.h)));
}

std::optional<ScreenInfo> first_sized_screen(std::span<const ScreenInfo> screens) {
  for (const ScreenInfo& screen : screens) {
    if (screen.width > 0 && screen.height > 0) return screen;
  }
  return std::nullopt;
}

}  // namespace veldrune
