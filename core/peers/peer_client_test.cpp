#include "core/peers/peer_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "core/files.hpp"

namespace veldrune {
namespace {

using std::chrono::milliseconds;

// Time for what only load could make slow (a handshake's signatures, a thread's start). The
// cases that wait for a time-out set their own, short one.
constexpr milliseconds kPatience{10000};

const std::shared_ptr<const Identity>& own_identity() {
  static auto identity = generate_identity();
  return identity;
}
const std::shared_ptr<const Identity>& peer_identity() {
  static auto identity = generate_identity();
  return identity;
}

// Answers one connection on 127.0.0.1 with a script that speaks frames by hand.
class ScriptedServer {
 public:
  using Script = std::function<void(PeerSession&)>;

  explicit ScriptedServer(Script script) {
    auto bound = listen_tcp({IpAddress::loopback_v4(), 0});
    if (!bound) std::abort();
    port_ = bound->second;
    thread_ = std::thread([fd = std::move(bound->first), script = std::move(script)] {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kPatience.count())) != 1) return;
      UniqueFd connection(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      set_socket_timeouts(connection.get(), kPatience);
      auto session =
          PeerSession::over_socket(std::move(connection), IpAddress::loopback_v4(), false);
      if (session) script(**session);
    });
  }
  ~ScriptedServer() { thread_.join(); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The server's half of a correct handshake, with hooks to spoil one step.
struct ServerSide {
  std::string id = "Peer-1";
  std::function<void(WireMessage&)> spoil_challenge = [](WireMessage&) {};
  std::optional<WireMessage> ready = [] {
    WireMessage m = WireMessage::create("ready");
    m.access = "Tools";
    return m;
  }();
  std::vector<WireMessage> after_ready;  // frames read after "ready", up to the end

  void run(PeerSession& s) {
    auto hello = s.receive();
    if (!hello) return;
    WireMessage challenge = WireMessage::create("challenge");
    challenge.id = id;
    challenge.nonce = "SERVERNONCE";
    challenge.sig =
        sign_message(*peer_identity(), server_proof_text(*hello->nonce, *hello->id, id));
    challenge.key = public_key_text(*peer_identity());
    spoil_challenge(challenge);
    if (!s.send(challenge)) return;
    auto auth = s.receive();
    if (!auth) return;
    bool proven = auth->t == "auth" &&
                  verify_signature(*hello->key, client_proof_text("SERVERNONCE", id, *hello->id),
                                   auth->sig.value_or(""));
    if (!proven) return (void)s.send(WireMessage::error("identity proof failed"));
    if (!ready || !s.send(*ready)) return;
    while (auto frame = s.receive()) after_ready.push_back(*frame);
  }
};

std::expected<std::unique_ptr<PeerSession>, std::string> open_to(
    std::uint16_t port, std::string_view expected_key = "",
    std::optional<std::string> access = std::nullopt, IpAddress ip = IpAddress::loopback_v4(),
    milliseconds handshake = kPatience) {
  return open_peer_session(ip, port, *own_identity(), "Own-1", "peer-1", expected_key, kPatience,
                           access, handshake);
}

TEST(PeerClient, OpensChecksAndSaysByeOnce) {
  ServerSide side;
  WireMessage hello_seen;
  {
    ScriptedServer server([&](PeerSession& s) { side.run(s); });
    auto session = open_to(server.port(), public_key_text(*peer_identity()));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ((*session)->peer_id(), "Peer-1");  // as the challenge spelled it
    EXPECT_EQ((*session)->access(), kAccessTools);
    EXPECT_TRUE((*session)->is_client());
    (*session)->say_bye();
    session->reset();
  }
  ASSERT_EQ(side.after_ready.size(), 1u);
  EXPECT_EQ(side.after_ready[0], WireMessage::create("bye"));
}

TEST(PeerClient, HelloCarriesRequestedAccessAndKey) {
  std::optional<WireMessage> hello;
  ScriptedServer server([&](PeerSession& s) {
    if (auto h = s.receive()) hello = *h;
  });
  EXPECT_FALSE(open_to(server.port(), "", "Layout"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->t, "hello");
  EXPECT_EQ(hello->id, "Own-1");
  EXPECT_EQ(hello->access, "Layout");
  EXPECT_EQ(hello->key, public_key_text(*own_identity()));
  EXPECT_EQ(hello->nonce->size(), 32u);
  EXPECT_EQ(json_to_text(encode_message(*hello)).find(R"({"t":"hello","id":"Own-1","nonce":)"), 0u);
}

TEST(PeerClient, Refusals) {
  auto reply_to_hello = [](WireMessage reply) {
    return [reply](PeerSession& s) {
      if (s.receive()) (void)s.send(reply);
    };
  };
  auto spoiled = [](std::function<void(WireMessage&)> spoil) {
    return [spoil](PeerSession& s) {
      ServerSide side;
      side.spoil_challenge = spoil;
      side.run(s);
    };
  };
  auto with_ready = [](std::optional<WireMessage> ready) {
    return [ready](PeerSession& s) {
      ServerSide side;
      side.ready = ready;
      side.run(s);
    };
  };
  WireMessage bare_err = WireMessage::create("err");
  struct Case {
    std::string label;
    ScriptedServer::Script script;
    std::string expected_key;
    std::string error;
  };
  const std::string other_key = public_key_text(*own_identity());
  const Case cases[] = {
      {"err", reply_to_hello(WireMessage::error("unknown computer")), "", "unknown computer"},
      {"bare err", reply_to_hello(bare_err), "", "refused"},
      {"ready first", reply_to_hello(WireMessage::create("ready")), "", "unexpected peer"},
      {"other id", spoiled([](WireMessage& c) { c.id = "Peer-2"; }), "", "unexpected peer"},
      {"no id", spoiled([](WireMessage& c) { c.id.reset(); }), "", "unexpected peer"},
      {"other key", spoiled([](WireMessage&) {}), other_key,
       "the computer answering has a different identity key"},
      {"no key", spoiled([](WireMessage& c) { c.key.reset(); }), other_key,
       "the computer answering has a different identity key"},
      {"no key, none expected", spoiled([](WireMessage& c) { c.key.reset(); }), "",
       "the computer answering could not prove its identity"},
      {"no nonce", spoiled([](WireMessage& c) { c.nonce.reset(); }), "",
       "the computer answering could not prove its identity"},
      {"empty nonce", spoiled([](WireMessage& c) { c.nonce = ""; }), "",
       "the computer answering could not prove its identity"},
      {"wrong text signed", spoiled([](WireMessage& c) {
         c.sig = sign_message(*peer_identity(), client_proof_text("X", "Peer-1", "Own-1"));
       }),
       "", "the computer answering could not prove its identity"},
      {"short signature", spoiled([](WireMessage& c) { c.sig = c.sig->substr(0, 86); }), "",
       "the computer answering could not prove its identity"},
      {"not base64", spoiled([](WireMessage& c) { (*c.sig)[3] = '*'; }), "",
       "the computer answering could not prove its identity"},
      {"err after auth", with_ready(WireMessage::error("not allowed")), "", "not allowed"},
      {"bare err after auth", with_ready(bare_err), "", "refused"},
      {"other reply", with_ready(WireMessage::create("challenge")), "", "unexpected reply"},
      {"silence", with_ready(std::nullopt), "", "end of stream"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.script);
    auto session = open_to(server.port(), c.expected_key);
    ASSERT_FALSE(session) << c.label;
    EXPECT_EQ(session.error(), c.error) << c.label;
  }
}

TEST(PeerClient, ConnectionFailures) {
  EXPECT_EQ(open_to(1, "", std::nullopt, *IpAddress::parse("8.8.8.8")).error(),
            "refusing non-LAN address 8.8.8.8");
  EXPECT_EQ(open_to(1, "", std::nullopt, *IpAddress::parse("::ffff:172.32.0.1")).error(),
            "refusing non-LAN address 172.32.0.1");

  std::uint16_t closed_port = 0;
  {
    auto bound = listen_tcp({IpAddress::loopback_v4(), 0});
    ASSERT_TRUE(bound);
    closed_port = bound->second;
  }
  EXPECT_EQ(open_to(closed_port).error(), errno_text(ECONNREFUSED));

  // A listener whose accept queue is full drops further connection attempts unanswered.
  {
    auto full = listen_tcp({IpAddress::loopback_v4(), 0}, 0);
    ASSERT_TRUE(full);
    std::vector<UniqueFd> queued;
    std::optional<std::string> timed_out;
    for (int i = 0; i < 8 && !timed_out; ++i) {
      auto fd = connect_tcp({IpAddress::loopback_v4(), full->second}, milliseconds(200));
      if (fd) {
        queued.push_back(std::move(*fd));
      } else {
        timed_out = fd.error().text;
        EXPECT_EQ(fd.error().failure, ConnectFailure::timed_out);
      }
    }
    ASSERT_TRUE(timed_out) << "the accept queue never filled";
    auto opened = open_peer_session(IpAddress::loopback_v4(), full->second, *own_identity(),
                                    "Own-1", "peer-1", "", milliseconds(200));
    EXPECT_EQ(opened.error(), "connection timed out");
  }

  // A server that accepts and never answers: the handshake time-out ends the wait.
  ScriptedServer silent([](PeerSession& s) {
    std::uint8_t byte;
    for (;;) {
      auto n = s.read_raw({&byte, 1});
      if (!n || *n == 0) return;  // the client gave up and closed
    }
  });
  EXPECT_EQ(
      open_to(silent.port(), "", std::nullopt, IpAddress::loopback_v4(), milliseconds(300)).error(),
      errno_text(EAGAIN));
}

TEST(PeerClient, RequestsAndRefusedReplies) {
  ServerSide side;
  ScriptedServer server([&](PeerSession& s) {
    side.ready->access = "33";
    auto hello = s.receive();
    // Replays the handshake by hand, then answers three requests.
    WireMessage challenge = WireMessage::create("challenge");
    challenge.id = "PEER-1";
    challenge.nonce = "N";
    challenge.sig =
        sign_message(*peer_identity(), server_proof_text(*hello->nonce, *hello->id, "PEER-1"));
    challenge.key = public_key_text(*peer_identity());
    (void)s.send(challenge);
    (void)s.receive();
    (void)s.send(*side.ready);
    (void)s.receive();
    (void)s.send(WireMessage::error("busy"));
    (void)s.receive();
    (void)s.send(WireMessage::create("err"));
    (void)s.receive();
    WireMessage fine = WireMessage::create("ok");
    fine.value = 7;
    (void)s.send(fine);
  });
  auto session = open_to(server.port());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->peer_id(), "PEER-1");  // ids match without regard to case
  EXPECT_EQ((*session)->access(), 33);
  PeerSession& s = **session;
  EXPECT_EQ(peer_request(s, WireMessage::create("a"), kPatience).error(), "busy");
  EXPECT_EQ(peer_request(s, WireMessage::create("b"), kPatience).error(), "request refused");
  auto fine = peer_request(s, WireMessage::create("c"), milliseconds(0));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->value, 7);
}

}  // namespace
}  // namespace veldrune
