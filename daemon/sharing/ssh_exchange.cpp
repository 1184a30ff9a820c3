#include "daemon/sharing/ssh_exchange.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/peer_client.hpp"
#include "core/text.hpp"

namespace veldrune {

namespace {

using std::chrono::seconds;

constexpr std::size_t kMaxHostKeys = 8;
constexpr auto kProbeCacheLife = seconds(1800);
constexpr auto kRetryAfterFailure = seconds(540);  // the next try comes 60 s later
constexpr auto kRequestTimeout = seconds(15);
constexpr auto kProbeTimeout = seconds(5);
constexpr std::array<std::string_view, 3> kProbeTypes = {"ssh-ed25519", "ecdsa-sha2-nistp256",
                                                         "rsa-sha2-512"};

void notify_change(SshSharing& sharing) {
  std::function<void()> on_change;
  {
    std::lock_guard lock(sharing.mutex);
    on_change = sharing.on_change;
  }
  if (on_change) on_change();
}

// The texts the asking side shows for the answering side's refusals.
std::string shown_problem(const std::string& text) {
  if (text == "ssh off") return "SSH is off there";
  if (text == "not allowed") return "Not allowed there";
  return text;
}

std::vector<std::string> host_key_files(const fs::path& server_dir) {
  std::vector<std::string> keys;
  std::error_code ec;
  for (fs::directory_iterator it(server_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("ssh_host_") || !name.ends_with("_key.pub")) continue;
    auto text = read_file(it->path());
    if (!text) continue;
    if (auto key = parse_public_key_line(*text)) keys.push_back(std::move(*key));
  }
  return keys;
}

// ---- the probe's bytes ----

void put_u32(std::string& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
  return n;
}

// The SSH string at `at`, or none when it runs past the end.
std::optional<std::string_view> get_string(std::string_view bytes, std::size_t at) {
  if (bytes.size() < at + 4) return std::nullopt;
  const std::uint32_t n = get_u32(bytes, at);
  if (bytes.size() - at - 4 < n) return std::nullopt;
  return bytes.substr(at + 4, n);
}

// Exactly n bytes, or none at the end of the stream, an error or a time-out.
std::optional<std::string> read_exact(int fd, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return out;
}

bool send_packet(int fd, std::string_view payload) {
  const std::size_t padding = 11 - payload.size() % 8;
  std::string packet;
  put_u32(packet, static_cast<std::uint32_t>(1 + payload.size() + padding));
  packet += static_cast<char>(padding);
  packet += payload;
  packet.append(padding, '\0');
  return send_all(fd, packet).has_value();
}

// Skips the server's greeting lines up to its "SSH-" version line; gives up after 20 others.
bool read_version_line(int fd) {
  for (int others = 0; others < 20; ++others) {
    std::string line;
    bool ended = false;
    for (;;) {
      char c = 0;
      const ssize_t got = ::recv(fd, &c, 1, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) ended = true;
      if (got == 0 || c == '\n') break;
      if (c == '\r') continue;
      if (line.size() < 512) line += (static_cast<unsigned char>(c) >= 0x80) ? '?' : c;
    }
    if (line.starts_with("SSH-")) return true;
    if (ended) return false;
  }
  return false;
}

std::string kexinit_payload(std::string_view host_key_type) {
  std::string payload(1, static_cast<char>(20));
  std::array<std::uint8_t, 16> cookie{};
  random_bytes(cookie);
  payload.append(reinterpret_cast<const char*>(cookie.data()), cookie.size());
  for (std::string_view list :
       {std::string_view("ecdh-sha2-nistp256"), host_key_type,
        std::string_view("aes128-ctr,aes256-ctr"), std::string_view("aes128-ctr,aes256-ctr"),
        std::string_view("hmac-sha2-256"), std::string_view("hmac-sha2-256"),
        std::string_view("none"), std::string_view("none"), std::string_view(),
        std::string_view()}) {
    put_string(payload, list);
  }
  payload += '\0';  // no guessed packet follows
  put_u32(payload, 0);
  return payload;
}

std::string ecdh_init_payload() {
  const PublicPoint point = generate_identity()->public_point();
  std::string q(1, '\x04');
  q.append(reinterpret_cast<const char*>(point.x.data()), point.x.size());
  q.append(reinterpret_cast<const char*>(point.y.data()), point.y.size());
  std::string payload(1, static_cast<char>(30));
  put_string(payload, q);
  return payload;
}

enum class PacketRead { ok, bad, ended };

// One packet's payload.
PacketRead read_packet(int fd, std::string& payload) {
  auto head = read_exact(fd, 5);
  if (!head) return PacketRead::ended;
  const std::uint32_t length = get_u32(*head, 0);
  if (length < 5 || length > 262'144) return PacketRead::bad;
  auto rest = read_exact(fd, length - 1);
  if (!rest) return PacketRead::ended;
  const auto padding = static_cast<unsigned char>((*head)[4]);
  if (padding > rest->size()) return PacketRead::bad;
  payload = rest->substr(0, rest->size() - padding);
  return PacketRead::ok;
}

// The host key in a key exchange reply.
std::optional<std::string> host_key_of_reply(std::string_view payload) {
  auto blob = get_string(payload, 1);
  if (!blob) return std::nullopt;
  auto type = get_string(*blob, 0);
  if (!type || type->empty()) return std::nullopt;
  return fmt::format("{} {}", *type, base64_encode(*blob));
}

std::vector<std::string> probe_host_keys(std::uint16_t port) {
  std::vector<std::string> keys;
  for (std::string_view type : kProbeTypes) {
    auto key = probe_host_key(port, type);
    if (key && std::find(keys.begin(), keys.end(), *key) == keys.end()) {
      keys.push_back(std::move(*key));
    }
  }
  return keys;
}

}  // namespace

bool is_valid_ssh_user(std::string_view user) {
  if (user.empty() || user.size() > 64 || user.back() == ' ') return false;
  const auto basic = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_';
  };
  if (!basic(user.front())) return false;
  return std::all_of(user.begin() + 1, user.end(),
                     [&](char c) { return basic(c) || c == '-' || c == ' '; });
}

std::optional<std::string> probe_host_key(std::uint16_t port, std::string_view host_key_type) {
  auto socket = connect_tcp(SocketAddress{IpAddress::loopback_v4(), port}, kProbeTimeout);
  if (!socket) return std::nullopt;
  const int fd = socket->get();
  set_socket_timeouts(fd, kProbeTimeout);
  if (!send_all(fd, "SSH-2.0-VeldruneProbe_1.0\r\n") || !read_version_line(fd)) return std::nullopt;
  if (!send_packet(fd, kexinit_payload(host_key_type)) || !send_packet(fd, ecdh_init_payload())) {
    return std::nullopt;
  }
  for (int i = 0; i < 10; ++i) {
    std::string payload;
    if (read_packet(fd, payload) != PacketRead::ok) return std::nullopt;
    if (payload.empty()) continue;
    const auto kind = static_cast<unsigned char>(payload[0]);
    if (kind == 1) return std::nullopt;  // the server disconnected
    if (kind == 31) return host_key_of_reply(payload);
  }
  return std::nullopt;
}

std::vector<std::string> own_host_keys(SshSharing& sharing) {
  std::vector<std::string> keys = host_key_files(sharing.settings.server_dir);
  if (!keys.empty()) return keys;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(sharing.mutex);
    const auto& cache = sharing.probe_cache;
    if (cache && !cache->keys.empty() && now - cache->at < kProbeCacheLife) return cache->keys;
  }
  const std::uint16_t port = sharing.settings.ssh_port;
  if (!ssh_server_listening(port)) return {};
  keys = probe_host_keys(port);
  std::lock_guard lock(sharing.mutex);
  sharing.probe_cache = HostKeyProbeCache{now, keys};
  return keys;
}

WireMessage ssh_hello(SshSharing& sharing) {
  WireMessage hello = WireMessage::create("ssh");
  {
    std::lock_guard lock(sharing.mutex);
    hello.machine = sharing.machine_name;
  }
  hello.user = sharing.settings.user;
  if (auto key = ssh_public_key(sharing)) hello.key = parse_public_key_line(*key);
  hello.host_keys = own_host_keys(sharing);
  hello.ssh_port = ssh_server_listening(sharing.settings.ssh_port) ? sharing.settings.ssh_port : 0;
  hello.os = sharing.settings.os;
  return hello;
}

std::optional<std::string> accept_ssh_info(SshSharing& sharing, const std::string& node_id,
                                           const IpAddress& address, const WireMessage& message) {
  const std::optional<std::string> key =
      message.key ? parse_public_key_line(*message.key) : std::nullopt;
  if (!key) return "invalid public key";
  if (!message.user || !is_valid_ssh_user(*message.user)) return "invalid user name";
  std::string machine = message.machine ? trim_text(*message.machine) : std::string();
  if (is_blank(machine)) machine = node_id;
  machine = truncate_utf16(machine, 64);
  std::vector<std::string> host_keys;
  for (const auto& text : message.host_keys.value_or(std::vector<std::string>{})) {
    if (host_keys.size() == kMaxHostKeys) break;
    if (auto host_key = parse_public_key_line(text)) host_keys.push_back(std::move(*host_key));
  }

  std::lock_guard lock(sharing.mutex);
  if (!sharing.enabled) return "ssh off";
  const std::string os = message.os.value_or("");
  SshPeer peer;
  peer.alias = ssh_host_alias(machine);
  peer.machine = std::move(machine);
  peer.user = *message.user;
  peer.key = *key;
  peer.host_keys = std::move(host_keys);
  peer.address = address.canonical().to_string();
  peer.port = message.ssh_port >= 1 && message.ssh_port <= 65535
                  ? static_cast<std::uint16_t>(message.ssh_port)
                  : std::uint16_t{22};
  peer.os = os == "windows" || os == "macos" || os == "linux" ? os : std::string();
  peer.server_ready = message.ssh_port > 0;
  peer.seen_utc = utc_now_ticks();
  upsert_ssh_peer(sharing.peers, node_id, std::move(peer));
  (void)save_ssh_state(sharing);  // the next save writes the whole state again
  return std::nullopt;
}

IoResult<> handle_ssh_request(const std::weak_ptr<SshSharing>& weak, PeerSession& session,
                              const WireMessage& request) {
  auto sharing = weak.lock();
  if (!sharing || !is_ssh_enabled(*sharing)) return session.send(WireMessage::error("ssh off"));
  if (auto problem =
          accept_ssh_info(*sharing, session.peer_id(), session.peer_address(), request)) {
    return session.send(WireMessage::error(*problem));
  }
  auto sent = session.send(ssh_hello(*sharing));
  if (sent) {
    write_ssh_files(*sharing);
    notify_change(*sharing);
  }
  return sent;
}

void register_ssh_handler(PeerServices& services, std::weak_ptr<SshSharing> sharing) {
  services.register_handler(
      "ssh", kAccessTools,
      [sharing = std::move(sharing)](PeerSession& session, const WireMessage& request) {
        return handle_ssh_request(sharing, session, request);
      });
}

void ssh_peer_exchange(const std::string& node_id, const std::string& machine_name,
                       const SocketAddress& address, const std::shared_ptr<SshSharing>& sharing,
                       const SshSessionOpener& open_session) {
  std::expected<WireMessage, std::string> answer = std::unexpected("no peer sessions here");
  const WireMessage hello = ssh_hello(*sharing);
  if (open_session) {
    auto session = open_session(node_id, address);
    if (session) {
      answer = peer_request(**session, hello, kRequestTimeout);
    } else {
      answer = std::unexpected(session.error());
    }
  }  // the session ends here

  const std::string node_key = ssh_node_key(node_id);
  if (!answer) {
    const std::string problem = shown_problem(answer.error());
    {
      std::lock_guard lock(sharing->mutex);
      sharing->status[node_key] = problem;
      sharing->attempts[node_key] = std::chrono::steady_clock::now() - kRetryAfterFailure;
    }
    report_ssh(*sharing,
               fmt::format("[SSH] Key exchange with {} failed: {}", machine_name, problem));
  } else if (auto problem = accept_ssh_info(*sharing, node_id, address.ip, *answer)) {
    std::lock_guard lock(sharing->mutex);
    sharing->status[node_key] = *problem;
  } else {
    {
      std::lock_guard lock(sharing->mutex);
      sharing->status.erase(node_key);
    }
    report_ssh(*sharing, fmt::format("[SSH] Exchanged keys with {}", machine_name));
  }
  write_ssh_files(*sharing);
  notify_change(*sharing);
  std::lock_guard lock(sharing->mutex);
  sharing->in_progress.erase(node_key);
}

}  // namespace veldrune
