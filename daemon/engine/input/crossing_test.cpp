// Crossing and layout-offer refusals on one engine with scripted discovery tables: every reason
// the pointer stays on this computer, a computer that answers cross_in never or not at all, and
// the offer words without an offer.
#include "daemon/engine/input/crossing.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/discovery/discovery.hpp"
#include "core/files.hpp"
#include "core/layout/crossing_point.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/peers/peer_client.hpp"
#include "core/peers/peer_services.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/layout_offers.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/input/screen_commands.hpp"
#include "daemon/engine/input/screens.hpp"
#include "daemon/engine/testing/test_engine.hpp"
#include "daemon/fake_platform.hpp"
#include "daemon/task_threads.hpp"

namespace veldrune {
namespace {

// Heartbeats heard five seconds ago.
Ticks five_seconds_ago() { return utc_now_ticks() - 50'000'000; }

class CrossingTest : public ::testing::Test {
 protected:
  CrossingTest() {
    set_log_file(dir / "agent.log");
    EngineParts parts = testing::test_engine_parts(dir.path());
    parts.config->value.MachineName = "Desk Me";
    parts.platform = make_fake_platform();
    parts.peer_tables.b = PeerTable::create(five_seconds_ago, false);
    parts.peer_trust = std::make_shared<PeerTrustContext>();
    testing::add_quiet_discovery(parts);
    // Task threads may outlive the test: they share the flag.
    parts.run_task = [no_threads = no_threads](std::function<void()> work) {
      return !*no_threads && run_on_task_thread(std::move(work));
    };
    engine = std::make_shared<Engine>(std::move(parts));

    layout.version = 5;
    layout.author = "me";
    layout.placements["me"] = {0, 0, engine->identity->public_key_text()};
    for (const char* id : {"gone", "stale", "old", "blocked", "impostor", "portless", "wan",
                           "closed", "silent", "kept"}) {
      layout.placements[id] = {520, 0, peer_key->public_key_text()};
    }
    engine->layout->install_layout(layout);
  }
  ~CrossingTest() override { set_log_file(std::nullopt); }

  // A heartbeat of `node_id` as heard now (or five seconds ago), changed by `edit`.
  void hear(const std::string& node_id, const std::function<void(PeerInfo&)>& edit,
            bool stale = false) {
    PeerInfo p;
    p.node_id = node_id;
    p.machine_name = "PC " + node_id;
    p.node_key = peer_key->public_key_text();
    p.layout = 1;
    p.services_port = 9;
    edit(p);
    PeerTable& table = stale ? *engine->peer_tables.b : *engine->peer_tables.a;
    table.upsert_peer(p, {address, 54321});
  }

  // The computer shows one screen like this computer's, placed right of it, and answers at that
  // port.
  void place_right(const std::string& node_id, std::uint16_t services_port) {
    hear(node_id, [&](PeerInfo& p) {
      p.services_port = services_port;
      ScreenInfo screen;
      screen.id = "S1";
      screen.width = 1920;
      screen.height = 1080;
      screen.width_mm = 527;
      screen.height_mm = 296;
      p.screens = {screen};
    });
    refresh_local_screens(*engine, true);
    Layout two;
    two.version = 6;
    two.author = "me";
    two.placements["me"] = {0, 0, engine->identity->public_key_text()};
    two.placements[node_id] = {527, 0, peer_key->public_key_text()};
    engine->layout->install_layout(two);
  }

  // This computer answering the crossing requests, and a Layout session to it from "kept".
  struct Served {
    std::shared_ptr<PeerServices> services;
    PeerListener listener;
    std::unique_ptr<PeerSession> session;
  };
  std::expected<Served, std::string> serve_crossings_to_kept() {
    auto services = PeerServices::create(
        "me", engine->identity, [](const IpAddress&, const auto&, const auto&) { return true; },
        [](const std::string&, const std::string&, const IpAddress&) { return kAccessLayout; });
    services->register_all(crossing_handlers(engine));
    auto listener = services->listen(0, {});
    if (!listener) return std::unexpected(listener.error());
    auto session = open_peer_session(IpAddress::loopback_v4(), services->listening_port(),
                                     *peer_key, "kept", "me", engine->identity->public_key_text(),
                                     std::chrono::seconds(5), std::string("Layout"));
    if (!session) return std::unexpected(session.error());
    return Served{std::move(services), std::move(*listener), std::move(*session)};
  }

  // An edge hit at this computer's right edge, as the capture reports it.
  static CaptureEvent right_edge_hit() {
    CaptureEvent hit;
    hit.kind = CaptureEvent::kEdgeHit;
    hit.side = CaptureEvent::kRight;
    hit.x = 1919;
    hit.y = 540;
    hit.screen = "FAKE1";
    return hit;
  }

  testing::TempDir dir;
  // No task thread can be made while set.
  std::shared_ptr<std::atomic<bool>> no_threads = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const Identity> peer_key = generate_identity();
  IpAddress address = IpAddress::loopback_v4();
  Layout layout;
  std::shared_ptr<Engine> engine;
};

TEST_F(CrossingTest, EveryReasonThePointerStaysHere) {
  // A port that refuses connections and one that accepts them and never answers.
  auto closed = listen_tcp(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(closed) << closed.error();
  const std::uint16_t closed_port = closed->second;
  closed->first.reset();
  auto silent = listen_tcp(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(silent) << silent.error();

  auto other_key = generate_identity();
  hear(
      "stale", [](PeerInfo&) {}, true);
  hear("old", [](PeerInfo& p) { p.layout = 0; });
  hear("blocked", [](PeerInfo& p) { p.no_cross = "its screen is locked."; });
  hear("impostor", [&](PeerInfo& p) { p.node_key = other_key->public_key_text(); });
  hear("portless", [](PeerInfo& p) { p.services_port = 0; });
  hear("closed", [&](PeerInfo& p) { p.services_port = closed_port; });
  hear("silent", [&](PeerInfo& p) { p.services_port = silent->second; });
  address = IpAddress::v4(8, 8, 8, 8);
  hear("wan", [](PeerInfo&) {});

  struct Case {
    const char* node_id;
    std::string refusal;  // the start of the sentence when `whole` is false
    bool whole = true;
  } cases[] = {
      {"gone", "gone is not on the network, so the pointer stays on this computer."},
      {"stale", "PC stale is not answering, so the pointer stays on this computer."},
      {"old", "PC old needs a newer Veldrune for the screen layout."},
      {"blocked", "The pointer cannot cross to PC blocked: its screen is locked."},
      {"impostor",
       "PC impostor's identity is not the one in the screen layout, so the pointer stays on "
       "this computer."},
      {"portless", "PC portless cannot be reached, so the pointer stays on this computer."},
      {"wan", "PC wan cannot be reached, so the pointer stays on this computer."},
      {"closed", "PC closed did not take the pointer (", false},
      {"silent", "PC silent did not take the pointer (", false},
  };
  for (const Case& c : cases) {
    CrossResult result = send_cross_in(*engine, layout, {c.node_id, "S1", 0, 540});
    EXPECT_FALSE(result.accepted) << c.node_id;
    if (c.whole) {
      EXPECT_EQ(result.refusal, c.refusal) << c.node_id;
    } else {
      EXPECT_EQ(result.refusal.rfind(c.refusal, 0), 0u) << result.refusal;
      EXPECT_TRUE(result.refusal.ends_with("), so it stays on this computer.")) << result.refusal;
    }
  }
  EXPECT_FALSE(engine->layout->export_target.get()) << "nothing left crossing";
}

// The computer across the edge answers cross_in on sessions of its own, lets a session go once
// it has been idle for a while (as it does when it restarts) and can take its access back.
TEST_F(CrossingTest, CrossingsAskOverOneKeptSession) {
  std::atomic<AccessBits> granted{kAccessLayout};
  std::mutex answered_lock;
  std::vector<std::uint64_t> answered;  // the session each cross_in came on
  PeerServices::Options options;
  options.timeouts.idle = std::chrono::seconds(2);
  auto services = PeerServices::create(
      "kept", peer_key, [](const IpAddress&, const auto&, const auto&) { return true; },
      [&](const std::string&, const std::string&, const IpAddress&) { return granted.load(); }, {},
      options);
  services->register_handler("cross_in", kAccessLayout,
                             [&](PeerSession& session, const WireMessage&) {
                               std::lock_guard lock(answered_lock);
                               answered.push_back(session.session_number());
                               return session.send(WireMessage::create("cross_ok"));
                             });
  auto listener = services->listen(0, {});
  ASSERT_TRUE(listener) << listener.error();
  hear("kept", [&](PeerInfo& p) { p.services_port = services->listening_port(); });
  auto cross = [&] { return send_cross_in(*engine, layout, {"kept", "S1", 0, 540}); };
  auto sessions_answered = [&] {
    std::lock_guard lock(answered_lock);
    return answered;
  };

  for (int i = 0; i < 2; ++i) {
    CrossResult result = cross();
    ASSERT_TRUE(result.accepted) << result.refusal;
  }
  auto seen = sessions_answered();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]) << "the second crossing opened no session";

  // The kept session is gone on the other side: the crossing opens a new one and still succeeds.
  ASSERT_TRUE(services->wait_for_no_sessions(std::chrono::seconds(10)));
  CrossResult again = cross();
  ASSERT_TRUE(again.accepted) << again.refusal;
  seen = sessions_answered();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[2], seen[1]);

  // Access taken away since the session was opened is refused on that session.
  granted = 0;
  CrossResult refused = cross();
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.refusal,
            "PC kept did not take the pointer (not allowed), so it stays on this computer.");
  EXPECT_EQ(sessions_answered().size(), 3u);
  EXPECT_EQ(services->session_count(), 1u) << "asked on the kept session";

  engine->layout->sessions.close("kept");
  services->stop();
  EXPECT_TRUE(services->wait_for_no_sessions(std::chrono::seconds(10)));
}

// The number a cross_ok or cross_end names its crossing by; none when it names none.
std::optional<std::int64_t> crossing_number(const WireMessage& message) {
  if (!message.layout) return std::nullopt;
  const nlohmann::json value = message.layout->to_value();
  auto it = value.find("crossing");
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The controlling computer took its keyboard and mouse back and crossed in again before its
// cross_end for the first crossing arrived: that late cross_end must leave the crossing under
// way alone. A cross_end without a number, as a computer that numbers none sends it, ends
// whatever crossing its sender has here.
TEST_F(CrossingTest, ALateCrossEndEndsOnlyTheCrossingItNames) {
  refresh_local_screens(*engine, true);
  hear("kept", [](PeerInfo&) {});
  auto served = serve_crossings_to_kept();
  ASSERT_TRUE(served) << served.error();
  auto ask = [&](const char* kind, OptionalJ body) {
    WireMessage request = WireMessage::create(kind);
    request.layout = std::move(body);
    return peer_request(*served->session, request, std::chrono::seconds(5));
  };
  auto cross_in = [&]() -> std::optional<std::int64_t> {
    auto reply = ask("cross_in", crossing_point_json({"FAKE1", std::nullopt, 0, 540}));
    if (!reply || reply->t != "cross_ok") {
      ADD_FAILURE() << (reply ? reply->t : reply.error());
      return std::nullopt;
    }
    return crossing_number(*reply);
  };
  auto end = [&](std::optional<std::int64_t> crossing) {
    auto reply =
        ask("cross_end", crossing ? OptionalJ(J::object().f("crossing", *crossing)) : OptionalJ());
    ASSERT_TRUE(reply) << reply.error();
  };
  auto controlled = [&] { return engine->layout->controller.get().has_value(); };

  auto first = cross_in();
  auto second = cross_in();
  ASSERT_TRUE(first && second) << "cross_ok names the crossing";
  EXPECT_NE(*first, *second);
  end(first);
  EXPECT_TRUE(controlled()) << "the late cross_end left the new crossing alone";
  end(second);
  EXPECT_FALSE(controlled());

  ASSERT_TRUE(cross_in());
  end(std::nullopt);
  EXPECT_FALSE(controlled());

  served->session.reset();
  served->services->stop();
  EXPECT_TRUE(served->services->wait_for_no_sessions(std::chrono::seconds(10)));
}

// The number the computer across the edge gives a crossing comes back in the cross_end that
// ends it.
TEST_F(CrossingTest, CrossEndNamesTheCrossingTheOtherComputerNumbered) {
  std::mutex lock;
  std::vector<std::optional<std::int64_t>> ended;  // the number each cross_end named
  std::condition_variable ended_cv;
  auto services = PeerServices::create(
      "kept", peer_key, [](const IpAddress&, const auto&, const auto&) { return true; },
      [](const std::string&, const std::string&, const IpAddress&) { return kAccessLayout; });
  services->register_handler("cross_in", kAccessLayout, [](PeerSession& s, const WireMessage&) {
    WireMessage ok = WireMessage::create("cross_ok");
    ok.layout = J::object().f("crossing", std::int64_t{7});
    return s.send(ok);
  });
  services->register_handler("cross_end", kAccessLayout,
                             [&](PeerSession& s, const WireMessage& request) {
                               {
                                 std::lock_guard guard(lock);
                                 ended.push_back(crossing_number(request));
                               }
                               ended_cv.notify_all();
                               return s.send(WireMessage::create("cross_ok"));
                             });
  auto listener = services->listen(0, {});
  ASSERT_TRUE(listener) << listener.error();
  place_right("kept", services->listening_port());

  try_cross_edge(*engine, "FAKE1", 1919, 540, 2);
  auto target = engine->layout->export_target.get();
  ASSERT_TRUE(target) << read_file(dir / "agent.log").value_or("");
  EXPECT_EQ(target->crossing, 7u);
  take_back_input(*engine, std::nullopt, "Pointer is back on this computer's screen.", true);
  std::unique_lock guard(lock);
  ASSERT_TRUE(ended_cv.wait_for(guard, std::chrono::seconds(10), [&] { return !ended.empty(); }));
  EXPECT_EQ(ended.front(), 7);
  guard.unlock();

  // The cross_end's thread may still hold the session it puts back: the engine's end closes it.
  engine.reset();
  services->stop();
  EXPECT_TRUE(services->wait_for_no_sessions(std::chrono::seconds(10)));
}

// A configuration write holds the configuration lock while it writes the file: neither the edge
// hit on the capture thread nor the cross_in it leads to on the other side waits for it.
TEST_F(CrossingTest, CrossingsDoNotWaitForAConfigurationWrite) {
  place_right("kept", 9);
  auto served = serve_crossings_to_kept();
  ASSERT_TRUE(served) << served.error();
  auto ask = [&](const char* kind) {
    WireMessage request = WireMessage::create(kind);
    request.layout = crossing_point_json({"FAKE1", std::nullopt, 0, 540});
    return peer_request(*served->session, request, std::chrono::seconds(5));
  };

  std::unique_lock writing(engine->config->lock);
  auto cross_in = std::async(std::launch::async, [&] { return ask("cross_in"); });
  const bool answered = cross_in.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "cross_in waited for the configuration write";
  if (answered) {
    auto reply = cross_in.get();
    EXPECT_EQ(reply ? reply->t : reply.error(), "cross_ok");
  }
  writing.unlock();
  if (!answered) cross_in.wait();
  ASSERT_TRUE(ask("cross_end"));
  ASSERT_FALSE(engine->layout->controller.get());
  // Once a write is done, crossings follow what it wrote.
  writing.lock();
  engine->config->value.AllowRemoteMouseControl = false;
  writing.unlock();
  auto refused = ask("cross_in");
  EXPECT_EQ(refused ? refused->t : refused.error(), "this computer does not accept another mouse");

  // The edge hit reads which shared screens are this computer's.
  writing.lock();
  auto hit = std::async(std::launch::async, [&] { on_capture_event(engine, right_edge_hit()); });
  const bool returned = hit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the capture thread waited for the configuration write";
  writing.unlock();
  hit.wait();

  served->session.reset();
  engine.reset();
  served->services->stop();
  EXPECT_TRUE(served->services->wait_for_no_sessions(std::chrono::seconds(10)));
}

TEST_F(CrossingTest, EdgeHitsThatLeadNowhereAreLoggedWithTheirReason) {
  // Only this computer's screen is known and nothing is on its right; then the layout leaves
  // this computer out.
  try_cross_edge(*engine, "FAKE1", 1919, 540, 2);
  Layout without = layout;
  without.version = 6;
  without.placements.erase("me");
  engine->layout->install_layout(without);
  try_cross_edge(*engine, "FAKE1", 0, 10, 0);
  const std::string log = read_file(dir / "agent.log").value_or("");
  EXPECT_NE(log.find("[Screen layout] Edge 2 at 1919,540: no crossing (nothing on that side)."),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("[Screen layout] Edge 0 at 0,10: no crossing (not active, or already crossing)."),
      std::string::npos)
      << log;
  EXPECT_FALSE(engine->layout->export_target.get());
}

// Edge hits as the capture reports them: each logs the sentence of its one decision, and a
// computer that refused is not asked again at once.
TEST_F(CrossingTest, EdgeHitsOnTheCaptureThreadLogWhatWasDecided) {
  auto closed = listen_tcp(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(closed) << closed.error();
  const std::uint16_t closed_port = closed->second;
  closed->first.reset();
  refresh_local_screens(*engine, true);
  struct Case {
    const char* right;  // the computer right of this one, none when empty
    std::uint16_t port;
    bool gate_taken;
    std::string line;  // the start of the logged line
    bool refused;
  } cases[] = {
      {"", 0, false, "[Screen layout] Edge 2 at 1919,540: no crossing (nothing on that side).",
       false},
      {"portless", 0, false,
       "[Screen layout] PC portless cannot be reached, so the pointer stays on this computer.",
       true},
      {"closed", closed_port, false, "[Screen layout] PC closed did not take the pointer (", true},
      {"kept", 9, true, "[Screen layout] Edge 2 at 1919,540: no crossing (busy).", false},
  };
  for (const Case& c : cases) {
    if (*c.right != '\0') place_right(c.right, c.port);
    std::optional<CrossingGate::Pass> gate;
    if (c.gate_taken) {
      // The attempt before may hold it still, a moment after its line.
      ASSERT_TRUE(testing::eventually([&] {
        auto pass = engine->layout->crossing_lock.try_enter();
        if (pass) gate.emplace(std::move(*pass));
        return pass.has_value();
      }));
    }
    on_capture_event(engine, right_edge_hit());
    EXPECT_TRUE(testing::eventually([&] {
      return read_file(dir / "agent.log").value_or("").find(c.line) != std::string::npos;
    })) << c.line;
    auto memory = engine->layout->refusal_memory.get();
    EXPECT_EQ(memory && memory->first == c.right, c.refused) << c.line;
    engine->layout->refusal_memory.set(std::nullopt);
  }
  EXPECT_FALSE(engine->layout->export_target.get());
}

// No thread can be made to wait for the answer of a cross_in already sent over the kept
// session: the crossing is given up, this computer keeps its keyboard and mouse, and the session
// is let go, so that the next edge hit crosses.
TEST_F(CrossingTest, ACrossingWithoutAThreadToFinishItIsGivenUp) {
  auto services = PeerServices::create(
      "kept", peer_key, [](const IpAddress&, const auto&, const auto&) { return true; },
      [](const std::string&, const std::string&, const IpAddress&) { return kAccessLayout; });
  std::atomic<int> asked{0};
  services->register_handler("cross_in", kAccessLayout, [&](PeerSession& s, const WireMessage&) {
    ++asked;
    return s.send(WireMessage::create("cross_ok"));
  });
  auto listener = services->listen(0, {});
  ASSERT_TRUE(listener) << listener.error();
  place_right("kept", services->listening_port());
  const SessionTarget target{"kept", peer_key->public_key_text(), IpAddress::loopback_v4(),
                             services->listening_port()};
  auto crossed = [&] { return engine->layout->export_target.get().has_value(); };

  // The first crossing leaves the session it opened kept.
  on_capture_event(engine, right_edge_hit());
  ASSERT_TRUE(testing::eventually(crossed)) << read_file(dir / "agent.log").value_or("");
  take_back_input(*engine, std::nullopt, "Pointer is back on this computer's screen.", false);
  ASSERT_FALSE(engine->layout->sessions.needs_session(target, false)) << "a session is kept";

  *no_threads = true;
  on_capture_event(engine, right_edge_hit());
  EXPECT_TRUE(testing::eventually([&] { return asked == 2; })) << "cross_in went out";
  EXPECT_FALSE(crossed());
  EXPECT_TRUE(engine->layout->sessions.needs_session(target, false)) << "the session was let go";
  EXPECT_NE(
      read_file(dir / "agent.log").value_or("").find("[Screen layout] failed to spawn thread"),
      std::string::npos);

  *no_threads = false;
  on_capture_event(engine, right_edge_hit());
  EXPECT_TRUE(testing::eventually(crossed)) << read_file(dir / "agent.log").value_or("");
  EXPECT_EQ(asked, 3);

  engine.reset();
  services->stop();
  EXPECT_TRUE(services->wait_for_no_sessions(std::chrono::seconds(10)));
}

TEST_F(CrossingTest, OfferWordsWithoutAnOfferAreRefused) {
  struct Case {
    const char* word;
    const char* refusal;
  } cases[] = {
      {"layout_accept", "There is no screen layout to accept."},
      {"layout_decline", "There is no screen layout to decline."},
  };
  for (const Case& c : cases) {
    auto answer = run_screen_word(*engine, c.word, "");
    ASSERT_FALSE(answer) << c.word;
    EXPECT_EQ(answer.error(), c.refusal);
  }
  EXPECT_EQ(engine->layout->current_screen_layout(), layout) << "the layout is untouched";

  // An offer older than the installed layout is dropped when accepted.
  Layout older = layout;
  older.version = 4;
  older.author = "closed";
  engine->layout->pending_offer.set(LayoutOffer{older, "closed", "PC closed"});
  auto answer = accept_layout_offer(*engine, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "This computer already has a newer screen layout.");
  EXPECT_FALSE(engine->layout->pending_offer.get());
  EXPECT_EQ(engine->layout->current_screen_layout(), layout);
}

// A computer pushes layouts over a real session: what is refused, what waits as an offer (a
// computer this one neither trusts nor has placed), and what is installed (one it has placed
// with that key).
TEST_F(CrossingTest, PushedLayoutsAreRefusedOfferedOrInstalled) {
  auto services = PeerServices::create(
      "me", engine->identity, [](const IpAddress&, const auto&, const auto&) { return true; },
      [](const std::string&, const std::string&, const IpAddress&) {
        return kAccessLayoutOffer | kAccessLayout;
      });
  services->register_all({layout_push_handler(engine)});
  auto listener = services->listen(0, {});
  ASSERT_TRUE(listener) << listener.error();
  const std::string own_key = engine->identity->public_key_text();
  auto stranger_key = generate_identity();

  auto push = [&](const std::string& from, const Identity& key,
                  std::optional<Layout> pushed) -> std::expected<WireMessage, std::string> {
    auto session =
        open_peer_session(IpAddress::loopback_v4(), services->listening_port(), key, from, "me",
                          own_key, std::chrono::seconds(5), std::string("LayoutOffer"));
    if (!session) return std::unexpected("no session: " + session.error());
    WireMessage request = WireMessage::create("layout_push");
    if (pushed) request.layout = layout_json(*pushed);
    auto reply = peer_request(**session, request, std::chrono::seconds(5));
    (*session)->say_bye();
    return reply;
  };
  auto newer = [&](std::vector<std::pair<std::string, std::string>> placed) {
    Layout l;
    l.version = 7;
    l.author = "stranger";
    std::int64_t x = 0;
    for (auto& [id, key] : placed) l.placements[id] = {(x += 520), 0, key};
    return l;
  };
  const std::string stranger = stranger_key->public_key_text();
  Layout older = newer({{"me", own_key}, {"stranger", stranger}});
  older.version = 4;

  struct Case {
    const char* what;
    std::optional<Layout> pushed;
    std::string answer;  // the reply's kind, or the refusal
  } cases[] = {
      {"no layout", std::nullopt, "bad layout"},
      {"not newer", older, "layout_older"},
      {"without this computer", newer({{"stranger", stranger}}), "not for this computer"},
      {"this computer with another key", newer({{"me", stranger}, {"stranger", stranger}}),
       "that layout has another identity for this computer"},
      {"the sender with another key", newer({{"me", own_key}, {"stranger", own_key}}),
       "that layout has another identity for the sender"},
      {"from a computer not trusted and not placed",
       newer({{"me", own_key}, {"stranger", stranger}}), "layout_offered"},
  };
  for (const Case& c : cases) {
    auto reply = push("stranger", *stranger_key, c.pushed);
    EXPECT_EQ(reply ? reply->t : reply.error(), c.answer) << c.what;
    EXPECT_EQ(engine->layout->current_screen_layout(), layout) << c.what << ": nothing installed";
  }
  auto offer = engine->layout->pending_offer.get();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->sender_node_id, "stranger");

  // "closed" is placed in the installed layout with its key: its push is installed at once.
  Layout from_placed = newer({{"me", own_key}, {"closed", peer_key->public_key_text()}});
  from_placed.version = 8;
  auto reply = push("closed", *peer_key, from_placed);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->t, "layout_ok");
  EXPECT_EQ(engine->layout->current_screen_layout().version, 8);
  EXPECT_FALSE(engine->layout->pending_offer.get()) << "the older offer is stale now";
  services->stop();
  services->wait_for_no_sessions(std::chrono::seconds(5));
}

}  // namespace
}  // namespace veldrune
