// The clipboard service on an X display: the clipboard's own connection is open only while a
// peer may want what is copied here, or while content that came from a peer is served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/byte_stream.hpp"
#include "core/clip/clip_frame.hpp"
#include "core/net.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/peer_client.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/log_lines.hpp"
#include "daemon/linux/child_process.hpp"
#include "daemon/linux/clipboard.hpp"
#include "daemon/linux/testing/x_test_client.hpp"  // Xlib, after gtest (its None macro)
#include "daemon/linux/testing/xvfb.hpp"
#include "daemon/linux/x_connection.hpp"
#include "daemon/sharing/clipboard_service.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LogLines;

constexpr auto kInterval = 20ms;
// Ten of the watcher's intervals: a watcher that opened the clipboard would have by then.
constexpr auto kQuiet = 200ms;
constexpr std::uint8_t kText = static_cast<std::uint8_t>(ClipFormat::text);

// The X11 clipboard as the service sees it, telling the test how far the watcher got.
class ObservedClipboard final : public ClipboardAccess {
 public:
  explicit ObservedClipboard(std::shared_ptr<LinuxClipboard> inner) : inner_(std::move(inner)) {}

  std::optional<std::string> get_text() override { return inner_->get_text(); }
  bool set_text(const std::string& text) override { return inner_->set_text(text); }
  std::optional<std::vector<std::string>> get_files() override { return inner_->get_files(); }
  bool offer_files(const FileOffer& offer, PasteCallback paste) override {
    return inner_->offer_files(offer, std::move(paste));
  }
  std::optional<std::string> get_html() override { return inner_->get_html(); }
  bool set_rich_text(const std::string& text, const std::string& html) override {
    return inner_->set_rich_text(text, html);
  }
  std::optional<std::string> get_image() override { return inner_->get_image(); }
  bool set_image(const std::string& png) override { return inner_->set_image(png); }
  std::optional<std::int64_t> change_count() override { return inner_->change_count(); }
  bool set_watched(bool watched) override {
    bool answer = inner_->set_watched(watched);
    std::lock_guard lock(mutex_);
    ++(watched ? watched_ : let_go_);
    return answer;
  }

  // How often the service asked to watch, and to let go.
  std::pair<int, int> calls() const {
    std::lock_guard lock(mutex_);
    return {watched_, let_go_};
  }

 private:
  std::shared_ptr<LinuxClipboard> inner_;
  mutable std::mutex mutex_;
  int watched_ = 0, let_go_ = 0;  // guarded by mutex_
};

// Another computer on loopback: proves its key to each connection, then keeps the text of every
// clipboard frame sent to it.
class Peer {
 public:
  Peer() {
    auto listening = listen_tcp({IpAddress::loopback_v4(), 0});
    if (!listening) return;
    port_ = listening->second;
    thread_ = std::thread([this, fd = std::make_shared<UniqueFd>(std::move(listening->first))] {
      while (!stop_) {
        pollfd p{fd->get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        UniqueFd connection(::accept4(fd->get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) receive(std::move(connection));
      }
    });
  }
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return port_ != 0; }
  // How the service lists it.
  ClipboardPeer listed() const {
    return {kNodeId, public_key_text(*identity_), {IpAddress::loopback_v4(), port_}};
  }
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Copies text to the service at `to` (its node id and key), as a peer's watcher does.
  bool push(const ClipboardPeer& to, const std::string& text) const {
    auto session = open_peer_session(to.address.ip, to.address.port, *identity_, kNodeId,
                                     to.node_id, to.key, 5s, std::string("Clipboard"), 5s);
    if (!session) return false;
    const std::string frame = write_clip_frame(kText, text);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
    bool sent = (*session)->write_raw({bytes, frame.size()}) && (*session)->flush();
    (*session)->close_without_bye();
    return sent;
  }

 private:
  static constexpr const char* kNodeId = "peer-pc";

  void receive(UniqueFd connection) {
    auto made = PeerSession::over_socket(std::move(connection), IpAddress::loopback_v4(), false);
    if (!made) return;
    PeerSession& session = **made;
    auto proven =
        prove_to_peer(session, *identity_, kNodeId, 5s, [](const WireMessage&) { return true; });
    if (!proven || !*proven || !grant_session(session, **proven, 0)) return;
    session.set_read_timeout(5s);
    SessionBytes bytes(session);
    if (auto frame = read_clip_frame(bytes)) {
      std::lock_guard lock(mutex_);
      received_.push_back(frame->payload);
    }
  }

  const std::shared_ptr<const Identity> identity_ = generate_identity();
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;  // guarded by mutex_
  std::thread thread_;
};

class ClipboardSyncOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    ASSERT_TRUE(peer_.ok());
    auto observer = open_x_display(xvfb_.display());
    ASSERT_TRUE(observer.has_value());
    observer_ = std::move(*observer);
    ClipboardServiceParts parts;
    parts.clipboard = clipboard_;
    parts.identity = identity_;
    parts.node_id = "this-pc";
    parts.port = 0;
    parts.log = [log = log_](const std::string& line) { log->add(line); };
    parts.timings = {kInterval, 8s, 8s, 8s};
    service_ = ClipboardService::create(std::move(parts));
    ASSERT_TRUE(service_->start());
  }
  void TearDown() override {
    if (service_) service_->stop();
  }

  int windows() { return testing::clipboard_windows(observer_.get()); }
  // How the peer lists this computer.
  ClipboardPeer listed() const {
    return {"this-pc",
            public_key_text(*identity_),
            {IpAddress::loopback_v4(), service_->state().second}};
  }
  // The person copies with another program, which stays as the owner.
  void person_copies(const std::string& text) {
    ChildRun run;
    run.input = text;
    run.keep_output = false;
    run.time_limit = 5s;
    auto copied =
        run_child({"xclip", "-display", xvfb_.display(), "-selection", "clipboard", "-i"}, run);
    ASSERT_TRUE(copied && copied->exit_code == 0);
  }
  // What a paste on the display gets.
  std::string paste() {
    ChildRun run;
    run.time_limit = 5s;
    auto pasted =
        run_child({"xclip", "-display", xvfb_.display(), "-selection", "clipboard", "-o"}, run);
    return pasted && pasted->exit_code == 0 ? pasted->output : std::string("(no paste)");
  }
  // Peers for the service, and until it says so (for a first peer, once the clipboard is open).
  bool peers_become(const std::vector<ClipboardPeer>& peers) {
    const std::string line = "Peer list updated: " + std::to_string(peers.size()) + " peer(s).";
    const std::size_t before = log_->count(line);
    service_->set_peers(peers);
    return log_->wait_for(line, before + 1);
  }

  testing::Xvfb xvfb_;
  const std::shared_ptr<const Identity> identity_ = generate_identity();
  Peer peer_;
  XDisplayPtr observer_;
  std::shared_ptr<ObservedClipboard> observed_ =
      std::make_shared<ObservedClipboard>(std::make_shared<LinuxClipboard>(xvfb_.display()));
  std::shared_ptr<ClipboardAccess> clipboard_ = observed_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::shared_ptr<ClipboardService> service_;
};

TEST_F(ClipboardSyncOnX11, TheConnectionIsOpenOnlyWhilePeersOrTheirContentNeedIt) {
  // Alone: the first look passes without a connection; what is copied stays here.
  EXPECT_FALSE(eventually([&] { return windows() != 0; }, kQuiet));
  person_copies("alone");
  EXPECT_FALSE(eventually([&] { return windows() != 0; }, kQuiet));
  EXPECT_EQ(observed_->calls().first, 0);

  // A peer appears: the connection opens before the new list is told; the copy made alone is
  // not sent, one made after the line is.
  ASSERT_TRUE(peers_become({peer_.listed()}));
  EXPECT_EQ(windows(), 1);
  person_copies("after");
  ASSERT_TRUE(eventually([&] { return !peer_.received().empty(); }));
  EXPECT_EQ(peer_.received(), (std::vector<std::string>{"after"}));

  // The last peer leaves: the connection stays only while this computer serves what a peer
  // sent, which a paste here still gets.
  struct Case {
    const char* what;
    bool pushed;
  };
  for (const Case c : {Case{"owning what a peer sent", true}, Case{"owning nothing", false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(peers_become({peer_.listed()}));
    EXPECT_EQ(windows(), 1);
    if (c.pushed) {
      ASSERT_TRUE(peer_.push(listed(), "sent by the peer"));
      ASSERT_TRUE(eventually([&] { return paste() == "sent by the peer"; }));
    }
    const int let_go = observed_->calls().second;
    ASSERT_TRUE(peers_become({}));
    ASSERT_TRUE(eventually([&] { return observed_->calls().second > let_go; }));
    if (c.pushed) {
      EXPECT_EQ(windows(), 1);
      EXPECT_EQ(paste(), "sent by the peer");
      // Another program takes the clipboard: nothing is left to serve.
      person_copies("taken");
    }
    EXPECT_TRUE(eventually([&] { return windows() == 0; }));
  }
  EXPECT_EQ(peer_.received(), (std::vector<std::string>{"after"}));
}

}  // namespace
}  // namespace veldrune
