#include "daemon/sharing/clipboard_service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/byte_stream.hpp"
#include "core/clip/clip_frame.hpp"
#include "core/clip/file_offer.hpp"
#include "core/files.hpp"
#include "core/peers/peer_client.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/utf8.hpp"
#include "daemon/crash.hpp"
#include "daemon/task_threads.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr auto kAcceptRetry = 200ms;
constexpr std::uint8_t kText = static_cast<std::uint8_t>(ClipFormat::text);
constexpr std::uint8_t kImage = static_cast<std::uint8_t>(ClipFormat::image);
constexpr std::uint8_t kOffer = static_cast<std::uint8_t>(ClipFormat::file_offer);
constexpr std::uint8_t kHtml = static_cast<std::uint8_t>(ClipFormat::html);

// The digest of a list of copied files: "files", a zero byte, then each path and a zero byte.
Sha256Digest files_digest(const std::vector<std::string>& paths) {
  std::string text("files", 5);
  text.push_back('\0');
  for (const std::string& path : paths) {
    text += sanitize_utf8(path);
    text.push_back('\0');
  }
  return sha256(text);
}

// Copied content from this size on is worth handing back to the system once it is freed.
constexpr std::size_t kLargeContent = std::size_t{1} << 20;

// Once the large buffers of one copy are freed, gives their memory back to the system: the C
// library keeps freed blocks of this size in its heaps, where an engine that received a few
// large copies would hold on to a hundred MiB it no longer uses. Declared before the buffers,
// so that it acts after their destructors.
class GiveBackLargeBuffers {
 public:
  GiveBackLargeBuffers() = default;
  GiveBackLargeBuffers(const GiveBackLargeBuffers&) = delete;
  GiveBackLargeBuffers& operator=(const GiveBackLargeBuffers&) = delete;
  ~GiveBackLargeBuffers() {
#if defined(__GLIBC__)
    if (large_) ::malloc_trim(0);
#endif
  }
  void note(std::size_t size) { large_ = large_ || size >= kLargeContent; }

 private:
  bool large_ = false;
};

// The frames of one change, shared by its senders: the last one done frees them.
std::shared_ptr<const OutgoingFrames> shared_frames(OutgoingFrames frames) {
  return {new OutgoingFrames(std::move(frames)), [](const OutgoingFrames* frames) {
            GiveBackLargeBuffers give_back;
            give_back.note(frames->size());
            delete frames;
          }};
}

}  // namespace

std::shared_ptr<ClipboardService> ClipboardService::create(ClipboardServiceParts parts) {
  return std::shared_ptr<ClipboardService>(new ClipboardService(std::move(parts)));
}

ClipboardService::~ClipboardService() { stop(); }

void OutgoingFrames::add(std::uint8_t format, std::string payload) {
  parts.push_back(clip_frame_header(format, payload.size()));
  parts.push_back(std::move(payload));
}

std::size_t OutgoingFrames::size() const {
  std::size_t total = 0;
  for (const std::string& part : parts) total += part.size();
  return total;
}

// ---- start and stop ----

bool ClipboardService::start() {
  std::lock_guard lock(state_lock_);
  enabled_ = true;
  if (running_) return true;
  auto control = std::make_shared<Control>();
  control->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  control->has_peers = !peers_.empty();
  // Nothing looks at the clipboard until the watcher's first look; one that can let go of
  // its connection opens it only then, on the watcher's thread.
  control->closable = parts_.clipboard && parts_.clipboard->set_watched(false);
  std::vector<std::uint16_t> tried;
  std::string last_error;
  std::optional<std::pair<UniqueFd, std::uint16_t>> bound;
  if (!control->wake_fd) {
    last_error = errno_text(errno);
  } else {
    for (std::uint16_t candidate : candidate_ports(parts_.port)) {
      tried.push_back(candidate);
      auto listening = listen_tcp({IpAddress::v4(0, 0, 0, 0), candidate});
      if (listening) {
        bound = std::move(*listening);
        break;
      }
      last_error = listening.error();
    }
  }
  auto could_not_listen = [&](const std::string& why) {
    log(fmt::format(
        "[ClipboardSync] Could not listen: {}. Copies from other computers won't arrive here.",
        why));
    return false;
  };
  if (!bound) {
    return could_not_listen(
        fmt::format("ports {} are all in use or refused ({})", fmt::join(tried, ", "), last_error));
  }
  try {
    listener_thread_ = std::thread(&ClipboardService::accept_loop, weak_from_this(), control,
                                   std::move(bound->first));
    if (parts_.clipboard) {
      watcher_thread_ = std::thread(&ClipboardService::watch_loop, weak_from_this(), control);
    }
  } catch (const std::system_error& error) {
    control->stop.store(true);
    control->wake.notify_all();
    (void)::eventfd_write(control->wake_fd.get(), 1);
    join_or_detach(listener_thread_);
    return could_not_listen(error.what());
  }
  bound_port_ = bound->second;
  running_ = true;
  control_ = std::move(control);
  log(fmt::format("[ClipboardSync] Started. Listening on TCP port {}.", bound_port_));
  return true;
}

void ClipboardService::stop() {
  std::shared_ptr<Control> control;
  std::thread listener, watcher;
  {
    std::lock_guard lock(state_lock_);
    enabled_ = false;
    if (!running_) return;
    running_ = false;
    control = std::move(control_);
    listener = std::move(listener_thread_);
    watcher = std::move(watcher_thread_);
  }
  {
    // Under the watcher's lock, so the watcher cannot miss the wake between test and wait.
    std::lock_guard lock(control->wake_lock);
    control->stop.store(true);
  }
  control->wake.notify_all();
  (void)::eventfd_write(control->wake_fd.get(), 1);
  join_or_detach(watcher);
  join_or_detach(listener);
  if (parts_.clipboard) parts_.clipboard->set_watched(false);
  log("[ClipboardSync] Stopped.");
}

bool ClipboardService::enabled() const {
  std::lock_guard lock(state_lock_);
  return enabled_;
}

bool ClipboardService::running() const { return state().first; }

std::pair<bool, std::uint16_t> ClipboardService::state() const {
  std::lock_guard lock(state_lock_);
  return {running_, bound_port_};
}

void ClipboardService::set_peers(std::vector<ClipboardPeer> peers) {
  const std::size_t count = peers.size();
  bool closable = false;
  {
    std::lock_guard lock(state_lock_);
    closable = control_ && control_->closable;
  }
  // Before the flag is set: a copy made once this returns counts past it and is sent. A
  // clipboard that lets go of its connection is counted by the watcher once it has opened it
  // again, never here: opening takes a while, and the caller is not the one to wait.
  const std::optional<std::int64_t> changes =
      parts_.clipboard && count > 0 && !closable ? parts_.clipboard->change_count() : std::nullopt;
  std::shared_ptr<Control> control;
  bool announce = true;
  {
    std::lock_guard lock(state_lock_);
    peers_ = std::move(peers);
    // Under the state lock too, so that two replacements at once leave the watcher's flag as
    // the list they leave.
    if (control_) {
      control = control_;
      std::lock_guard wake(control->wake_lock);
      if (count > 0 && !control->has_peers) control->count_at_first_peer = changes;
      control->has_peers = count > 0;
      // While the clipboard is closed, the new list is told once the watcher has it open and
      // counted: what is copied after the line is sent, what was copied before is not.
      if (control->closable && !control->watching && count > 0) {
        control->announce_pending = true;
        announce = false;
      } else {
        control->announce_pending = false;
      }
    }
  }
  if (control) control->wake.notify_all();
  if (announce) log_peer_count(count);
}

std::vector<ClipboardPeer> ClipboardService::peers() const {
  std::lock_guard lock(state_lock_);
  return peers_;
}

bool ClipboardService::is_peer_address(const IpAddress& ip) const {
  const IpAddress wanted = ip.canonical();
  std::lock_guard lock(state_lock_);
  return std::ranges::any_of(
      peers_, [&](const ClipboardPeer& peer) { return peer.address.ip.canonical() == wanted; });
}

bool ClipboardService::is_peer(const IpAddress& ip, std::string_view node_id,
                               std::string_view key) const {
  const IpAddress wanted = ip.canonical();
  std::lock_guard lock(state_lock_);
  return std::ranges::any_of(peers_, [&](const ClipboardPeer& peer) {
    return peer.address.ip.canonical() == wanted && eq_ignore_case(peer.node_id, node_id) &&
           peer.key == key;
  });
}

// ---- receiving ----

void ClipboardService::accept_loop(std::weak_ptr<ClipboardService> weak,
                                   std::shared_ptr<Control> control, UniqueFd listener) {
  set_thread_name("Veldrune clipboard listener");
  install_thread_signal_stack();
  pollfd fds[2] = {{listener.get(), POLLIN, 0}, {control->wake_fd.get(), POLLIN, 0}};
  while (!control->stop.load()) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (control->stop.load()) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    UniqueFd connection(
        ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
    if (control->stop.load()) break;
    if (!connection) {
      std::unique_lock lock(control->wake_lock);
      control->wake.wait_for(lock, kAcceptRetry, [&] { return control->stop.load(); });
      continue;
    }
    auto service = weak.lock();
    if (!service) break;
    auto remote = from_sockaddr(address);
    if (!remote) continue;
    auto shared_connection = std::make_shared<UniqueFd>(std::move(connection));
    service->run_task([service, shared_connection, ip = remote->ip.canonical()] {
      service->serve(std::move(*shared_connection), ip);
    });
  }
}

bool ClipboardService::reserve_connection(const IpAddress& ip) {
  std::lock_guard lock(connections_lock_);
  std::size_t& from_peer = connections_[ip];
  if (from_peer >= parts_.limits.per_peer || connection_total_ >= parts_.limits.total) {
    if (from_peer == 0) connections_.erase(ip);
    return false;
  }
  ++from_peer;
  ++connection_total_;
  return true;
}

std::size_t ClipboardService::open_connections() const {
  std::lock_guard lock(connections_lock_);
  return connection_total_;
}

void ClipboardService::release_connection(const IpAddress& ip) {
  std::lock_guard lock(connections_lock_);
  --connection_total_;
  if (auto it = connections_.find(ip); it != connections_.end() && --it->second == 0) {
    connections_.erase(it);
  }
}

std::unique_ptr<PeerSession> ClipboardService::prove_peer(UniqueFd connection,
                                                          const IpAddress& ip) {
  if (!parts_.identity) return nullptr;
  set_no_delay(connection.get());
  auto made = PeerSession::over_socket(std::move(connection), ip, false);
  if (!made) return nullptr;
  std::unique_ptr<PeerSession> session = std::move(*made);
  auto proven =
      prove_to_peer(*session, *parts_.identity, parts_.node_id, parts_.timings.frame_read,
                    [&](const WireMessage& hello) { return is_peer(ip, *hello.id, *hello.key); });
  if (proven && !*proven) {
    if (auto line = refusal_lines_.admit(fmt::format(
            "[ClipboardSync] Refused a connection from {}: '{}' is not the computer shared "
            "with there, or could not prove it.",
            ip.to_string(), loggable_text(proven->error().hello_id)))) {
      log(*line);
    }
  }
  if (!proven || !*proven || !grant_session(*session, **proven, kAccessClipboard)) {
    session->close_without_bye();
    return nullptr;
  }
  return session;
}

void ClipboardService::serve(UniqueFd connection, const IpAddress& ip) {
  if (!running()) return;
  if (!is_peer_address(ip)) return;
  if (!reserve_connection(ip)) return;
  struct Release {
    ClipboardService* service;
    IpAddress ip;
    ~Release() { service->release_connection(ip); }
  } release{this, ip};

  GiveBackLargeBuffers give_back;
  std::optional<std::string> html;
  std::expected<ClipFrame, ClipFrameError> frame;
  {
    // The connection closes with the session, before the clipboard is touched.
    std::unique_ptr<PeerSession> session = prove_peer(std::move(connection), ip);
    if (!session) return;
    SessionBytes reader(*session);
    session->set_read_timeout(parts_.timings.frame_read);
    frame = read_clip_frame(reader);
    if (frame && frame->format == kText) {
      session->set_read_timeout(parts_.timings.html_read);
      auto second = read_clip_frame(reader);
      if (second && second->format == kHtml) html = std::move(second->payload);
    }
    session->close_without_bye();
  }
  if (!frame) {
    if (frame.error().kind == ClipFrameError::bad_magic) {
      log("[ClipboardSync] Invalid magic — discarding.");
    } else if (frame.error().kind == ClipFrameError::bad_length) {
      log(fmt::format("[ClipboardSync] Payload length {} out of bounds — discarding.",
                      frame.error().length));
    }
    return;
  }
  log(fmt::format("[ClipboardSync] Received (fmt={}, {} bytes).", frame->format,
                  frame->payload.size()));
  give_back.note(frame->payload.size() + (html ? html->size() : 0));
  apply(frame->format, std::make_shared<const std::string>(std::move(frame->payload)), html, ip);
}

void ClipboardService::apply(std::uint8_t format, std::shared_ptr<const std::string> payload,
                             const std::optional<std::string>& html, const IpAddress& from) {
  std::lock_guard apply(apply_lock_);
  if (parts_.clipboard) put_on_clipboard(*parts_.clipboard, format, payload, html, from);
  // Taken once the content is on the clipboard, so that a paste here does not wait for the
  // digest of megabytes; the apply lock keeps the watcher from looking in between.
  const Sha256Digest digest = sha256(*payload);
  std::lock_guard lock(state_lock_);
  last_hash_ = digest;
}

void ClipboardService::put_on_clipboard(ClipboardAccess& clipboard, std::uint8_t format,
                                        const std::shared_ptr<const std::string>& shared,
                                        const std::optional<std::string>& html,
                                        const IpAddress& from) {
  const std::string& payload = *shared;
  if (format == kText) {
    // Valid text (nearly all of it) goes as it came: without formatting, in the very buffer it
    // was read into.
    const bool valid = is_valid_utf8(payload);
    const std::string text = valid ? std::string() : sanitize_utf8(payload);
    const std::string& put = valid ? payload : text;
    bool applied = html    ? clipboard.set_rich_text(put, sanitize_utf8(*html))
                   : valid ? clipboard.set_shared_text(shared)
                           : clipboard.set_text(put);
    if (applied) {
      log(fmt::format("[ClipboardSync] Applied text to clipboard ({} chars{}).", utf16_len(put),
                      html ? " with formatting" : ""));
    }
  } else if (format == kImage) {
    if (clipboard.set_image(payload)) {
      log(fmt::format("[ClipboardSync] Applied an image to clipboard ({} bytes).", payload.size()));
    } else {
      log("[ClipboardSync] An image was copied on another computer, but this system can't paste "
          "it yet.");
    }
  } else if (format == kOffer && parts_.sinks) {
    auto offer = read_file_offer(payload);
    if (!offer) {
      log("[ClipboardSync] A file offer could not be read — discarding.");
      return;
    }
    PasteCallback provider = parts_.sinks->paste_provider(from, *offer);
    if (clipboard.offer_files(*offer, std::move(provider))) {
      log(fmt::format("[ClipboardSync] {} copied {} ({} files): ready to paste here.",
                      offer->machine, items_summary(offer->items), offer->file_count));
    } else {
      log("[ClipboardSync] Files were copied on another computer, but this system can't paste "
          "them yet.");
    }
  }
}

// ---- watching and sending ----

void ClipboardService::watch_loop(std::weak_ptr<ClipboardService> weak,
                                  std::shared_ptr<Control> control) {
  set_thread_name("Veldrune clipboard watcher");
  install_thread_signal_stack();
  // The first look comes one interval after the start, peers or not: it takes what was copied
  // before the engine started, and sends it to the peers there are by then. Without a change
  // count nothing tells a copy made before a peer appeared from one made after, so such a
  // clipboard is looked at all the time.
  //
  // A clipboard that can let go of its connection is not watched while it sleeps, and not
  // opened at all for a first look without peers (that look would only take its content as
  // seen, which the look after the first peer's arrival does as well). Its count starts
  // afresh with each opening, so the look after an opening takes the content of then as seen.
  bool looked = false;
  bool watched = !control->closable;
  for (;;) {
    ClipboardTimings timings;
    std::shared_ptr<ClipboardAccess> clipboard;
    {
      auto service = weak.lock();
      if (!service) return;
      timings = service->parts_.timings;
      clipboard = service->parts_.clipboard;
    }
    std::optional<std::int64_t> seen_until;
    bool counts = false;
    if (looked) {
      auto service = weak.lock();
      if (!service) return;
      std::lock_guard lock(service->state_lock_);
      counts = control->closable || service->last_change_count_.has_value();
    }
    bool sleep = false;
    {
      // Decided with the flag that set_peers reads, so that a list it tells at once never
      // meets a clipboard about to close.
      std::lock_guard lock(control->wake_lock);
      sleep = counts && !control->has_peers;
      if (sleep) control->watching = false;
    }
    if (sleep && watched && control->closable) {
      clipboard->set_watched(false);
      watched = false;
    }
    bool has_peers = false;
    {
      std::unique_lock lock(control->wake_lock);
      if (sleep) {
        control->wake.wait(lock, [&] { return control->stop.load() || control->has_peers; });
        seen_until = control->count_at_first_peer;
      } else {
        control->wake.wait_for(lock, timings.watch_interval, [&] { return control->stop.load(); });
      }
      has_peers = control->has_peers;
    }
    if (control->stop.load()) return;
    if (!watched) {
      if (!looked && !has_peers) {
        looked = true;
        continue;
      }
      clipboard->set_watched(true);
      watched = true;
      if (looked) seen_until = clipboard->change_count();
      auto service = weak.lock();
      if (!service) return;
      service->now_watching(*control);
    }
    auto service = weak.lock();
    if (!service) return;
    service->watch_pass(seen_until);
    looked = true;
  }
}

void ClipboardService::now_watching(Control& control) {
  std::size_t count = 0;
  {
    std::lock_guard lock(state_lock_);
    std::lock_guard wake(control.wake_lock);
    control.watching = true;
    if (!control.announce_pending) return;
    control.announce_pending = false;
    count = peers_.size();
  }
  log_peer_count(count);
}

void ClipboardService::log_peer_count(std::size_t count) const {
  log(fmt::format("[ClipboardSync] Peer list updated: {} peer(s).", count));
}

void ClipboardService::watch_pass(std::optional<std::int64_t> seen_until) {
  ClipboardAccess* clipboard = parts_.clipboard.get();
  if (clipboard == nullptr) return;
  std::lock_guard apply(apply_lock_);
  bool may_send = true;
  const std::optional<std::int64_t> count = clipboard->change_count();
  if (count) {
    std::lock_guard lock(state_lock_);
    if (last_change_count_ == count) return;
    last_change_count_ = count;
    may_send = count != seen_until;
  }
  if (!(parts_.sinks && send_files(*clipboard, may_send))) send_content(*clipboard, may_send);
  // A look that takes the content as seen read it after the count: a copy made in between
  // would be taken as seen too and never sent. The clipboard counts a change before it can
  // answer with the new content, so a count that moved meanwhile tells; the next look then
  // reads the content again, free to send it.
  if (!may_send && clipboard->change_count() != count) {
    std::lock_guard lock(state_lock_);
    last_change_count_.reset();
    last_hash_.reset();
  }
}

bool ClipboardService::record_digest(const Sha256Digest& digest) {
  std::lock_guard lock(state_lock_);
  if (last_hash_ == digest) return false;
  last_hash_ = digest;
  return true;
}

std::optional<std::vector<ClipboardPeer>> ClipboardService::send_targets() const {
  std::lock_guard lock(state_lock_);
  if (!enabled_ || peers_.empty()) return std::nullopt;
  return peers_;
}

bool ClipboardService::send_files(ClipboardAccess& clipboard, bool may_send) {
  auto paths = clipboard.get_files();
  if (!paths || paths->empty()) return false;
  if (!record_digest(files_digest(*paths))) return true;
  auto offer = parts_.sinks->register_copy(*paths);
  if (!offer || !may_send) return true;
  auto targets = send_targets();
  if (!targets) return true;
  std::string text = file_offer_text(*offer);
  log(fmt::format("[ClipboardSync] Files copied ({}, {} files, {} bytes). Offering to {} peer(s).",
                  items_summary(offer->items), offer->file_count, offer->total_bytes,
                  targets->size()));
  OutgoingFrames frames;
  frames.add(kOffer, std::move(text));
  send_to_peers(shared_frames(std::move(frames)), *targets, false);
  return true;
}

void ClipboardService::send_content(ClipboardAccess& clipboard, bool may_send) {
  GiveBackLargeBuffers give_back;
  std::string content;
  std::uint8_t format = kText;
  if (auto text = clipboard.get_text(); text && !text->empty()) {
    content = std::move(*text);
  } else if (auto image = clipboard.get_image(); image && !image->empty()) {
    content = std::move(*image);
    format = kImage;
  } else {
    return;
  }
  give_back.note(content.size());
  if (content.size() > kMaxClipPayload) {
    // Never sent: every receiver would discard it. Said once per content.
    if (record_digest(sha256(content))) {
      log(fmt::format("[ClipboardSync] The copied {} is too large to share ({} MB).",
                      format == kText ? "text" : "image", content.size() >> 20));
    }
    return;
  }
  if (!record_digest(sha256(content)) || !may_send) return;
  auto targets = send_targets();
  if (!targets) return;
  const std::size_t content_size = content.size();
  OutgoingFrames frames;
  frames.add(format, std::move(content));
  const char* note = "";
  if (format == kText) {
    auto html = clipboard.get_html();
    if (html && !html->empty() && content_size + html->size() <= kMaxClipPayload) {
      frames.add(kHtml, std::move(*html));
      note = "with formatting, ";
    }
  }
  log(
      fmt::format("[ClipboardSync] Clipboard changed (fmt={}, {}{} bytes). Broadcasting to {} "
                  "peer(s).",
                  format, note, content_size, targets->size()));
  send_to_peers(shared_frames(std::move(frames)), *targets, true);
}

void ClipboardService::send_to_peers(std::shared_ptr<const OutgoingFrames> frames,
                                     const std::vector<ClipboardPeer>& peers,
                                     bool log_success) const {
  for (const ClipboardPeer& peer : peers) {
    const std::string where = peer.address.to_string();
    auto send = [frames, peer, where, log = parts_.log, identity = parts_.identity,
                 own_id = parts_.node_id, timeout = parts_.timings.send, log_success] {
      auto say = [&](const std::string& line) {
        if (log) log(line);
      };
      auto failed = [&](const std::string& why) {
        say(fmt::format("[ClipboardSync] Send to {} failed: {}", where, why));
      };
      if (!identity) return failed("this computer has no identity key");
      // Only the computer that proves the peer's key gets the copy.
      auto session =
          open_peer_session(peer.address.ip, peer.address.port, *identity, own_id, peer.node_id,
                            peer.key, timeout, std::string("Clipboard"), timeout);
      if (!session) return failed(session.error());
      IoResult<> sent;
      for (const std::string& part : frames->parts) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(part.data());
        if (sent) sent = (*session)->write_raw({bytes, part.size()});
      }
      if (sent) sent = (*session)->flush();
      (*session)->close_without_bye();
      if (!sent) return failed(sent.error().text);
      if (log_success) {
        say(fmt::format("[ClipboardSync] Sent {} bytes to {}.", frames->size() - kClipHeaderSize,
                        where));
      }
    };
    if (!run_task(std::move(send))) {
      log(fmt::format("[ClipboardSync] Send to {} failed: {}", where, "failed to spawn thread"));
    }
  }
}

bool ClipboardService::run_task(std::function<void()> task) const {
  return parts_.run_task ? parts_.run_task(std::move(task)) : run_on_task_thread(std::move(task));
}

}  // namespace veldrune
