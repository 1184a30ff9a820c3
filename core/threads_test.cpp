#include "core/threads.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace veldrune {
namespace {

// Shorter slices must not undo what the thread had chosen: its policy and its nice value.
TEST(PreferShortSlices, LeavesTheThreadsPolicyAndNiceValue) {
  struct Case {
    int policy;
    int nice;
  };
  for (Case c : {Case{SCHED_OTHER, 0}, Case{SCHED_OTHER, 7}, Case{SCHED_BATCH, 3}}) {
    SCOPED_TRACE(::testing::Message() << "policy " << c.policy << ", nice " << c.nice);
    std::thread([c] {
      sched_param none{};
      ASSERT_EQ(::pthread_setschedparam(::pthread_self(), c.policy, &none), 0);
      ASSERT_EQ(::setpriority(PRIO_PROCESS, ::gettid(), c.nice), 0);
      prefer_short_slices();
      int policy = -1;
      sched_param param{};
      ASSERT_EQ(::pthread_getschedparam(::pthread_self(), &policy, &param), 0);
      EXPECT_EQ(policy, c.policy);
      EXPECT_EQ(::getpriority(PRIO_PROCESS, ::gettid()), c.nice);
    }).join();
  }
}

}  // namespace
}  // namespace veldrune
