// The maintenance loop tells the user once about a newer version, and not when updates are off.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/harness/agent.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

int count_in_text(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

TEST(Maintenance, ANewerVersionIsToldOncePerRun) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  AgentSandbox box;
  box.set_env("VELDRUNE_TEST_LATEST", "9.9.9");
  Child engine = box.start_engine();
  ASSERT_TRUE(box.wait_until_listening()) << box.log_text();
  const std::string notice = "[Notice] Veldrune 9.9.9 is available.\n";
  ASSERT_TRUE(box.wait_for_log(notice, 15s)) << box.log_text();
  std::this_thread::sleep_for(6s);  // at least one more round of the loop
  EXPECT_EQ(count_in_text(box.log_text(), notice), 1) << box.log_text();
  box.client({"send", "quit"});
  EXPECT_EQ(engine.wait_for(10s), 0);
}

TEST(Maintenance, NoNoticeWhenUpdatesAreOff) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  AgentSandbox box;
  box.set_env("VELDRUNE_TEST_LATEST", "9.9.9");
  box.set_env("VELDRUNE_TEST_CHANNEL", "one_click");  // a channel that honours the setting
  std::filesystem::create_directories(box.config_dir());
  std::ofstream(box.config_path()) << R"({"Updates":"off"})";
  Child engine = box.start_engine();
  ASSERT_TRUE(box.wait_until_listening()) << box.log_text();
  std::this_thread::sleep_for(5s);  // the first round comes after 3 s
  EXPECT_EQ(box.log_text().find("is available"), std::string::npos) << box.log_text();
  box.client({"send", "quit"});
  EXPECT_EQ(engine.wait_for(10s), 0);
}

}  // namespace
}  // namespace veldrune::testing
