#include "daemon/sharing/install_page.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/files.hpp"
#include "core/installers/install_page_html.hpp"
#include "core/installers/installer_manifest.hpp"
#include "core/installers/web_text.hpp"
#include "core/log.hpp"
#include "core/peers/peer_services.hpp"
#include "core/threads.hpp"
#include "daemon/crash.hpp"

namespace veldrune {

struct PageShared {
  explicit PageShared(InstallPageOptions o) : options(std::move(o)) {}
  const InstallPageOptions options;
  DownloadsInProgress downloads;
  CheckedInstallers checked;  // each installer is read once per change, not per download

  // The connections being served, so a stop can cut them short, and how many each address
  // has, so that one address cannot take them all.
  std::mutex connections_lock;
  std::condition_variable connections_ended;
  std::map<int, std::string> connections;          // fd -> address; guarded by connections_lock
  std::map<std::string, std::size_t> per_address;  // guarded by connections_lock
  bool stopping = false;                           // guarded by connections_lock

  // Lines any visitor can cause, one per request: a few a minute in all.
  LogLimiter request_lines{kPeerLinesPerMinute};

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }
  void log_request(const std::string& line) {
    if (auto admitted = request_lines.admit(line)) log(*admitted);
  }
};

namespace {

constexpr std::chrono::seconds kReadTimeout{10};
constexpr std::chrono::seconds kWriteTimeout{60};
constexpr std::chrono::milliseconds kStopWait{2000};

PageReply plain(int status, std::string_view content_type, std::string body) {
  PageReply reply;
  reply.head = response_head(status, content_type, body.size());
  reply.body = std::move(body);
  return reply;
}

PageReply not_found() { return plain(404, "text/plain", "Not found"); }

// The file opened without following a link, if it is there.
UniqueFd open_installer(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

std::uint64_t size_of(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The checked file to hand out for a listed entry, fetching it when neither folder holds a
// good copy. The file is checked after it was opened, so a copy replaced meanwhile is never
// served half-written: the open file stays the one that was checked.
UniqueFd installer_for(PageShared& shared, const InstallerEntry& entry) {
  const auto& o = shared.options;
  if (auto carried = open_installer(o.installers_dir / entry.file);
      carried && shared.checked.fd_ok(carried.get(), entry)) {
    return carried;
  }
  if (o.cache_dir != o.installers_dir) {
    const auto cached_path = o.cache_dir / entry.file;
    if (auto cached = open_installer(cached_path)) {
      if (shared.checked.fd_ok(cached.get(), entry)) return cached;
      // With a download function the fetch replaces it, judging it again under the download
      // lock, so a copy another request has just put in place is never deleted here.
      if (!o.download) ::unlink(cached_path.c_str());
    }
  }
  if (!o.download) return {};
  auto fetched = fetch_installer(o.cache_dir, entry, o.site_base, o.download, shared.downloads);
  if (!fetched) {
    shared.log(fmt::format("[Rollout] Could not download {}: {}", entry.file, fetched.error()));
    return {};
  }
  shared.log(fmt::format("[Rollout] Downloaded {} from {}", entry.file, o.site_name));
  auto file = open_installer(*fetched);
  if (file && shared.checked.fd_ok(file.get(), entry)) return file;
  return {};
}

PageReply installer_download(PageShared& shared, const std::vector<InstallerEntry>& entries,
                             std::string_view encoded, const IpAddress& peer) {
  const std::string name = percent_decode(encoded);
  const InstallerEntry* entry = find_installer(entries, name);
  if (!entry) return not_found();
  // The name goes into a path and into the reply's head: only plain file names pass.
  if (name.find_first_of("/\\") != std::string::npos || name == ".." || !installer_name_ok(name)) {
    return not_found();
  }
  UniqueFd file = installer_for(shared, *entry);
  if (!file) return not_found();
  shared.log_request(fmt::format("[Rollout] {} downloads {}", peer.to_string(), name));
  PageReply reply;
  reply.file_size = size_of(file.get());
  reply.head = file_response_head("application/octet-stream", reply.file_size, name);
  reply.file = std::move(file);
  return reply;
}

// Reads until the head is complete, the buffer is full or the peer stops sending; fails with
// "The request took too long." when the time runs out first.
std::expected<std::string, std::string> read_request_head(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string head;
  std::array<char, kMaxRequestHead> buffer;
  while (head.size() < kMaxRequestHead && head.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("The request took too long.");
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(
        &p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kReadTimeout).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(errno_text(errno));
    if (ready == 0) return std::unexpected("The request took too long.");
    ssize_t n = ::recv(fd, buffer.data(), kMaxRequestHead - head.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    head.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return head;
}

std::expected<void, std::string> send_reply(int fd, const PageReply& reply, bool head_only) {
  if (auto sent = send_all(fd, reply.head); !sent) return sent;
  if (head_only) return {};
  if (!reply.file) return send_all(fd, reply.body);
  std::array<char, 64 * 1024> buffer;
  std::uint64_t offset = 0;
  while (offset < reply.file_size) {
    ssize_t n = ::pread(reply.file.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno_text(errno) : "The file ended early.");
    auto size = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), reply.file_size - offset);
    if (auto sent = send_all(fd, std::string_view(buffer.data(), size)); !sent) return sent;
    offset += size;
  }
  return {};
}

// Closing with unread bytes (the rest of a long head, a body) makes the system reset the
// connection, and the peer may lose the answer: after the answer, read what is still coming
// for a short while before closing.
void drain_before_close(int fd) {
  constexpr std::size_t kMaxDrain = 1 << 20;
  constexpr std::chrono::milliseconds kDrainTime{1000};
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  std::array<char, 16 * 1024> buffer;
  std::size_t drained = 0;
  while (drained < kMaxDrain) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    drained += static_cast<std::size_t>(n);
  }
}

void serve_connection(PageShared& shared, int fd, const IpAddress& peer, std::uint16_t port) {
  set_socket_timeouts(fd, kWriteTimeout);
  set_read_timeout(fd, kReadTimeout);
  auto head = read_request_head(fd, shared.options.request_limit);
  if (!head) {
    shared.log_request(fmt::format("[Rollout] {}", head.error()));
    return;
  }
  if (head->empty()) return;
  const PageRequest request = parse_page_request(*head);
  PageReply reply = answer_page_request(shared, request, peer, port);
  if (auto sent = send_reply(fd, reply, request.method == "HEAD"); !sent) {
    shared.log_request(fmt::format("[Rollout] {}", sent.error()));
    return;
  }
  drain_before_close(fd);
}

// Registers the connection for a stop to cut, when the page has room for it: all its
// connections, and the address's share of them. False when it has none or is stopping.
bool add_connection(PageShared& shared, int fd, const std::string& address) {
  std::lock_guard lock(shared.connections_lock);
  if (shared.stopping || shared.connections.size() >= shared.options.max_connections) {
    return false;
  }
  std::size_t& mine = shared.per_address[address];
  if (mine >= shared.options.max_per_address) return false;
  ++mine;
  shared.connections.emplace(fd, address);
  return true;
}

// Forgets and closes the connection under the lock, so a stop never cuts a reused number.
void end_connection(PageShared& shared, UniqueFd& fd) {
  {
    std::lock_guard lock(shared.connections_lock);
    if (auto it = shared.connections.find(fd.get()); it != shared.connections.end()) {
      if (--shared.per_address[it->second] == 0) shared.per_address.erase(it->second);
      shared.connections.erase(it);
    }
    fd.reset();
  }
  shared.connections_ended.notify_all();
}

}  // namespace

std::shared_ptr<PageShared> make_page_shared(InstallPageOptions options) {
  return std::make_shared<PageShared>(std::move(options));
}

PageReply answer_page_request(PageShared& shared, const PageRequest& request, const IpAddress& peer,
                              std::uint16_t port) {
  if (request.method != "GET" && request.method != "HEAD") {
    return plain(405, "text/plain", "Method not allowed");
  }
  const auto& o = shared.options;
  const std::string host = page_host(request, port);
  const std::string& path = request.path;
  auto manifest = read_signed_manifest(o.installers_dir, o.key);
  const std::vector<InstallerEntry> entries =
      manifest ? manifest->entries : std::vector<InstallerEntry>{};
  if (path == "/") {
    InstallPageView view{.host = host,
                         .machine_name = o.machine_name,
                         .user_agent = request.header("user-agent"),
                         .entries = entries,
                         .store_id = std::nullopt};
    if (auto store = read_file(o.installers_dir / "store.json"))
      view.store_id = read_store_id(*store);
    return plain(200, "text/html; charset=utf-8", render_install_page(view));
  }
  if (path == "/install") {
    return plain(200, "text/x-shellscript; charset=utf-8", render_install_script(host, entries));
  }
  if (path == "/manifest.json") {
    if (!manifest) return not_found();
    PageReply reply;
    reply.head = file_response_head("application/json", manifest->text.size(), "");
    reply.body = std::move(manifest->text);
    return reply;
  }
  if (path == "/icon.svg") return plain(200, "image/svg+xml", std::string(install_page_icon()));
  // "/fonts/..." has no fonts to give in this build: the style sheet falls back to the
  // system's fonts, so those paths end as not found below.
  if (path.starts_with("/files/")) {
    return installer_download(shared, entries, std::string_view(path).substr(7), peer);
  }
  return not_found();
}

std::size_t requests_waiting_for_downloads(InstallPage& page) {
  std::lock_guard lock(page.shared_->downloads.lock);
  return page.shared_->downloads.waiting;
}

InstallPage::~InstallPage() { stop_install_page(*this); }

std::expected<std::unique_ptr<InstallPage>, std::string> start_install_page(
    InstallPageOptions options) {
  for (std::uint16_t port : {options.first_port, kInstallPageFallbackPort}) {
    auto bound = listen_tcp({options.listen_address, port});
    if (!bound) continue;
    auto page = std::unique_ptr<InstallPage>(new InstallPage());
    page->shared_ = make_page_shared(std::move(options));
    page->listener_ = std::move(bound->first);
    page->port_ = bound->second;
    page->thread_ = std::thread(&InstallPage::accept_loop, page.get());
    return page;
  }
  return std::unexpected(kNoInstallPagePort);
}

void stop_install_page(InstallPage& page) {
  if (page.stop_.exchange(true)) return;
  // Ends the accept at once without the network (a wake by connecting to ourselves waits
  // forever when loopback is down).
  ::shutdown(page.listener_.get(), SHUT_RDWR);
  if (page.thread_.joinable()) page.thread_.join();
  PageShared& shared = *page.shared_;
  std::unique_lock lock(shared.connections_lock);
  shared.stopping = true;
  for (const auto& [fd, address] : shared.connections) ::shutdown(fd, SHUT_RDWR);
  // A connection waiting for a download ends when the download does; it holds the shared
  // part itself, so it may outlive the page.
  shared.connections_ended.wait_for(lock, kStopWait, [&] { return shared.connections.empty(); });
}

void InstallPage::accept_loop() {
  set_thread_name("Veldrune install page");
  install_thread_signal_stack();
  while (!stop_.load()) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (stop_.load()) break;
      if (errno != EINTR && errno != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    auto peer = peer_address_of(connection.get());
    if (!peer) {
      shared_->log_request(fmt::format("[Rollout] {}", errno_text(errno)));
      continue;
    }
    const IpAddress ip = peer->ip.canonical();
    // Others get no answer at all; those beyond the room are closed unanswered.
    if (!is_lan_address(ip) || !add_connection(*shared_, connection.get(), ip.to_string())) {
      continue;
    }
    std::thread([shared = shared_, fd = std::move(connection), ip, port = port_]() mutable {
      install_thread_signal_stack();
      serve_connection(*shared, fd.get(), ip, port);
      end_connection(*shared, fd);
    }).detach();
  }
}

}  // namespace veldrune
