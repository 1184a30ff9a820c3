// The engine on the desktop platform (X11) while its X server goes away under it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/log_lines.hpp"
#include "daemon/linux/testing/xvfb.hpp"
#include "tests/harness/agent.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

using veldrune::testing::occurrences;

TEST(DesktopPlatformProcess, LosingTheXServerKeepsTheEngineServingAndItStopsCleanly) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  AgentSandbox box;
  box.unset_env("VELDRUNE_TEST_PLATFORM");
  box.set_env("DISPLAY", xvfb.display());
  Child engine = box.start_engine();
  ASSERT_TRUE(box.wait_until_listening()) << box.log_text() << read_text(box.engine_err());
  ASSERT_EQ(box.log_text().find("Input capture:"), std::string::npos) << box.log_text();

  xvfb.kill();
  const std::string loss = "Lost the connection to the X display " + xvfb.display();
  ASSERT_TRUE(eventually([&] { return occurrences(box.log_text(), loss) > 0u; }, 10s))
      << box.log_text() << read_text(box.engine_err());

  // Still the engine: it answers a request, and its state document reads.
  auto forget = box.client({"forget", "nobody-123456"});
  EXPECT_EQ(forget.status, 0) << forget.err;
  EXPECT_EQ(forget.out, "Forgotten.\n");
  auto status = box.client({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(nlohmann::json::parse(status.out, nullptr, false).is_object()) << status.out;

  EXPECT_EQ(box.client({"send", "quit"}).status, 0);
  EXPECT_EQ(engine.wait_for(15s), 0) << read_text(box.engine_err());
  std::string log = box.log_text();
  EXPECT_EQ(occurrences(log, loss), 1u) << log;
  EXPECT_NE(log.find("Stopping"), std::string::npos) << log;
}

}  // namespace
}  // namespace veldrune::testing
