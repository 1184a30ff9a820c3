// Network and screen helpers shared by the services and the screen layout: IP and socket
// addresses, the local-network test, the ports a service tries, TCP socket helpers with
// time-outs, the install page's address, monitor input names and the engine's record of one
// screen with its physical size.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {

// ---- addresses ----

// An IPv4 or IPv6 address. IPv4 uses the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress loopback_v4() { return v4(127, 0, 0, 1); }
  // Dotted IPv4 or any IPv6 text form; no brackets, no zone.
  static std::optional<IpAddress> parse(std::string_view text);

  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; others unchanged.
  IpAddress canonical() const;
  // "10.0.0.5", "fe80::1".
  std::string to_string() const;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// An IP address and a port. Printed "10.0.0.5:54324" or "[fe80::1]:54324".
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// The address in the form the socket calls take; returns its length.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out);
// None for families other than IPv4 and IPv6.
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& address);

// True for the local network, on the canonical form of the address: 127.0.0.0/8, 10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, ::1, fe80::/10 and fc00::/7.
bool is_lan_address(const IpAddress& address);

// The ports a service tries when it binds: the configured port, then 54327 and 54328
// (leaving out one equal to the configured port). A configured port of 0 gives only [0].
std::vector<std::uint16_t> candidate_ports(std::uint16_t configured_port);

// ---- TCP sockets ----

// Read and write time-outs of a socket (SO_RCVTIMEO and SO_SNDTIMEO); zero removes them.
// Returns false when the system refused either.
bool set_socket_timeouts(int fd, std::chrono::milliseconds timeout);
bool set_read_timeout(int fd, std::chrono::milliseconds timeout);
// Switches off Nagle's algorithm.
bool set_no_delay(int fd);
// Sends every byte (within the socket's time-outs), never raising SIGPIPE. The error is the
// operating system's text.
std::expected<void, std::string> send_all(int fd, std::string_view bytes);

enum class ConnectFailure : std::uint8_t { timed_out, unreachable, other };
struct ConnectError {
  ConnectFailure failure = ConnectFailure::other;
  std::string text;  // the operating system's text
};
// A TCP connection, waiting at most `timeout` (zero: the system's own limit). The socket is
// blocking and close-on-exec.
std::expected<UniqueFd, ConnectError> connect_tcp(const SocketAddress& address,
                                                  std::chrono::milliseconds timeout);

// A listening TCP socket bound to the address (port 0: the system chooses), and the port
// actually bound. The error is the operating system's text.
std::expected<std::pair<UniqueFd, std::uint16_t>, std::string> listen_tcp(
    const SocketAddress& address, int backlog = 128);

// The address of the far end of a connected socket.
std::optional<SocketAddress> peer_address_of(int fd);

// ---- small texts ----

// "http://{host}" for port 80, else "http://{host}:{port}".
std::string http_url(std::string_view host, std::uint16_t port);

// The name people know a monitor input by, from its DDC/CI input code (VCP 0x60):
// "DP 1", "HDMI 2", ..., "Input {n}" for unknown codes.
std::string input_source_name(std::uint32_t code);

// ---- screens ----

struct ScreenInfo {
  std::string id;          // the screen's id on its computer
  std::string name;        // display name
  std::string shared_key;  // key of the shared monitor shown, empty when none
  std::string key;         // own key; when empty, screen_key derives one
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t width_mm = 0;  // 0 when unknown
  std::uint32_t height_mm = 0;
  std::uint32_t scale_percent = 0;  // 0 when unknown

  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

struct PxRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A rectangle in millimetres.
struct MmRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// Millimetres per pixel along x and y. A panel whose physical orientation disagrees with its
// pixel orientation is taken as rotated; unknown sizes count a 96-dpi pixel, divided by the
// scale when one is known.
std::pair<double, double> mm_per_pixel(const ScreenInfo& screen);
// (mm per pixel x * width, mm per pixel y * height).
std::pair<double, double> screen_mm_size(const ScreenInfo& screen);

// x <= px < x + width and y <= py < y + height.
bool rect_contains_px(const PxRect& rect, std::int32_t px, std::int32_t py);
bool any_rect_contains_px(std::span<const PxRect> rects, std::int32_t px, std::int32_t py);

// The screen's key when set, else the node id in lower case, "/" and the screen id.
std::string screen_key(std::string_view node_id, const ScreenInfo& screen);

// To the nearest integer, halves away from zero; NaN gives 0; out-of-range values saturate.
std::int64_t round_saturating(double value);

// The state document's object for one placed screen of the computer `owner_node_id`, with
// its rectangle in the screen group in millimetres.
J screen_json(std::string_view owner_node_id, const ScreenInfo& screen, const MmRect& group_mm);

// The first screen with a width and a height above 0, or none.
std::optional<ScreenInfo> first_sized_screen(std::span<const ScreenInfo> screens);

}  // namespace veldrune
