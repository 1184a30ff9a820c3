// The clipboard sync service: keeps the clipboards of the computers that share it together.
//
// A copy made here (text with or without formatting, an image, or files) goes to every peer
// as clipboard frames over one short TCP connection per peer and change; copied files travel
// as a file offer whose files are fetched only when pasted. Before any frame both ends of a
// connection prove their identity keys with the peer-session handshake (hello, challenge,
// auth, ready): the sender sends only to the computer that proves the key the peer is known
// by, and the receiver reads only from a peer that proves its key from the peer's address.
// Three kinds of threads: the listener, which accepts connections from the peers' addresses
// only; one reader per accepted connection, which puts what arrives on this clipboard; and
// the watcher, which looks at the
// local clipboard twice a second and sends what changed. With no peer to send to and a
// clipboard that counts its changes, the watcher sleeps until a peer appears; what was copied
// before that is then taken as seen, not sent, as a look without peers would have taken it.
// While it sleeps the clipboard is not watched, so one that can (X11) closes its connection
// unless it serves content that came from a peer.
//
// The digest of the last content sent or received keeps a copy from bouncing back: the
// reader records it before the watcher's next look, and the watcher never sends content
// whose digest equals it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/peer_services.hpp"
#include "core/unique_fd.hpp"
#include "daemon/platform/platform.hpp"
#include "daemon/sharing/clipboard_peer.hpp"

namespace veldrune {

inline constexpr std::uint16_t kClipboardPort = 54323;

// What the service asks of the copied-files side. Both are optional together.
struct ClipOfferSinks {
  // Registers files copied here; the offer to send, or none when nothing may be offered.
  std::function<std::optional<FileOffer>(const std::vector<std::string>& paths)> register_copy;
  // The provider that fetches a received offer's files when the user pastes.
  std::function<PasteCallback(const IpAddress& sender, const FileOffer& offer)> paste_provider;
};

// The frames of one change as they go out: each header and payload apart, so that a payload
// of megabytes is sent from the buffer it was read into rather than copied behind its header.
struct OutgoingFrames {
  std::vector<std::string> parts;

  void add(std::uint8_t format, std::string payload);
  // Bytes on the wire, headers included.
  std::size_t size() const;
};

struct ClipboardTimings {
  std::chrono::milliseconds watch_interval{500};
  std::chrono::milliseconds frame_read{5000};  // the handshake, then each read of the first frame
  std::chrono::milliseconds html_read{2000};   // waiting for the formatting frame
  std::chrono::milliseconds send{3000};        // connecting, the handshake, and each write
};

// Connections served at once. Each may hold up to 64 MiB (text and its formatting); a
// connection beyond a limit is closed without being read.
struct ClipboardLimits {
  std::size_t per_peer = 4;
  std::size_t total = 16;
};

struct ClipboardServiceParts {
  // None: the service listens but applies nothing and watches nothing.
  std::shared_ptr<ClipboardAccess> clipboard;
  // This computer's identity, proven on every connection; without one nothing is sent or
  // served.
  std::shared_ptr<const Identity> identity;
  std::string node_id;
  std::function<void(const std::string&)> log;
  std::uint16_t port = kClipboardPort;
  std::optional<ClipOfferSinks> sinks;
  // Runs a connection's reader or a send on a thread that nothing joins; false when none
  // could be made. Unset: the process's task threads.
  std::function<bool(std::function<void()>)> run_task;
  ClipboardTimings timings{};
  ClipboardLimits limits{};
};

class ClipboardService : public std::enable_shared_from_this<ClipboardService> {
 public:
  static std::shared_ptr<ClipboardService> create(ClipboardServiceParts parts);
  ~ClipboardService();
  ClipboardService(const ClipboardService&) = delete;
  ClipboardService& operator=(const ClipboardService&) = delete;

  // Sets the enabled flag, binds the first free port of candidate_ports(port) and starts the
  // listener and (with a clipboard) the watcher. False when nothing bound or a thread could
  // not start (logged); the service then stays enabled but not running.
  bool start();
  // Clears enabled and running, wakes and joins the watcher and the listener (never by way of
  // the network), and logs the stop. Connection and sending threads are not waited for.
  void stop();

  bool enabled() const;
  bool running() const;
  // (running, bound port) under the state lock, as the announcement reads them.
  std::pair<bool, std::uint16_t> state() const;
  // The port start() was asked for.
  std::uint16_t requested_port() const { return parts_.port; }

  // Replaces the peers (sent to in this order) and logs their number. Connections are served
  // only from a peer's address, and only once the computer there proved that peer's key.
  void set_peers(std::vector<ClipboardPeer> peers);
  std::vector<ClipboardPeer> peers() const;
  // Connections being read or applied now.
  std::size_t open_connections() const;

 private:
  explicit ClipboardService(ClipboardServiceParts parts) : parts_(std::move(parts)) {}

  // Shared with the listener and watcher threads, which hold the service only weakly.
  struct Control {
    std::atomic<bool> stop{false};
    std::mutex wake_lock;
    std::condition_variable wake;
    UniqueFd wake_fd;        // eventfd: readable once stop is set
    bool has_peers = false;  // guarded by wake_lock
    // Whether the clipboard lets go of its connection while not watched; set at the start.
    bool closable = false;
    // Such a clipboard's watcher has it open and counted (it is set false before letting go).
    bool watching = false;          // guarded by wake_lock
    bool announce_pending = false;  // guarded by wake_lock: the peer list's line waits for it
    // The clipboard's change count when the first peer appeared.
    std::optional<std::int64_t> count_at_first_peer;  // guarded by wake_lock
  };

  static void accept_loop(std::weak_ptr<ClipboardService> weak, std::shared_ptr<Control> control,
                          UniqueFd listener);
  static void watch_loop(std::weak_ptr<ClipboardService> weak, std::shared_ptr<Control> control);

  void serve(UniqueFd connection, const IpAddress& ip);
  // Puts what arrived on the clipboard, then records its digest as the last one.
  void apply(std::uint8_t format, std::shared_ptr<const std::string> payload,
             const std::optional<std::string>& html, const IpAddress& from);
  void put_on_clipboard(ClipboardAccess& clipboard, std::uint8_t format,
                        const std::shared_ptr<const std::string>& payload,
                        const std::optional<std::string>& html, const IpAddress& from);
  // A pass after a sleep gets the change count at the first peer's arrival: content no newer
  // than that is recorded as seen and not sent.
  void watch_pass(std::optional<std::int64_t> seen_until);
  // The watcher has opened the clipboard again and counted it: tells a peer list held back.
  void now_watching(Control& control);
  void log_peer_count(std::size_t count) const;
  bool send_files(ClipboardAccess& clipboard, bool may_send);
  void send_content(ClipboardAccess& clipboard, bool may_send);
  // Stores the digest as the last one; false when it equals the one stored before.
  bool record_digest(const Sha256Digest& digest);
  // A copy of the peers when enabled and there are any.
  std::optional<std::vector<ClipboardPeer>> send_targets() const;
  void send_to_peers(std::shared_ptr<const OutgoingFrames> frames,
                     const std::vector<ClipboardPeer>& peers, bool log_success) const;
  // A peer with this node id (ignoring case) and key is at the address.
  bool is_peer(const IpAddress& ip, std::string_view node_id, std::string_view key) const;
  bool is_peer_address(const IpAddress& ip) const;
  // The connection as a session whose peer proved the key of the peer at its address; null
  // (and closed) when it did not.
  std::unique_ptr<PeerSession> prove_peer(UniqueFd connection, const IpAddress& ip);
  bool run_task(std::function<void()> task) const;
  // Counts a connection from the address; false at a limit.
  bool reserve_connection(const IpAddress& ip);
  void release_connection(const IpAddress& ip);
  void log(const std::string& line) const {
    if (parts_.log) parts_.log(line);
  }

  const ClipboardServiceParts parts_;

  // Held while received content is applied and for each watcher pass, so the two never
  // interleave.
  std::mutex apply_lock_;

  mutable std::mutex state_lock_;
  std::optional<std::int64_t> last_change_count_;  // guarded by state_lock_
  std::vector<ClipboardPeer> peers_;               // guarded by state_lock_
  std::optional<Sha256Digest> last_hash_;          // guarded by state_lock_
  bool enabled_ = false;                           // guarded by state_lock_
  bool running_ = false;                           // guarded by state_lock_
  std::uint16_t bound_port_ = 0;                   // guarded by state_lock_
  std::shared_ptr<Control> control_;               // guarded by state_lock_
  std::thread listener_thread_;                    // guarded by state_lock_
  std::thread watcher_thread_;                     // guarded by state_lock_

  // A refused connection can come from anyone at a peer's address: its lines share one
  // allowance a minute.
  mutable LogLimiter refusal_lines_{kPeerLinesPerMinute};

  mutable std::mutex connections_lock_;
  std::map<IpAddress, std::size_t> connections_;  // guarded by connections_lock_
  std::size_t connection_total_ = 0;              // guarded by connections_lock_
};

}  // namespace veldrune
