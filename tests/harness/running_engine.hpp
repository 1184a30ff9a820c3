// A test fixture with one engine running on the test platform in its own network namespace,
// stopped with `quit` at the end.
#pragma once

#include <gtest/gtest.h>

#include "tests/harness/agent.hpp"

namespace veldrune::testing {

class RunningEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(network_namespaces_work(&why)) << why;
    engine_ = box_.start_engine();
    ASSERT_TRUE(box_.wait_until_listening()) << box_.log_text();
  }
  void TearDown() override {
    box_.client({"send", "quit"});
    EXPECT_EQ(engine_.wait_for(std::chrono::seconds(10)), 0);
  }

  AgentSandbox box_;
  Child engine_;
};

}  // namespace veldrune::testing
