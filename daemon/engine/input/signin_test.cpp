#include "daemon/engine/input/signin.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/peers/trust.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/udp_port.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/input_stream.hpp"
#include "daemon/engine/testing/test_engine.hpp"
#include "daemon/fake_platform.hpp"

namespace veldrune {
namespace {

using testing::free_udp_port;
using testing::TempDir;

TEST(SigninHelperStatus, InstalledNeedsTheServiceAndTheProgram) {
  struct Case {
    bool service, program;
    const char* status;
  } cases[] = {{false, false, "missing"},
               {false, true, "missing"},
               {true, false, "missing"},
               {true, true, "installed"}};
  for (const Case& c : cases) {
    testing::TempDir dir;
    SigninHelperFiles files{dir / "veldrune-signin.service", dir / "veldrune-agent"};
    if (c.service) std::ofstream(files.service) << "[Service]\n";
    if (c.program) std::ofstream(files.program) << "#!\n";
    testing::ScopedEnv ignored("VELDRUNE_TEST_SIGNIN_HELPER", "running");
    EXPECT_EQ(signin_helper_status(false, files), c.status) << c.service << c.program;
  }
}

TEST(SigninHelperStatus, TheTestPlatformSaysWhatItsSwitchSays) {
  for (auto [value, status] : {std::pair{"running", "running"}, std::pair{"stopped", "stopped"},
                               std::pair{"installed", "missing"}, std::pair{"", "missing"}}) {
    testing::ScopedEnv helper("VELDRUNE_TEST_SIGNIN_HELPER", value);
    EXPECT_EQ(signin_helper_status(true), status) << value;
  }
  testing::ScopedEnv unset("VELDRUNE_TEST_SIGNIN_HELPER", nullptr);
  EXPECT_EQ(signin_helper_status(true), "missing");
}

// An engine on the test platform, with no threads of its own: the tests run its passes.
class SigninEngineTest : public ::testing::Test {
 protected:
  SigninEngineTest() {
    EngineParts parts = testing::test_engine_parts(dir.path());
    parts.config->value.NodeId = "me-1";
    parts.config->value.MachineName = "Mine";
    parts.config->value.InputPort = 0;
    parts.peer_trust = std::make_shared<PeerTrustContext>();
    parts.peer_trust->store = parts.trust;
    testing::add_quiet_discovery(parts, /*follow_config=*/true);
    platform = std::make_shared<FakePlatform>();
    parts.platform.injection = platform;
    engine = std::make_shared<Engine>(std::move(parts));
    *engine->log_sink = [this](const std::string& line) {
      std::lock_guard lock(lines_mutex);
      lines.push_back(line);
    };
  }
  void configure(const std::function<void(Config&)>& change) {
    std::unique_lock lock(engine->config->lock);
    change(engine->config->value);
  }
  std::filesystem::path data(const char* name) const { return dir / "data" / name; }
  std::size_t lines_with(const std::string& part) {
    std::lock_guard lock(lines_mutex);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }

  TempDir dir;
  std::shared_ptr<FakePlatform> platform;
  std::shared_ptr<Engine> engine;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

TEST_F(SigninEngineTest, TheHeartbeatCopyIsRefreshedOnChangeOrAfterTwentySeconds) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  const auto path = data(kSigninHeartbeatFile);
  auto stamp = [&] { return std::filesystem::last_write_time(path); };
  auto rewind = [&] { std::filesystem::last_write_time(path, stamp() - 1h); };

  configure([](Config& c) { c.SignInScreen = true; });
  write_signin_heartbeat(*engine, t0);
  ASSERT_TRUE(std::filesystem::exists(path));
  auto written = parse_json(*read_file(path));
  ASSERT_TRUE(written && written->is_object());
  EXPECT_EQ((*written)["node_id"], "me-1");
  EXPECT_EQ((*written)["is_focused"], false);
  EXPECT_EQ((*written)["folders_gen"], "");
  EXPECT_FALSE(written->contains("layout"));

  rewind();
  auto before = stamp();
  write_signin_heartbeat(*engine, t0 + 10s);
  EXPECT_EQ(stamp(), before) << "unchanged and 10 s old: not written";
  write_signin_heartbeat(*engine, t0 + 20s);
  EXPECT_NE(stamp(), before) << "20 s old: written again";

  rewind();
  before = stamp();
  configure([](Config& c) { c.MachineName = "Renamed"; });
  write_signin_heartbeat(*engine, t0 + 21s);
  EXPECT_NE(stamp(), before) << "changed: written at once";
  EXPECT_EQ((*parse_json(*read_file(path)))["machine_name"], "Renamed");

  configure([](Config& c) { c.SignInScreen = false; });
  write_signin_heartbeat(*engine, t0 + 22s);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SigninEngineTest, TurningTheSettingOffRemovesAHeartbeatThisEngineNeverWrote) {
  ASSERT_TRUE(write_file_atomic(data(kSigninHeartbeatFile), "{}"));
  write_signin_heartbeat(*engine);
  EXPECT_FALSE(std::filesystem::exists(data(kSigninHeartbeatFile)));
}

TEST_F(SigninEngineTest, ALockedSessionHandsTheInputPortToARunningHelper) {
  const auto session = dir / "session";
  testing::ScopedEnv file("VELDRUNE_TEST_SESSION_FILE", session.c_str());
  testing::ScopedEnv helper("VELDRUNE_TEST_SIGNIN_HELPER", "running");
  configure([](Config& c) {
    c.SignInScreen = true;
    c.InputPort = 0;
  });
  // The receiver needs a port of its own on this machine.
  const int port = free_udp_port();
  configure([&](Config& c) { c.InputPort = port; });
  engine->input->input_stream_peer_update(kStreamFocusHere, std::nullopt);
  ASSERT_EQ(engine->input->receiving_on(), port);

  std::ofstream(session) << "  locked \n";
  signin_session_watch_pass(*engine);
  signin_session_watch_pass(*engine);
  std::string text = read_file(data(kSigninHandoffFile)).value_or("");
  EXPECT_EQ(text.rfind(R"({"released":true,"session_id":0,"input_port":)" + std::to_string(port) +
                           R"(,"pid":)",
                       0),
            0u)
      << text;
  auto handoff = parse_json(text);
  ASSERT_TRUE(handoff);
  EXPECT_EQ((*handoff)["released"], true);
  EXPECT_EQ((*handoff)["session_id"], 0);
  EXPECT_EQ((*handoff)["pid"], ::getpid());
  EXPECT_EQ((*handoff)["input_port"], port);
  EXPECT_FALSE(engine->input->receiving_on());
  EXPECT_EQ(lines_with("[Sign-in] Session locked"), 1u);

  std::ofstream(session) << "unlocked\n";
  signin_session_watch_pass(*engine);
  EXPECT_FALSE(std::filesystem::exists(data(kSigninHandoffFile)));
  EXPECT_EQ(engine->input->receiving_on(), port);
  EXPECT_EQ(lines_with("[Sign-in] Session unlocked"), 1u);

  // A helper that is not running takes nothing over.
  testing::ScopedEnv stopped("VELDRUNE_TEST_SIGNIN_HELPER", "stopped");
  std::ofstream(session) << "locked";
  signin_session_watch_pass(*engine);
  EXPECT_EQ(engine->input->receiving_on(), port);
  EXPECT_FALSE(std::filesystem::exists(data(kSigninHandoffFile)));
}

TEST_F(SigninEngineTest, AReceiverThatCouldNotBindStartsOnceThePortFreesWithoutMoreLines) {
  const int port = free_udp_port();
  // Another program holds the port without sharing it.
  UniqueFd exclusive(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<std::uint16_t>(port));
  bound.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(exclusive.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  configure([&](Config& c) { c.InputPort = port; });
  engine->input->input_stream_peer_update(kStreamFocusHere, std::nullopt);
  EXPECT_FALSE(engine->input->receiving_on());
  const std::size_t logged = lines_with("");
  signin_session_watch_pass(*engine);
  EXPECT_FALSE(engine->input->receiving_on());
  exclusive.reset();
  signin_session_watch_pass(*engine);
  EXPECT_EQ(engine->input->receiving_on(), port);
  EXPECT_EQ(lines_with(""), logged);
}

}  // namespace
}  // namespace veldrune
