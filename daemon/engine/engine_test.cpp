// The request-handler adapter: the engine's peer requests are answered while it runs, and
// with "stopping" once it stops or is gone, never left without a reply.
#include "daemon/engine/engine.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/testing/temp_dir.hpp"
#include "daemon/engine/testing/test_engine.hpp"

namespace veldrune {
namespace {

class HandleWithEngine : public ::testing::Test {
 protected:
  HandleWithEngine() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server =
        std::move(*PeerSession::over_socket(UniqueFd(fds[0]), IpAddress::loopback_v4(), false));
    client = std::move(*PeerSession::over_socket(UniqueFd(fds[1]), IpAddress::loopback_v4(), true));
    client->set_timeouts(std::chrono::seconds(5));

    EngineParts parts = testing::test_engine_parts(dir.path());
    parts.config->value.NodeId = "desk-1";
    engine = std::make_shared<Engine>(std::move(parts));
  }

  // Answers with this computer's node id and the request's `p`.
  PeerHandler echo_handler() {
    return handle_with_engine(
        engine, [](WireMessage& reply, Engine& e, PeerSession&, const WireMessage& request) {
          reply = WireMessage::create("echoed");
          reply.id = own_node_id(*e.config);
          reply.p = request.p;
        });
  }

  testing::TempDir dir;
  std::unique_ptr<PeerSession> server;
  std::unique_ptr<PeerSession> client;
  std::shared_ptr<Engine> engine;
};

TEST_F(HandleWithEngine, WritesTheFilledReply) {
  PeerHandler handler = echo_handler();
  WireMessage request = WireMessage::create("echo");
  request.p = "x";
  ASSERT_TRUE(handler(*server, request));
  auto reply = client->receive();
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->t, "echoed");
  EXPECT_EQ(reply->id, "desk-1");
  EXPECT_EQ(reply->p, "x");
}

TEST_F(HandleWithEngine, AnswersStoppingOnceTheEngineStopsOrIsGone) {
  PeerHandler handler = echo_handler();
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "stopping");
    if (gone) {
      engine.reset();
    } else {
      engine->stopping.store(true);
    }
    ASSERT_TRUE(handler(*server, WireMessage::create("echo")));
    auto reply = client->receive();
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->t, "err");
    EXPECT_EQ(reply->err, "stopping");
  }
}

}  // namespace
}  // namespace veldrune
