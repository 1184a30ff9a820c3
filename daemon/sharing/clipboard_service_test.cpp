#include "daemon/sharing/clipboard_service.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>

#include "core/clip/clip_frame.hpp"
#include "core/clip/file_offer.hpp"
#include "core/peers/peer_client.hpp"
#include "core/testing/log_lines.hpp"

namespace veldrune {
namespace {

using testing::LogLines;

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kDeadline = 10s;
// The service's own time-outs, where a test does not wait for one: long enough that only a
// peer that stops sending ends a read, however slowly a loaded machine moves a large copy.
constexpr auto kUnhurried = 8s;

// A clipboard in memory that records what is put on it.
class MemoryClipboard final : public ClipboardAccess {
 public:
  // What the person copies.
  // From now on every change is counted, as the X11 clipboard counts them.
  void count_changes() {
    std::lock_guard lock(mutex_);
    counting_ = true;
  }
  // A watcher's look starts with the count where there is one, else with the text.
  std::optional<std::int64_t> change_count() override {
    std::lock_guard lock(mutex_);
    if (!counting_) return std::nullopt;
    ++looks_;
    changed_.notify_all();
    return changes_;
  }

  void copy_text(std::string text, std::optional<std::string> html = std::nullopt) {
    std::lock_guard lock(mutex_);
    ++changes_;
    text_ = std::move(text);
    html_ = std::move(html);
    image_.reset();
  }
  void copy_image(std::string png) {
    std::lock_guard lock(mutex_);
    ++changes_;
    text_.reset();
    html_.reset();
    image_ = std::move(png);
  }
  void copy_files(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    ++changes_;
    files_ = std::move(paths);
  }

  // The person copies `text` just as the watcher's next read of the text begins, after the
  // watcher read the count: the read already gets the new text, counted as the X11 clipboard
  // counts a change before it can answer with the new owner's content.
  void copy_at_next_read(std::string text) {
    std::lock_guard lock(mutex_);
    copy_at_read_ = std::move(text);
  }

  std::optional<std::string> get_text() override {
    std::lock_guard lock(mutex_);
    if (!counting_) ++looks_;
    ++reads_;
    if (copy_at_read_) {
      ++changes_;
      text_ = std::exchange(copy_at_read_, std::nullopt);
      html_.reset();
      image_.reset();
    }
    changed_.notify_all();
    return text_;
  }
  // Waits until the text has been read `count` times in all.
  bool wait_read(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return reads_ >= count; });
  }
  bool set_text(const std::string& text) override { return put("text:" + text, text, {}); }
  std::optional<std::vector<std::string>> get_files() override {
    std::lock_guard lock(mutex_);
    return files_;
  }
  bool offer_files(const FileOffer& offer, PasteCallback paste) override {
    std::lock_guard lock(mutex_);
    applied_.push_back("offer:" + offer.offer_id + ":" + items_summary(offer.items));
    paste_ = std::move(paste);
    changed_.notify_all();
    return true;
  }
  std::optional<std::string> get_html() override {
    std::lock_guard lock(mutex_);
    return html_;
  }
  bool set_rich_text(const std::string& text, const std::string& html) override {
    return put("rich:" + text + "|" + html, text, html);
  }
  std::optional<std::string> get_image() override {
    std::lock_guard lock(mutex_);
    return image_;
  }
  bool set_image(const std::string& png) override {
    std::lock_guard lock(mutex_);
    applied_.push_back("image:" + std::to_string(png.size()));
    changed_.notify_all();
    return true;
  }

  std::vector<std::string> applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  bool wait_applied(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return applied_.size() >= count; });
  }
  // Waits until the watcher has looked at the clipboard at least `count` times in all.
  bool wait_looked(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return looks_ >= count; });
  }
  // Waits until the watcher has looked at the clipboard `passes` more times.
  bool wait_looks(int passes, SteadyClock::duration deadline = kDeadline) {
    std::unique_lock lock(mutex_);
    const int until = looks_ + passes;
    return changed_.wait_for(lock, deadline, [&] { return looks_ >= until; });
  }

 private:
  bool put(std::string record, const std::string& text, std::optional<std::string> html) {
    std::lock_guard lock(mutex_);
    ++changes_;
    applied_.push_back(std::move(record));
    text_ = text;  // what the receiving watcher then sees on its own clipboard
    html_ = std::move(html);
    changed_.notify_all();
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> text_, html_, image_;
  std::optional<std::vector<std::string>> files_;
  std::vector<std::string> applied_;
  PasteCallback paste_;
  int looks_ = 0;
  int reads_ = 0;
  std::optional<std::string> copy_at_read_;
  bool counting_ = false;
  std::int64_t changes_ = 0;
};

// A computer of its own: node id and identity key.
struct ClipboardComputer {
  std::string node_id;
  std::shared_ptr<const Identity> identity = generate_identity();
  const std::string& key() const { return public_key_text(*identity); }
  ClipboardPeer at(const SocketAddress& address) const { return {node_id, key(), address}; }
};

// What the offer sinks saw. Reader and sending threads may outlive a test, so everything
// they reach is shared.
struct Sinks {
  std::mutex mutex;
  std::vector<std::vector<std::string>> registered;  // guarded by mutex
  std::vector<std::string> providers;                // guarded by mutex
};

int next_side_number() {
  static std::atomic<int> sides = 0;
  return ++sides;
}

// One computer's clipboard service on loopback, on a port the system chooses.
struct ClipboardSide {
  explicit ClipboardSide(ClipboardLimits limits = {}, bool with_clipboard = true,
                         std::chrono::milliseconds frame_read = kUnhurried, bool counting = false) {
    if (counting) clipboard->count_changes();
    ClipboardServiceParts parts;
    if (with_clipboard) parts.clipboard = clipboard;
    parts.identity = self.identity;
    parts.node_id = self.node_id;
    parts.log = [log = log_lines](const std::string& line) { log->add(line); };
    parts.port = 0;
    parts.timings = {20ms, frame_read, kUnhurried, kUnhurried};
    parts.limits = limits;
    parts.sinks = ClipOfferSinks{
        [seen = sinks](const std::vector<std::string>& paths) -> std::optional<FileOffer> {
          std::lock_guard lock(seen->mutex);
          seen->registered.push_back(paths);
          FileOffer offer{.items = {{"a.txt", false, 3, 1}}, .file_count = 1, .total_bytes = 3};
          offer.offer_id = "offer" + std::to_string(seen->registered.size());
          offer.machine = "Copier";
          return offer;
        },
        [seen = sinks](const IpAddress& sender, const FileOffer& offer) -> PasteCallback {
          std::lock_guard lock(seen->mutex);
          seen->providers.push_back(sender.to_string() + " " + offer.offer_id);
          return [] { return std::vector<std::string>{}; };
        }};
    service = ClipboardService::create(std::move(parts));
    EXPECT_TRUE(service->start());
  }
  // Stopped here, as the engine stops it, so the watcher is joined before the test returns.
  // Left to the destructor, the last reference may be the watcher's own: the service then
  // ends on that thread, which nothing joins, and a pass still hashing a large copy can
  // outlive the process's static objects.
  ~ClipboardSide() { service->stop(); }
  ClipboardSide(const ClipboardSide&) = delete;
  ClipboardSide& operator=(const ClipboardSide&) = delete;
  SocketAddress address() const { return {IpAddress::loopback_v4(), service->state().second}; }
  // How another computer lists this one.
  ClipboardPeer as_peer() const { return self.at(address()); }
  std::vector<std::string> providers() const {
    std::lock_guard lock(sinks->mutex);
    return sinks->providers;
  }
  std::size_t registered() const {
    std::lock_guard lock(sinks->mutex);
    return sinks->registered.size();
  }

  ClipboardComputer self{"pc-" + std::to_string(next_side_number())};
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<LogLines> log_lines = std::make_shared<LogLines>();
  LogLines& log = *log_lines;
  std::shared_ptr<Sinks> sinks = std::make_shared<Sinks>();
  std::shared_ptr<ClipboardService> service;
};

TEST(ClipboardSync, TextWithFormattingArrivesOnceAndDoesNotBounce) {
  ClipboardSide a, b;
  a.service->set_peers({b.as_peer()});
  b.service->set_peers({a.as_peer()});
  a.clipboard->copy_text("hello", "<b>hello</b>");
  ASSERT_TRUE(b.clipboard->wait_applied(1)) << a.log.text();
  EXPECT_EQ(b.clipboard->applied(), (std::vector<std::string>{"rich:hello|<b>hello</b>"}));
  EXPECT_TRUE(
      b.log.wait_for("[ClipboardSync] Applied text to clipboard (5 chars with formatting)."));
  EXPECT_TRUE(a.log.wait_for(
      "[ClipboardSync] Clipboard changed (fmt=1, with formatting, 5 bytes). Broadcasting to 1 "
      "peer(s)."));
  EXPECT_TRUE(a.log.wait_for("[ClipboardSync] Sent 26 bytes to 127.0.0.1:"));

  // B's watcher now sees the text on its own clipboard and keeps it; A sees it unchanged.
  ASSERT_TRUE(b.clipboard->wait_looks(3));
  ASSERT_TRUE(a.clipboard->wait_looks(3));
  EXPECT_TRUE(a.clipboard->applied().empty());
  EXPECT_EQ(b.log.count("Broadcasting"), 0u);
  EXPECT_EQ(a.log.count("Broadcasting"), 1u);

  // Something else, then the first text again: both are sent.
  a.clipboard->copy_text("other");
  ASSERT_TRUE(b.clipboard->wait_applied(2));
  a.clipboard->copy_text("hello");
  ASSERT_TRUE(b.clipboard->wait_applied(3));
  EXPECT_EQ(b.clipboard->applied()[1], "text:other");
  EXPECT_EQ(b.clipboard->applied()[2], "text:hello");
}

TEST(ClipboardSync, ContentTooLargeToShareIsNeverSentAndSaidOnce) {
  ClipboardSide a, b;
  a.service->set_peers({b.as_peer()});
  b.service->set_peers({a.as_peer()});
  struct Case {
    bool image;
    std::size_t size;
    const char* line;
  };
  for (const Case c :
       {Case{true, 40u << 20, "The copied image is too large to share (40 MB)."},
        Case{false, (32u << 20) + 1, "The copied text is too large to share (32 MB)."}}) {
    if (c.image) {
      a.clipboard->copy_image(std::string(c.size, 'p'));
    } else {
      a.clipboard->copy_text(std::string(c.size, 't'));
    }
    ASSERT_TRUE(a.log.wait_for(c.line));
    ASSERT_TRUE(a.clipboard->wait_looks(3));
    EXPECT_EQ(a.log.count(c.line), 1u);
  }
  // An image of exactly the limit travels.
  a.clipboard->copy_image(std::string(32u << 20, 'q'));
  ASSERT_TRUE(b.clipboard->wait_applied(1));
  EXPECT_EQ(b.clipboard->applied(), (std::vector<std::string>{"image:33554432"}));
  EXPECT_EQ(a.log.count("Broadcasting"), 1u);
}

// A clipboard that counts its changes is looked at (every 20 ms here) only while there is a
// peer to send to, and a copy made while there was none is not sent when one appears.
TEST(ClipboardSync, TheClipboardIsWatchedOnlyWhileItHasPeersAndCopiesMadeAloneStayHere) {
  // Ten of the watcher's intervals: a watcher still looking would look several times.
  constexpr auto kQuiet = 200ms;
  ClipboardSide a({}, true, kUnhurried, /*counting=*/true), b;
  b.service->set_peers({a.as_peer()});
  a.clipboard->copy_text("early");
  ASSERT_TRUE(a.clipboard->wait_looked(1));  // the look at start
  a.clipboard->copy_text("alone");
  EXPECT_FALSE(a.clipboard->wait_looks(1, kQuiet)) << "looked with no peer";

  a.service->set_peers({b.as_peer()});
  ASSERT_TRUE(a.clipboard->wait_looks(3));
  EXPECT_EQ(a.log.count("Broadcasting"), 0u);
  a.clipboard->copy_text("late");
  ASSERT_TRUE(b.clipboard->wait_applied(1));
  EXPECT_EQ(b.clipboard->applied(), (std::vector<std::string>{"text:late"}));

  // The last peer leaves: at most the look under way when it left.
  a.service->set_peers({});
  EXPECT_FALSE(a.clipboard->wait_looks(2, kQuiet)) << "looked after the last peer left";
  // The peer back (a computer takes copies only from its peers): what it sends lands and is not
  // sent back.
  a.service->set_peers({b.as_peer()});
  b.clipboard->copy_text("from b");
  ASSERT_TRUE(a.clipboard->wait_applied(1));
  EXPECT_EQ(a.clipboard->applied(), (std::vector<std::string>{"text:from b"}));
  a.clipboard->copy_text("again");
  ASSERT_TRUE(b.clipboard->wait_applied(2));
  EXPECT_EQ(b.clipboard->applied()[1], "text:again");
  EXPECT_EQ(a.log.count("Broadcasting"), 2u);
}

// When the first peer appears, the look that takes what was copied alone as seen reads the
// count and then the content: a copy landing between the two is the person's new copy, which
// the peer gets.
TEST(ClipboardSync, ACopyMadeWhileTheFirstPeersLookReadsIsSent) {
  ClipboardSide a({}, true, kUnhurried, /*counting=*/true), b;
  b.service->set_peers({a.as_peer()});
  ASSERT_TRUE(a.clipboard->wait_read(1));  // the look at start, which finds nothing to send
  a.clipboard->copy_text("alone");
  a.clipboard->copy_at_next_read("just now");
  a.service->set_peers({b.as_peer()});
  ASSERT_TRUE(b.clipboard->wait_applied(1));
  EXPECT_EQ(b.clipboard->applied(), (std::vector<std::string>{"text:just now"}));
}

TEST(ClipboardSync, CopiedFilesTravelAsAnOfferOncePerChange) {
  ClipboardSide a, b;
  a.service->set_peers({b.as_peer()});
  b.service->set_peers({a.as_peer()});
  a.clipboard->copy_files({"/home/u/a.txt"});
  ASSERT_TRUE(b.clipboard->wait_applied(1)) << a.log.text();
  EXPECT_EQ(b.clipboard->applied(), (std::vector<std::string>{"offer:offer1:a.txt"}));
  EXPECT_EQ(b.providers(), (std::vector<std::string>{"127.0.0.1 offer1"}));
  EXPECT_TRUE(a.log.wait_for(
      "[ClipboardSync] Files copied (a.txt, 1 files, 3 bytes). Offering to 1 peer(s)."));
  EXPECT_TRUE(
      b.log.wait_for("[ClipboardSync] Copier copied a.txt (1 files): ready to paste here."));
  // Files on the clipboard hide its text; the same list is offered once.
  a.clipboard->copy_text("ignored while files are copied");
  ASSERT_TRUE(a.clipboard->wait_looks(0));
  ASSERT_TRUE(a.log.wait_for("Offering"));
  a.clipboard->copy_files({"/home/u/b.txt"});
  ASSERT_TRUE(b.clipboard->wait_applied(2));
  EXPECT_EQ(a.registered(), 2u);
  EXPECT_EQ(a.log.count("Broadcasting"), 0u);
}

// ---- what arrives from outside ----

UniqueFd connect_from(const std::string& source, const SocketAddress& to) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_storage remote{};
  socklen_t length = to_sockaddr(to, remote);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), length), 0);
  return fd;
}

void send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the far end may close early; that is what some cases test
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// True once the far end closed the connection (within the deadline).
bool closed_by_far_end(int fd, std::chrono::milliseconds limit = kDeadline) {
  auto until = SteadyClock::now() + limit;
  char byte;
  while (SteadyClock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) return ::recv(fd, &byte, 1, 0) <= 0;
  }
  return false;
}

bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::string header(std::string_view magic, std::uint32_t length, std::uint8_t format) {
  std::string out(magic);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  out.push_back(static_cast<char>(format));
  return out;
}

// A connection from `source` to the service of `to` on which `who` proved its key. The test
// writes the frames on `fd` (the session's own socket) and ends them with a half close.
struct ProvenConnection {
  UniqueFd fd;
  std::unique_ptr<PeerSession> session;
};
std::expected<ProvenConnection, std::string> proven_connection(const ClipboardComputer& who,
                                                               const std::string& source,
                                                               const ClipboardSide& to) {
  UniqueFd connection = connect_from(source, to.address());
  UniqueFd fd(::dup(connection.get()));
  auto session =
      handshake_over(std::move(connection), *IpAddress::parse(source), *who.identity, who.node_id,
                     to.self.node_id, to.self.key(), std::string("Clipboard"), kUnhurried);
  if (!session) return std::unexpected(session.error());
  return ProvenConnection{std::move(fd), std::move(*session)};
}

// Lists `who` at `source` as the only peer of `side` (the port is where `side` would send).
void list_peer(ClipboardSide& side, const ClipboardComputer& who,
               const char* source = "127.0.0.1") {
  side.service->set_peers({who.at({*IpAddress::parse(source), 9})});
}

TEST(ClipboardSync, EachFrameFromAPeerGetsItsAnswer) {
  const std::string offer = file_offer_text(
      {.items = {{"x.bin", false, 1, 1}}, .file_count = 1, .total_bytes = 1, .offer_id = "abc"});
  struct Case {
    const char* what;
    std::string bytes;
    std::string line;     // logged
    std::string applied;  // put on the clipboard, or empty
  };
  const std::vector<Case> cases = {
      {"length 0", header("VDCB", 0, 1), "Payload length 0 out of bounds — discarding.", ""},
      {"length above 32 MiB", header("VDCB", (32u << 20) + 1, 1),
       "Payload length 33554433 out of bounds — discarding.", ""},
      {"wrong magic", header("VDCX", 2, 1) + "hi", "Invalid magic — discarding.", ""},
      {"text alone", write_clip_frame(1, "plain"), "Received (fmt=1, 5 bytes).", "text:plain"},
      {"text, then not formatting", write_clip_frame(1, "t2") + write_clip_frame(2, "png"),
       "Received (fmt=1, 2 bytes).", "text:t2"},
      {"text with invalid UTF-8", write_clip_frame(1, "a\xFF"), "Received (fmt=1, 2 bytes).",
       "text:a\xEF\xBF\xBD"},
      {"formatting alone", write_clip_frame(4, "<i>x</i>"), "Received (fmt=4, 8 bytes).", ""},
      {"unknown format", write_clip_frame(9, "?"), "Received (fmt=9, 1 bytes).", ""},
      {"an offer that does not read", write_clip_frame(3, "{\"offer\":\"a-b\"}"),
       "A file offer could not be read — discarding.", ""},
      {"an offer", write_clip_frame(3, offer), "ready to paste here.", "offer:abc:x.bin"},
  };
  ClipboardSide b;
  const ClipboardComputer peer{"pc-peer"};
  list_peer(b, peer);
  std::size_t applied = 0;
  for (const Case& c : cases) {
    const std::size_t lines = b.log.count(c.line);
    auto connection = proven_connection(peer, "127.0.0.1", b);
    ASSERT_TRUE(connection) << c.what << ": " << connection.error();
    send_bytes(connection->fd.get(), c.bytes);
    ::shutdown(connection->fd.get(), SHUT_WR);
    ASSERT_TRUE(b.log.wait_for(c.line, lines + 1)) << c.what << "\n" << b.log.text();
    ASSERT_TRUE(closed_by_far_end(connection->fd.get())) << c.what;
    if (!c.applied.empty()) {
      ASSERT_TRUE(b.clipboard->wait_applied(++applied)) << c.what;
      EXPECT_EQ(b.clipboard->applied().back(), c.applied) << c.what;
    }
  }
  EXPECT_EQ(b.clipboard->applied().size(), applied);
}

// Only a peer's address gets a handshake, and only the computer that proves the key the peer
// is listed with gets to send a frame; stalls and cut frames end quietly.
TEST(ClipboardSync, StrangersImpostorsAndStalledOrCutConnectionsAreClosedQuietly) {
  // Stalls are ended by the read time-out, set short here.
  ClipboardSide b({}, true, 300ms);
  const ClipboardComputer peer{"pc-peer"};
  list_peer(b, peer);
  // An address that is no peer's is never read from.
  UniqueFd stranger = connect_from("127.0.0.2", b.address());
  send_bytes(stranger.get(), write_clip_frame(1, "from a stranger"));
  EXPECT_TRUE(closed_by_far_end(stranger.get()));
  // The peer's node id and public key, from its address, without its secret: refused before
  // any frame, with a line.
  ClipboardComputer impostor = peer;
  impostor.identity = generate_identity();
  auto refused = proven_connection(impostor, "127.0.0.1", b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown computer");
  EXPECT_TRUE(b.log.wait_for("[ClipboardSync] Refused a connection from 127.0.0.1: 'pc-peer'"));
  // Frames sent without a handshake are no hello.
  UniqueFd unproven = connect_from("127.0.0.1", b.address());
  send_bytes(unproven.get(), write_clip_frame(1, "no handshake"));
  ::shutdown(unproven.get(), SHUT_WR);
  EXPECT_TRUE(closed_by_far_end(unproven.get()));
  // A stalled handshake and a cut payload end their connections without a line.
  UniqueFd stalled = connect_from("127.0.0.1", b.address());
  send_bytes(stalled.get(), "VDC");
  EXPECT_TRUE(closed_by_far_end(stalled.get()));
  auto cut = proven_connection(peer, "127.0.0.1", b);
  ASSERT_TRUE(cut) << cut.error();
  send_bytes(cut->fd.get(), header("VDCB", 100, 1) + "only part");
  ::shutdown(cut->fd.get(), SHUT_WR);
  EXPECT_TRUE(closed_by_far_end(cut->fd.get()));
  EXPECT_EQ(b.log.count("Received"), 0u) << b.log.text();
  EXPECT_EQ(b.log.count("discarding"), 0u);
  EXPECT_TRUE(b.clipboard->applied().empty());
  // The next frame from the peer is served as ever.
  auto fine = proven_connection(peer, "127.0.0.1", b);
  ASSERT_TRUE(fine) << fine.error();
  send_bytes(fine->fd.get(), write_clip_frame(1, "fine"));
  ::shutdown(fine->fd.get(), SHUT_WR);
  ASSERT_TRUE(b.clipboard->wait_applied(1));
}

// A copy goes only to the computer that proves the key its peer entry names: a service
// answering at the peer's address with another identity gets nothing.
TEST(ClipboardSync, CopiesGoOnlyToTheComputerThatProvesThePeersKey) {
  ClipboardSide a, b;
  b.service->set_peers({a.as_peer()});
  ClipboardPeer wrong_key = b.as_peer();
  wrong_key.key = ClipboardComputer{"other"}.key();
  a.service->set_peers({wrong_key});
  a.clipboard->copy_text("secret");
  EXPECT_TRUE(a.log.wait_for(fmt::format(
      "[ClipboardSync] Send to {} failed: the computer answering has a different identity key",
      b.address().to_string())))
      << a.log.text();
  // Under the right key the next copy arrives; the first never did.
  a.service->set_peers({b.as_peer()});
  a.clipboard->copy_text("for b");
  ASSERT_TRUE(b.clipboard->wait_applied(1)) << a.log.text();
  EXPECT_EQ(b.clipboard->applied(), (std::vector<std::string>{"text:for b"}));
}

TEST(ClipboardSync, ConnectionsAreCappedPerPeerAndInAll) {
  // Stalled connections stay open for their whole read time-out of 20 s.
  ClipboardSide b({.per_peer = 2, .total = 3}, true, 20s);
  const ClipboardComputer peer{"pc-peer"};
  b.service->set_peers({peer.at({*IpAddress::parse("127.0.0.1"), 9}),
                        ClipboardComputer{"pc-2"}.at({*IpAddress::parse("127.0.0.2"), 9}),
                        ClipboardComputer{"pc-3"}.at({*IpAddress::parse("127.0.0.3"), 9})});
  std::vector<UniqueFd> stalled;
  auto stall = [&](const char* from) {
    stalled.push_back(connect_from(from, b.address()));
    send_bytes(stalled.back().get(), "VD");
    const std::size_t count = stalled.size();
    auto until = SteadyClock::now() + kDeadline;
    while (b.service->open_connections() < count && SteadyClock::now() < until) {
      std::this_thread::yield();
    }
    return b.service->open_connections() == count;
  };
  ASSERT_TRUE(stall("127.0.0.1"));
  ASSERT_TRUE(stall("127.0.0.1"));
  ASSERT_TRUE(stall("127.0.0.2"));
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
    UniqueFd refused = connect_from(from, b.address());
    send_bytes(refused.get(), write_clip_frame(1, "over the limit"));
    EXPECT_TRUE(closed_by_far_end(refused.get())) << from;
  }
  for (const UniqueFd& fd : stalled) EXPECT_TRUE(still_open(fd.get()));
  EXPECT_EQ(b.log.count("Received"), 0u);
  // Once the stalled ones end, connections are served again.
  stalled.clear();
  auto until = SteadyClock::now() + kDeadline;
  while (b.service->open_connections() > 0 && SteadyClock::now() < until) std::this_thread::yield();
  auto fine = proven_connection(peer, "127.0.0.1", b);
  ASSERT_TRUE(fine) << fine.error();
  send_bytes(fine->fd.get(), write_clip_frame(1, "served"));
  ::shutdown(fine->fd.get(), SHUT_WR);
  ASSERT_TRUE(b.clipboard->wait_applied(1));
}

TEST(ClipboardSync, StopsPromptlyWhileAConnectionWaitsAndOnlyOnce) {
  ClipboardSide b;
  list_peer(b, ClipboardComputer{"pc-peer"});
  UniqueFd waiting = connect_from("127.0.0.1", b.address());
  send_bytes(waiting.get(), "VD");
  auto until = SteadyClock::now() + kDeadline;
  while (b.service->open_connections() == 0 && SteadyClock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(b.service->open_connections(), 1u);
  const auto started = SteadyClock::now();
  b.service->stop();
  EXPECT_LT(SteadyClock::now() - started, 2s);
  b.service->stop();
  EXPECT_EQ(b.log.count("[ClipboardSync] Stopped."), 1u);
  EXPECT_FALSE(b.service->running());
  EXPECT_FALSE(b.service->enabled());
}

TEST(ClipboardSync, WithoutAClipboardItListensButAppliesNothing) {
  ClipboardSide b({}, false);
  const ClipboardComputer peer{"pc-peer"};
  list_peer(b, peer);
  auto connection = proven_connection(peer, "127.0.0.1", b);
  ASSERT_TRUE(connection) << connection.error();
  send_bytes(connection->fd.get(), write_clip_frame(1, "nowhere to go"));
  ::shutdown(connection->fd.get(), SHUT_WR);
  ASSERT_TRUE(b.log.wait_for("Received (fmt=1, 13 bytes)."));
  EXPECT_TRUE(closed_by_far_end(connection->fd.get()));
  EXPECT_EQ(b.log.count("Applied"), 0u);
}

}  // namespace
}  // namespace veldrune
