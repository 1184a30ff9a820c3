#include "core/peers/peer_services.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/peers/peer_client.hpp"
#include "core/testing/log_lines.hpp"
#include "core/utf8.hpp"
#include "core/worker_pool.hpp"

namespace veldrune {
namespace {

using std::chrono::milliseconds;
using testing::LogLines;

const std::shared_ptr<const Identity>& server_identity() {
  static auto identity = generate_identity();
  return identity;
}
const std::shared_ptr<const Identity>& client_identity() {
  static auto identity = generate_identity();
  return identity;
}

// A PeerServices listening on a free port of 127.0.0.1, with short time-outs.
class PeerServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(PeerServices::Options options = short_options()) {
    services_ = PeerServices::create(
        "Server-1", server_identity(),
        [this](const IpAddress& ip, const std::optional<std::string>& id,
               const std::optional<std::string>& key) {
          ++peer_at_address_calls_;
          if (ip != IpAddress::loopback_v4()) return false;
          if (!id && !key) return true;  // the listener asks about the address alone
          return known_ && (!key || *key == public_key_text(*client_identity()));
        },
        [this](const std::string&, const std::string&, const IpAddress&) { return grant_.load(); },
        [this](const std::string& line) { log_.add(line); }, options);
    auto listener = services_->listen(0, [this](const std::string& line) { log_.add(line); });
    ASSERT_TRUE(listener) << listener.error();
    port_ = listener->port();
    listener_.emplace(std::move(*listener));
  }

  static PeerServices::Options short_options() {
    PeerServices::Options options;
    // Generous: only the time-out test waits for them, and it sets its own.
    options.timeouts = {milliseconds(5000), milliseconds(5000), milliseconds(5000)};
    return options;
  }

  void TearDown() override {
    listener_.reset();
    EXPECT_TRUE(services_->wait_for_no_sessions(milliseconds(3000)));
  }

  std::expected<std::unique_ptr<PeerSession>, std::string> open(
      std::string_view expected_id = "Server-1", std::string_view expected_key = "",
      std::optional<std::string> access = std::nullopt) {
    return open_peer_session(IpAddress::loopback_v4(), port_, *client_identity(), "Client-1",
                             expected_id, expected_key, milliseconds(1000), access,
                             milliseconds(5000));
  }

  // A connection that speaks frames by hand.
  std::unique_ptr<PeerSession> raw_connection() {
    auto fd = connect_tcp({IpAddress::loopback_v4(), port_}, milliseconds(1000));
    EXPECT_TRUE(fd);
    set_socket_timeouts(fd->get(), milliseconds(5000));
    return std::move(*PeerSession::over_socket(std::move(*fd), IpAddress::loopback_v4(), true));
  }

  static WireMessage hello(std::string id = "Client-1", std::string nonce = "ABCD") {
    WireMessage m = WireMessage::create("hello");
    m.id = std::move(id);
    m.nonce = std::move(nonce);
    m.key = public_key_text(*client_identity());
    return m;
  }

  // Sends the hello, checks the challenge and answers with the auth made by `sign`.
  IoResult<WireMessage> handshake_by_hand(
      PeerSession& raw, const WireMessage& hello_message,
      const std::function<std::string(const WireMessage&)>& sign) {
    EXPECT_TRUE(raw.send(hello_message));
    auto challenge = raw.receive();
    if (!challenge || challenge->t != "challenge") return challenge;
    EXPECT_TRUE(verify_signature(
        *challenge->key, server_proof_text(*hello_message.nonce, *hello_message.id, "Server-1"),
        *challenge->sig));
    WireMessage auth = WireMessage::create("auth");
    auth.sig = sign(*challenge);
    EXPECT_TRUE(raw.send(auth));
    return raw.receive();
  }

  static std::string good_auth(const WireMessage& challenge) {
    return sign_message(*client_identity(),
                        client_proof_text(*challenge.nonce, "Server-1", "Client-1"));
  }

  std::shared_ptr<PeerServices> services_;
  std::optional<PeerListener> listener_;
  std::uint16_t port_ = 0;
  LogLines log_;
  std::atomic<bool> known_{true};
  std::atomic<AccessBits> grant_{kAccessTools | kAccessLayout};
  std::atomic<int> peer_at_address_calls_{0};
};

TEST(Access, TextsBothWays) {
  EXPECT_EQ(access_text(1 + 2 + 8), "MonitorCheck, Tools, Layout");
  EXPECT_EQ(access_text(16), "LayoutOffer");
  EXPECT_EQ(access_text(31), "MonitorCheck, Tools, Desk, Layout, LayoutOffer");
  EXPECT_EQ(access_text(33), "33");
  EXPECT_EQ(access_text(32), "32");

  const std::pair<std::optional<std::string>, AccessBits> cases[] = {
      {" Tools , Layout ", 10},
      {"10", 10},
      {"tools,LAYOUT", 10},
      {"Tools,Nope", 0},
      {"None", 0},
      {std::nullopt, 0},
      {"  ", 0},
      {"None, Desk", 4},
      {"255", 255},
      {"256", 0},
      {" 33 ", 33},
      {"Clipboard", 32},
      {"Tools,", 0},
      {"+5", 0},
  };
  for (const auto& [text, bits] : cases) {
    EXPECT_EQ(parse_access_text(text), bits) << text.value_or("(absent)");
  }
}

TEST(Proofs, TextsAndNonces) {
  EXPECT_EQ(server_proof_text("CN", "client", "server"),
            "veldrune-peer-v1|server|CN|client|server");
  EXPECT_EQ(client_proof_text("SN", "server", "client"),
            "veldrune-peer-v1|client|SN|server|client");
  std::string a = new_nonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(a, new_nonce());
}

TEST(Sessions, NumbersAreConsecutive) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd other(fds[1]);
  auto session = PeerSession::over_socket(UniqueFd(fds[0]), IpAddress::loopback_v4(), false);
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->session_number(), 0u);
  (*session)->establish("a", "k", 1);
  std::uint64_t first = (*session)->session_number();
  (*session)->establish("a", "k", 1);
  EXPECT_EQ((*session)->session_number(), first + 1);
}

TEST_F(PeerServicesTest, HandshakeRequestsAndAccess) {
  services_->register_handler("echo", kAccessTools, [](PeerSession& s, const WireMessage& m) {
    WireMessage reply = WireMessage::create("echoed");
    reply.p = m.p;
    reply.id = s.peer_id();
    reply.value = static_cast<std::int32_t>(s.session_number());
    return s.send(reply);
  });
  services_->register_all({{"clip_list", kAccessClipboard,
                            [](PeerSession&, const WireMessage&) { return IoResult<>{}; }}});

  auto session = open("server-1", public_key_text(*server_identity()));
  ASSERT_TRUE(session) << session.error();
  PeerSession& s = **session;
  EXPECT_TRUE(s.is_client());
  EXPECT_EQ(s.peer_id(), "Server-1");
  EXPECT_EQ(s.peer_key(), public_key_text(*server_identity()));
  EXPECT_EQ(s.access(), kAccessTools | kAccessLayout);
  EXPECT_NE(s.session_number(), 0u);

  WireMessage request = WireMessage::create("echo");
  request.p = "payload";
  auto reply = peer_request(s, request, milliseconds(1000));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->t, "echoed");
  EXPECT_EQ(reply->p, "payload");
  EXPECT_EQ(reply->id, "Client-1");
  EXPECT_NE(reply->value, 0);

  EXPECT_EQ(peer_request(s, WireMessage::create("nothing"), milliseconds(1000)).error(),
            "unknown request");
  EXPECT_EQ(peer_request(s, WireMessage::create("clip_list"), milliseconds(1000)).error(),
            "not allowed");
  EXPECT_EQ(peer_request(s, WireMessage::create(""), milliseconds(1000)).error(),
            "unknown request");
  // Still usable after the refusals.
  EXPECT_TRUE(peer_request(s, request, milliseconds(1000)));
}

// A session stays open for many requests: each one is allowed by what the peer may do now, as
// access is taken away or given while it stays open.
TEST_F(PeerServicesTest, EveryRequestIsCheckedAgainstTheAccessOfTheMoment) {
  const std::pair<const char*, AccessBits> handlers[] = {
      {"tools", kAccessTools}, {"layout", kAccessLayout}, {"offer", kAccessLayoutOffer}};
  for (const auto& [name, required] : handlers) {
    services_->register_handler(name, required, [](PeerSession& s, const WireMessage&) {
      return s.send(WireMessage::create("done"));
    });
  }
  grant_ = kAccessTools;
  auto session = open("Server-1", "", "Layout");
  ASSERT_TRUE(session) << session.error();
  struct Case {
    AccessBits grant_now;
    const char* request;
    const char* answer;  // the reply's kind, or the refusal
  } cases[] = {
      {kAccessTools, "tools", "done"},
      {0, "tools", "not allowed"},                              // taken away
      {kAccessTools, "tools", "done"},                          // given back
      {kAccessTools, "layout", "not allowed"},                  // never granted
      {kAccessTools | kAccessLayout, "layout", "done"},         // granted after the start
      {0, "offer", "done"},                                     // asked for in the hello
  };
  for (const Case& c : cases) {
    grant_ = c.grant_now;
    auto reply = peer_request(**session, WireMessage::create(c.request), milliseconds(1000));
    EXPECT_EQ(reply ? reply->t : reply.error(), c.answer) << c.request << " " << c.grant_now;
  }
}

TEST_F(PeerServicesTest, ClosingSaysByeAndRunsCallbacksWithoutLogLine) {
  std::promise<std::pair<std::string, bool>> closed;
  services_->on_session_closed([&closed](PeerSession& s) {
    closed.set_value({s.peer_id(), s.is_client()});
  });
  auto session = open();
  ASSERT_TRUE(session) << session.error();
  session->reset();
  auto future = closed.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::pair<std::string, bool>{"Client-1", false}));
  EXPECT_TRUE(services_->wait_for_no_sessions(milliseconds(3000)));
  EXPECT_EQ(log_.count("failed"), 0u);
}

TEST_F(PeerServicesTest, HandlerErrorEndsSessionWithLogLine) {
  services_->register_handler("boom", 0, [](PeerSession&, const WireMessage&) -> IoResult<> {
    return std::unexpected(IoError::other("boom"));
  });
  services_->register_handler("late", 0, [](PeerSession&, const WireMessage&) -> IoResult<> {
    return std::unexpected(IoError{IoErrorKind::timed_out, "slow"});
  });
  for (const char* kind : {"boom", "late"}) {
    auto session = open();
    ASSERT_TRUE(session);
    auto reply = peer_request(**session, WireMessage::create(kind), milliseconds(1000));
    EXPECT_FALSE(reply);
  }
  EXPECT_TRUE(log_.wait_for_line("[PeerServices] session with 127.0.0.1 failed: boom"));
  EXPECT_TRUE(services_->wait_for_no_sessions(milliseconds(3000)));
  EXPECT_EQ(log_.count("slow"), 0u);
}

TEST_F(PeerServicesTest, ServerRefusals) {
  const std::string unknown_line =
      "[PeerServices] refused 127.0.0.1: '{}' is not a computer discovery knows at that address "
      "with that key";
  auto unknown = [&](std::string id) {
    std::string line = unknown_line;
    return line.replace(line.find("{}"), 2, id);
  };
  struct Case {
    std::string label;
    WireMessage hello;
    bool known;
    bool asks_discovery;
  };
  std::vector<Case> cases;
  WireMessage wrong_kind = hello();
  wrong_kind.t = "hi";
  cases.push_back({"wrong kind", wrong_kind, true, false});
  WireMessage no_id = hello();
  no_id.id.reset();
  cases.push_back({"no id", no_id, true, false});
  cases.push_back({"blank id", hello(" \t"), true, false});
  cases.push_back({"long id", hello(std::string(65, 'x')), true, false});
  cases.push_back({"empty nonce", hello("Client-1", ""), true, false});
  cases.push_back({"long nonce", hello("Client-1", std::string(65, 'N')), true, false});
  WireMessage bad_key = hello();
  bad_key.key = "AAAA";
  cases.push_back({"bad key", bad_key, true, false});
  cases.push_back({"unknown computer", hello(), false, true});

  for (const Case& c : cases) {
    known_ = c.known;
    int calls_before = peer_at_address_calls_;
    auto raw = raw_connection();
    ASSERT_TRUE(raw->send(c.hello));
    auto reply = raw->receive();
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(*reply, WireMessage::error("unknown computer")) << c.label;
    EXPECT_EQ(raw->receive().error().kind, IoErrorKind::unexpected_eof) << c.label;
    EXPECT_TRUE(log_.wait_for_line(unknown(loggable_text(c.hello.id.value_or(""))))) << c.label;
    // The connection itself passed discovery; the hello reached it only in the last case.
    EXPECT_EQ(peer_at_address_calls_ - calls_before, c.asks_discovery ? 2 : 1) << c.label;
  }
  known_ = true;

  // An id of 64 UTF-16 units (two-unit characters count twice) is still fine.
  {
    std::string id;
    for (int i = 0; i < 32; ++i) id += "\xF0\x9F\x98\x80";
    auto raw = raw_connection();
    auto ready = handshake_by_hand(*raw, hello(id), [&](const WireMessage& challenge) {
      return sign_message(*client_identity(), client_proof_text(*challenge.nonce, "Server-1", id));
    });
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->t, "ready");
  }

  const std::string proof_line =
      "[PeerServices] refused 127.0.0.1: 'Client-1' could not prove its identity key";
  const std::function<std::string(const WireMessage&)> bad_auths[] = {
      // A valid signature of the wrong text (the server's proof).
      [](const WireMessage&) {
        return sign_message(*client_identity(), server_proof_text("ABCD", "Client-1", "Server-1"));
      },
      [](const WireMessage&) { return std::string(); },
      [](const WireMessage&) { return std::string(88, 'A'); },
      [](const WireMessage& c) { return good_auth(c).substr(0, 84); },
      // The server's own key signing the right text.
      [](const WireMessage& c) {
        return sign_message(*server_identity(),
                            client_proof_text(*c.nonce, "Server-1", "Client-1"));
      },
  };
  for (const auto& sign : bad_auths) {
    auto raw = raw_connection();
    auto reply = handshake_by_hand(*raw, hello(), sign);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, WireMessage::error("identity proof failed"));
  }
  {
    auto raw = raw_connection();
    ASSERT_TRUE(raw->send(hello()));
    ASSERT_TRUE(raw->receive());
    WireMessage not_auth = WireMessage::create("ready");
    ASSERT_TRUE(raw->send(not_auth));
    EXPECT_EQ(*raw->receive(), WireMessage::error("identity proof failed"));
  }
  EXPECT_TRUE(log_.wait_for_line(proof_line));
}

TEST_F(PeerServicesTest, GrantsAndRequestedAccess) {
  struct Case {
    AccessBits grant;
    std::optional<std::string> asked;
    std::optional<std::string> ready_access;  // none: refused with "not allowed"
  };
  const Case cases[] = {
      {1 + 2 + 8, std::nullopt, "MonitorCheck, Tools, Layout"},
      {33, std::nullopt, "33"},
      {0, std::nullopt, std::nullopt},
      {0, "Layout", "LayoutOffer"},
      {0, "Desk", "Desk"},
      {0, "layout", std::nullopt},
      {0, "Tools", std::nullopt},
      {2, "Layout", "Tools, LayoutOffer"},
  };
  for (const Case& c : cases) {
    grant_ = c.grant;
    auto raw = raw_connection();
    WireMessage h = hello();
    h.access = c.asked;
    auto reply = handshake_by_hand(*raw, h, good_auth);
    ASSERT_TRUE(reply);
    if (c.ready_access) {
      EXPECT_EQ(reply->t, "ready");
      EXPECT_EQ(reply->access, c.ready_access);
    } else {
      EXPECT_EQ(*reply, WireMessage::error("not allowed"));
      EXPECT_EQ(raw->receive().error().kind, IoErrorKind::unexpected_eof);
    }
  }
  // The same through the client, which reads the text back as bits.
  grant_ = 0;
  auto session = open("Server-1", "", "Layout");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->access(), kAccessLayoutOffer);
  EXPECT_EQ(open().error(), "not allowed");
  EXPECT_EQ(log_.count("failed"), 0u);
}

TEST_F(PeerServicesTest, TimeOutsAndBadFramesCloseSilently) {
  std::atomic<int> closed{0};
  // Each phase sets short only the time-out it waits for: a handshake that must succeed gets
  // all the time a loaded machine could need.
  auto restart = [&](milliseconds handshake, milliseconds idle) {
    services_->stop();
    listener_.reset();
    PeerServices::Options options;
    options.timeouts = {handshake, idle, idle};
    start(options);
    services_->on_session_closed([&closed](PeerSession&) { ++closed; });
  };
  auto ends_unanswered = [](std::vector<std::unique_ptr<PeerSession>>& sessions) {
    for (auto& session : sessions) {
      auto reply = session->receive();
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, IoErrorKind::unexpected_eof);
    }
  };
  std::vector<std::unique_ptr<PeerSession>> sessions;

  // Nothing sent after connecting: the handshake time-out closes it.
  restart(milliseconds(600), milliseconds(20000));
  sessions.push_back(raw_connection());
  ends_unanswered(sessions);
  EXPECT_TRUE(services_->wait_for_no_sessions(milliseconds(3000)));
  sessions.clear();

  restart(milliseconds(20000), milliseconds(600));
  auto opened = [this] {
    auto session = open();
    EXPECT_TRUE(session) << session.error();
    return session ? std::move(*session) : raw_connection();
  };
  auto send_bytes = [](PeerSession& session, std::string_view bytes) {
    EXPECT_TRUE(session.write_raw(as_bytes(bytes)));
    EXPECT_TRUE(session.flush());
  };
  const std::string bad_frames[] = {std::string("\0\0\0\0", 4), std::string("\0\0\0\x03{}x", 7),
                                    std::string("\0\x01\0\x01", 4),  // above 64 KiB
                                    std::string("\0\0\0\x05[1,2]", 9)};
  // Nothing sent after "ready": the idle time-out closes it.
  sessions.push_back(opened());
  // Malformed frames before and after the handshake; after it, the frame announced as
  // 65,537 bytes is within the limit and waits for its body until the idle time-out.
  for (const std::string& frame : bad_frames) {
    sessions.push_back(raw_connection());
    send_bytes(*sessions.back(), frame);
    sessions.push_back(opened());
    send_bytes(*sessions.back(), frame);
  }
  ends_unanswered(sessions);
  EXPECT_TRUE(services_->wait_for_no_sessions(milliseconds(3000)));
  EXPECT_EQ(closed, 5);  // the established ones
  EXPECT_EQ(log_.count("failed"), 0u);
}

TEST_F(PeerServicesTest, ServiceHandlersAndRemote) {
  services_->register_handler(
      "index", kAccessTools,
      service_handler([](ServiceConnection& c, const ServiceMessage& m) -> IoResult<> {
        ServiceMessage reply = ServiceMessage::create("index");
        IndexEntry entry;
        entry.s = 5;
        reply.files = std::vector<std::pair<std::string, IndexEntry>>{{"a.txt", entry}};
        reply.id = c.peer_id();
        reply.f = m.f;
        // What arrived of the request's index: how many entries, the first path.
        reply.size = m.files ? static_cast<std::int64_t>(m.files->size()) : -1;
        if (m.files && !m.files->empty()) reply.p = m.files->front().first;
        if (auto sent = c.send(reply); !sent) return sent;
        std::string raw = "raw bytes";
        if (auto written = c.write_raw(as_bytes(raw)); !written) return written;
        return c.flush();
      }));
  services_->register_handler("refuse", 0,
                              service_handler([](ServiceConnection& c, const ServiceMessage&) {
                                return c.send(ServiceMessage::error("no such folder"));
                              }));
  services_->register_handler("bare", 0, [](PeerSession& s, const WireMessage&) {
    return s.send(WireMessage::create("err"));
  });
  auto session = open();
  ASSERT_TRUE(session);
  ServiceRemote remote(std::move(*session));
  ServiceMessage request = ServiceMessage::create("index");
  request.f = "folder-1";
  IndexEntry sized;
  sized.s = 2;
  request.files = std::vector<std::pair<std::string, IndexEntry>>{
      {"b", IndexEntry{}}, {"a", IndexEntry{}}, {"b", sized}};
  auto reply = remote.request(request, milliseconds(1000));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->id, "Client-1");
  EXPECT_EQ(reply->f, "folder-1");
  EXPECT_EQ(reply->size, 2);
  EXPECT_EQ(reply->p, "a");
  ASSERT_TRUE(reply->files);
  EXPECT_EQ(reply->files->at(0).second.s, 5);
  std::string raw(9, '\0');
  std::size_t got = 0;
  while (got < raw.size()) {
    auto n = remote.read_raw({reinterpret_cast<std::uint8_t*>(raw.data()) + got, raw.size() - got});
    ASSERT_TRUE(n);
    ASSERT_NE(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(raw, "raw bytes");
  // Refusals keep the session usable and say so, apart from a session that failed.
  for (auto [word, text] : {std::pair{"refuse", "no such folder"}, {"bare", "request refused"}}) {
    auto refused = remote.request(ServiceMessage::create(word), milliseconds(1000));
    ASSERT_FALSE(refused) << word;
    EXPECT_EQ(refused.error().text, text);
    EXPECT_TRUE(refused.error().refused) << word;
  }
  remote.session().say_bye();
  auto failed = remote.request(ServiceMessage::create("refuse"), milliseconds(1000));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().refused) << failed.error().text;
}

TEST_F(PeerServicesTest, ListenerRefusesUnknownAddressesAndStops) {
  // Discovery knows nobody: the connection is closed before anything is sent.
  services_->stop();
  listener_.reset();
  auto strangers = PeerServices::create(
      "Server-1", server_identity(),
      [](const IpAddress&, const std::optional<std::string>&, const std::optional<std::string>&) {
        return false;
      },
      {}, [this](const std::string& line) { log_.add(line); });
  auto listener = strangers->listen(0, {});
  ASSERT_TRUE(listener);
  EXPECT_EQ(strangers->listening_port(), listener->port());
  EXPECT_TRUE(
      log_.wait_for_line(fmt::format("[PeerServices] Listening on TCP {}.", listener->port())));
  auto fd = connect_tcp({IpAddress::loopback_v4(), listener->port()}, milliseconds(1000));
  ASSERT_TRUE(fd);
  set_socket_timeouts(fd->get(), milliseconds(2000));
  char byte;
  EXPECT_EQ(::recv(fd->get(), &byte, 1, 0), 0);
  EXPECT_TRUE(log_.wait_for_line(
      "[PeerServices] refused connection from 127.0.0.1 (not an Veldrune computer on the local "
      "network)"));

  // Stopping twice returns at once the second time; afterwards nobody listens.
  strangers->stop();
  strangers->stop();
  EXPECT_FALSE(connect_tcp({IpAddress::loopback_v4(), listener->port()}, milliseconds(1000)));
}

TEST_F(PeerServicesTest, ListenerLimitsUnprovenConnections) {
  services_->stop();
  listener_.reset();
  PeerServices::Options options;
  options.timeouts = {milliseconds(3000), milliseconds(3000), milliseconds(3000)};
  options.limits = {.max_sessions = 3,
                    .trusted_reserve = 0,
                    .max_per_address = 8,
                    .max_unauthenticated_per_address = 2};
  start(options);

  auto accepted = [](PeerSession& raw) {
    if (!raw.send(hello())) return false;
    auto reply = raw.receive();
    return reply && reply->t == "challenge";
  };
  auto one = raw_connection();
  auto two = raw_connection();
  auto three = raw_connection();  // the third unproven connection from one address
  EXPECT_EQ(three->receive().error().kind, IoErrorKind::unexpected_eof);
  EXPECT_TRUE(
      log_.wait_for_line("[PeerServices] refused connection from 127.0.0.1 (too many "
                         "connections)"));
  // A proven session no longer counts against its address, but still against the total.
  auto ready = handshake_by_hand(*one, hello(), good_auth);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->t, "ready");
  auto four = raw_connection();
  EXPECT_TRUE(accepted(*four));
  auto five = raw_connection();
  EXPECT_EQ(five->receive().error().kind, IoErrorKind::unexpected_eof);
  EXPECT_TRUE(accepted(*two));
  one.reset();
  two.reset();
  four.reset();
  EXPECT_TRUE(services_->wait_for_no_sessions(milliseconds(3000)));
  auto six = raw_connection();
  EXPECT_TRUE(accepted(*six));
}

TEST(SessionBook, SharedSlotsPerAddressCapsAndTheReserve) {
  using Pool = SessionBook::Pool;
  const IpAddress stranger = IpAddress::v4(10, 0, 0, 9);
  const IpAddress friendly = IpAddress::v4(10, 0, 0, 2);
  SessionBook book({.max_sessions = 4,
                    .trusted_reserve = 2,
                    .max_per_address = 3,
                    .max_unauthenticated_per_address = 2});
  EXPECT_EQ(book.reserve(stranger, false), Pool::shared);
  EXPECT_EQ(book.reserve(stranger, false), Pool::shared);
  EXPECT_EQ(book.reserve(stranger, false), std::nullopt) << "two handshakes at once at most";
  book.authenticated(stranger);
  EXPECT_EQ(book.reserve(stranger, false), Pool::shared);
  book.authenticated(stranger);
  EXPECT_EQ(book.reserve(stranger, false), std::nullopt) << "three sessions from one address";
  EXPECT_EQ(book.reserve(IpAddress::v4(10, 0, 0, 8), false), Pool::shared);
  EXPECT_EQ(book.count(), 4u);
  // The shared slots are held: a stranger waits, an accepted computer takes the reserve.
  EXPECT_EQ(book.reserve(IpAddress::v4(10, 0, 0, 7), false), std::nullopt);
  EXPECT_EQ(book.reserve(friendly, true), Pool::reserve);
  EXPECT_EQ(book.reserve(friendly, true), Pool::reserve);
  EXPECT_EQ(book.reserve(friendly, true), std::nullopt) << "the reserve is bounded too";
  book.release(friendly, Pool::reserve, true);
  EXPECT_EQ(book.reserve(friendly, true), Pool::reserve);
  // Released slots come back, for their pool and their address.
  book.release(stranger, Pool::shared, false);
  EXPECT_EQ(book.reserve(IpAddress::v4(10, 0, 0, 7), false), Pool::shared);
  EXPECT_EQ(book.reserve(stranger, false), std::nullopt) << "all shared slots held again";
  EXPECT_EQ(book.count(), 6u);
}

TEST_F(PeerServicesTest, ATricklingHandshakeEndsAtItsDeadline) {
  services_->stop();
  listener_.reset();
  PeerServices::Options options;
  options.timeouts = {milliseconds(800), milliseconds(5000), milliseconds(5000)};
  start(options);
  auto fd = connect_tcp({IpAddress::loopback_v4(), port_}, milliseconds(1000));
  ASSERT_TRUE(fd);
  const std::string bytes = frame_bytes(hello());
  const auto started = std::chrono::steady_clock::now();
  // One byte every 100 ms: each read of the server is quick, the whole hello takes seconds.
  // Between bytes the test waits for the server to hang up.
  bool closed = false;
  for (std::size_t i = 0; i < bytes.size() && !closed; ++i) {
    if (::send(fd->get(), bytes.data() + i, 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fd->get(), POLLIN, 0};
    char byte;
    closed = ::poll(&p, 1, 100) == 1 && ::recv(fd->get(), &byte, 1, 0) <= 0;
  }
  EXPECT_TRUE(closed) << "the hello was sent whole";
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(4000));
}

TEST_F(PeerServicesTest, OnlyAcceptedSessionsMaySendLargeFrames) {
  struct Case {
    const char* name;
    AccessBits grant;
    std::optional<std::string> asked;
    bool large_frame_read;
  };
  const Case cases[] = {
      {"tools", kAccessTools, std::nullopt, true},
      {"clipboard", kAccessClipboard, std::nullopt, true},
      {"monitor check only", kAccessMonitorCheck, std::nullopt, false},
      {"asked for the desk, granted nothing", 0, "Desk", false},
      {"asked to offer a layout, granted nothing", 0, "Layout", false},
  };
  services_->register_handler("big", 0, [](PeerSession& s, const WireMessage&) {
    return s.send(WireMessage::create("ok"));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grant_ = c.grant;
    auto session = open("Server-1", "", c.asked);
    ASSERT_TRUE(session) << session.error();
    WireMessage big = WireMessage::create("big");
    big.p = std::string(200 << 10, 'x');
    auto reply = peer_request(**session, big, milliseconds(3000));
    EXPECT_EQ(reply.has_value(), c.large_frame_read) << (reply ? "" : reply.error());
    WireMessage small = WireMessage::create("big");
    small.p = std::string(1000, 'x');
    if (c.large_frame_read) {
      EXPECT_TRUE(peer_request(**session, small, milliseconds(3000))) << "the session goes on";
    }
  }
}

// Computers open a session every minute or so: the sessions run on the runner given, so that
// threads outliving their session serve the next ones.
TEST_F(PeerServicesTest, SessionsRunOnTheGivenRunnerAndReuseItsThreads) {
  services_->stop();
  listener_.reset();
  WorkerPool::Options threads;
  threads.thread_name = "test-session";
  auto pool = std::make_shared<WorkerPool>(std::move(threads));
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  PeerServices::Options options = short_options();
  options.run_session = [pool, runs, refuse](std::function<void()> job) {
    ++*runs;
    return !*refuse && pool->run(std::move(job));
  };
  start(options);

  auto idle_again = [&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool->idle_workers() != pool->workers()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  };
  for (int round = 0; round < 3; ++round) {
    auto session = open();
    ASSERT_TRUE(session) << session.error();
    session->reset();
    ASSERT_TRUE(services_->wait_for_no_sessions(milliseconds(3000)));
    ASSERT_TRUE(idle_again());
  }
  EXPECT_EQ(*runs, 3);
  EXPECT_EQ(pool->workers(), 1u);

  // A runner that cannot start the session closes the connection unanswered.
  *refuse = true;
  EXPECT_FALSE(open());
  EXPECT_TRUE(services_->wait_for_no_sessions(milliseconds(3000)));
  EXPECT_EQ(*runs, 4);
}

// The fallback ports are fixed numbers; the test skips when another program holds one.
TEST(PeerListener, FallsBackToTheOtherPortsAndReportsFailure) {
  auto blocker = [](std::uint16_t port) { return listen_tcp({IpAddress::v4(0, 0, 0, 0), port}); };
  auto configured = blocker(0);
  ASSERT_TRUE(configured);
  const std::uint16_t port = configured->second;
  auto first = blocker(54327);
  auto second = blocker(54328);
  if (!first || !second) GTEST_SKIP() << "ports 54327 and 54328 are not both free";

  LogLines engine_log;
  auto make = [] { return PeerServices::create("S", server_identity(), {}, {}, {}); };
  auto log_to = [&engine_log](const std::string& line) { engine_log.add(line); };
  {
    auto services = make();
    auto failed = services->listen(port, log_to);
    ASSERT_FALSE(failed);
    std::string expected = fmt::format("ports {}, 54327, 54328 are all in use or refused ({})",
                                       port, errno_text(EADDRINUSE));
    EXPECT_EQ(failed.error(), expected);
    EXPECT_TRUE(engine_log.wait_for_line(
        fmt::format("[PeerServices] Could not listen: {}. Folder sync, SSH and screen layouts are "
                    "unavailable until Veldrune restarts.",
                    expected)));
  }
  second->first.reset();
  {
    auto services = make();
    auto listener = services->listen(port, log_to);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(listener->port(), 54328);
    EXPECT_TRUE(engine_log.wait_for_line(
        fmt::format("[PeerServices] TCP {} is in use; listening on 54328 instead.", port)));
  }
  first->first.reset();
  {
    auto services = make();
    auto listener = services->listen(port, log_to);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->port(), 54327);
  }
}

}  // namespace
}  // namespace veldrune
