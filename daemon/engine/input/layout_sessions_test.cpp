// A request begun without waiting on a kept session and finished elsewhere, against a real
// computer answering: answered on the kept session, asked anew once the other side had let the
// session go, and a session that never answers is closed rather than kept.
#include "daemon/engine/input/layout_sessions.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/peers/identity.hpp"
#include "core/peers/peer_client.hpp"
#include "core/peers/peer_services.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

TEST(LayoutSessions, ARequestBegunWithoutWaitingIsFinishedOnTheKeptSessionOrAskedAnew) {
  auto own_key = generate_identity();
  auto peer_key = generate_identity();
  std::mutex lock;
  std::condition_variable released_cv;
  bool released = false;
  std::vector<std::uint64_t> answered;  // the session each "ask" came on
  PeerServices::Options options;
  options.timeouts.idle = 2s;
  auto services = PeerServices::create(
      "peer", peer_key, [](const IpAddress&, const auto&, const auto&) { return true; },
      [](const std::string&, const std::string&, const IpAddress&) { return kAccessLayout; }, {},
      options);
  services->register_handler("ask", kAccessLayout, [&](PeerSession& session, const WireMessage&) {
    {
      std::lock_guard guard(lock);
      answered.push_back(session.session_number());
    }
    return session.send(WireMessage::create("answer"));
  });
  // Answers nothing until the test ends.
  services->register_handler("hold", kAccessLayout, [&](PeerSession& session, const WireMessage&) {
    std::unique_lock guard(lock);
    released_cv.wait_for(guard, 30s, [&] { return released; });
    return session.send(WireMessage::create("late"));
  });
  auto listener = services->listen(0, {});
  ASSERT_TRUE(listener) << listener.error();

  const SessionTarget target{"peer", peer_key->public_key_text(), IpAddress::loopback_v4(),
                             services->listening_port()};
  LayoutSessions::Open open = [&](const SessionTarget& t, std::chrono::milliseconds timeout) {
    return open_peer_session(t.ip, t.port, *own_key, "me", t.node_id, t.key, timeout,
                             std::string("Layout"), timeout);
  };
  LayoutSessions sessions;
  const WireMessage ask = WireMessage::create("ask");
  auto answered_on = [&] {
    std::lock_guard guard(lock);
    return answered;
  };

  EXPECT_FALSE(sessions.start(target, ask, 2s)) << "nothing is kept yet";
  auto first = sessions.request(open, target, ask, 5s);
  ASSERT_TRUE(first) << first.error();

  auto begun = sessions.start(target, ask, 5s);
  ASSERT_TRUE(begun);
  EXPECT_TRUE(begun->sent);
  auto reply = sessions.finish(open, std::move(*begun));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->t, "answer");
  auto seen = answered_on();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], seen[0]) << "answered on the kept session";

  // The other side lets the idle session go: the begun request is asked again over a new one.
  ASSERT_TRUE(services->wait_for_no_sessions(10s));
  begun = sessions.start(target, ask, 5s);
  ASSERT_TRUE(begun) << "this side still keeps the session it does not know is gone";
  reply = sessions.finish(open, std::move(*begun));
  ASSERT_TRUE(reply) << reply.error();
  seen = answered_on();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[2], seen[1]);

  // A session that does not answer in time is closed, not kept for the next request.
  begun = sessions.start(target, WireMessage::create("hold"), 300ms);
  ASSERT_TRUE(begun);
  reply = sessions.finish(open, std::move(*begun));
  EXPECT_FALSE(reply) << "the late answer was not waited for";
  EXPECT_FALSE(sessions.start(target, ask, 2s));
  {
    std::lock_guard guard(lock);
    released = true;
  }
  released_cv.notify_all();
  services->stop();
  EXPECT_TRUE(services->wait_for_no_sessions(10s));
}

}  // namespace
}  // namespace veldrune
