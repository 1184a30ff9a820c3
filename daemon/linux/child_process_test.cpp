#include "daemon/linux/child_process.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

TEST(RunChild, FeedsInputAndCollectsBothOutputs) {
  ChildRun run;
  run.input = std::string(1 << 20, 'x') + "end";
  auto result = run_child({"sh", "-c", "tail -c 3; echo err >&2; exit 4"}, run);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output, "end");
  EXPECT_EQ(result->error_output, "err\n");
  EXPECT_EQ(result->exit_code, 4);
  EXPECT_FALSE(result->timed_out);
}

TEST(RunChild, ProgramThatIgnoresItsInputDoesNotHurtTheCaller) {
  ChildRun run;
  run.input = std::string(8 << 20, 'x');
  auto result = run_child({"true"}, run);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0);
}

TEST(RunChild, HangingProgramIsKilledAfterTheLimit) {
  ChildRun run;
  run.time_limit = std::chrono::milliseconds(200);
  auto result = run_child({"sh", "-c", "echo started; exec sleep 60"}, run);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->exit_code);
  EXPECT_EQ(result->output, "started\n");
}

TEST(RunChild, ProgramThatClosesItsOutputButStaysIsKilledToo) {
  ChildRun run;
  run.time_limit = std::chrono::milliseconds(200);
  auto result = run_child({"sh", "-c", "exec >&- 2>&-; sleep 60"}, run);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->timed_out);
}

TEST(RunChild, OutputPastTheLimitIsDroppedAndMarked) {
  ChildRun run;
  run.output_limit = 1000;
  auto result = run_child({"head", "-c", "3000000", "/dev/zero"}, run);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_TRUE(result->output_cut);
  EXPECT_EQ(result->output.size(), 1000u);
}

TEST(RunChild, MissingProgramIsAnError) {
  auto result = run_child({"veldrune-no-such-program"}, ChildRun{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
  EXPECT_FALSE(start_detached({"veldrune-no-such-program"}));
  EXPECT_FALSE(run_child({}, ChildRun{}));
}

}  // namespace
}  // namespace veldrune
