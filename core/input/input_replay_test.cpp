#include "core/input/input_replay.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const TimePoint t0{};

// Feeds `count` numbers from `first` on, with plain tags (which never expire) unless told;
// the ones refused.
std::vector<std::uint32_t> refused_of(SenderRuns& runs, std::uint32_t first, std::uint32_t count,
                                      TimePoint now = t0, bool expires = false) {
  std::vector<std::uint32_t> refused;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!runs.accept(first + i, now, expires)) refused.push_back(first + i);
  }
  return refused;
}

TEST(SenderRuns, ToleratesLossAndReorderingButNotRepeats) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, bool>> steps;  // number, accepted
  };
  const Case cases[] = {
      {"in order", {{1, true}, {2, true}, {3, true}}},
      {"the same number twice", {{5, true}, {5, false}}},
      {"lost packets", {{1, true}, {40, true}, {41, true}}},
      {"out of order, each once", {{10, true}, {12, true}, {11, true}, {11, false}, {12, false}}},
      {"255 behind is still in the window", {{300, true}, {301, true}, {46, true}, {46, false}}},
      {"256 behind, of this run, is not", {{300, true}, {600, true}, {344, false}}},
      {"a packet that overtook the first one", {{1000, true}, {990, true}, {990, false}}},
      {"wrapping around 2^32",
       {{0xFFFFFFFE, true}, {0xFFFFFFFF, true}, {0, true}, {0xFFFFFFFF, false}}},
      {"moving by 64 and by 65 keeps the marks",
       {{100, true}, {164, true}, {229, true}, {100, false}, {164, false}, {101, true}}},
      {"a gap of kRunGap is the same run", {{7, true}, {7 + kRunGap, true}, {7, false}}},
      {"a larger jump starts a new run, the old one stays refused",
       {{7, true}, {8, true}, {8 + kRunGap + 1, true}, {8, false}, {9, true}, {9, false}}},
  };
  for (const Case& c : cases) {
    SenderRuns runs;
    for (auto [seq, accepted] : c.steps) {
      EXPECT_EQ(runs.accept(seq, t0, false), accepted) << c.what << ": seq " << seq;
    }
  }
}

// A sender numbers from a random start in each run of its engine: the numbers below stand for
// such draws, some of them close to the run before.
TEST(SenderRuns, ARestartedSenderIsTakenAtOnceAndNothingIsTakenTwice) {
  struct Case {
    std::uint32_t events_before;  // in the first run
    std::uint32_t first_start;
    std::uint32_t second_start;
  };
  const Case cases[] = {
      {3, 0x6A09E667, 0xBB67AE85},
      {255, 0x3C6EF372, 0x3C6EF372 - 100'000},        // below the first run
      {256, 0xA54FF53A, 0xA54FF53A + 256 + kRunGap},  // just beyond the gap after it
      {90'000, 0x510E527F, 0x9B05688C},
      {90'000, 0xFFFFFF00, 0x1F83D9AB},  // the first run wraps around 2^32
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "restart after " << c.events_before << " events");
    SenderRuns runs;
    EXPECT_TRUE(refused_of(runs, c.first_start, c.events_before).empty());
    EXPECT_TRUE(refused_of(runs, c.second_start, 300).empty()) << "the restarted run";
    // Every packet of either run sent again.
    EXPECT_EQ(refused_of(runs, c.first_start, c.events_before).size(), c.events_before);
    EXPECT_EQ(refused_of(runs, c.second_start, 300).size(), 300u);
  }
}

TEST(SenderRuns, APacketIsRefusedAgainHoweverManyFollowIt) {
  for (std::uint32_t later : {4'096u, 100'000u}) {
    for (bool restart : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << later << " events later" << (restart ? ", then a restart" : ""));
      SenderRuns runs;
      const std::uint32_t key_down = 0x12345678;
      ASSERT_TRUE(runs.accept(key_down, t0, false));
      EXPECT_TRUE(refused_of(runs, key_down + 1, later).empty());
      if (restart) {
        EXPECT_TRUE(runs.accept(0x87654321, t0, false));
      }
      EXPECT_FALSE(runs.accept(key_down, t0 + 1h, false));
      EXPECT_FALSE(runs.accept(key_down + later / 2, t0 + 1h, false));
    }
  }
}

// Numbers standing for a sender's random draws.
std::uint32_t next_draw(std::uint32_t& state) { return state = state * 1664525u + 1013904223u; }

TEST(SenderRuns, MemoryStaysBoundedAndKeepsRefusingThroughManyRestarts) {
  SenderRuns runs;
  std::vector<std::uint32_t> starts;
  std::uint32_t state = 0x2545F491;
  for (std::size_t run = 0; run < kClosedRuns + 40; ++run) {
    starts.push_back(next_draw(state));
    EXPECT_TRUE(refused_of(runs, starts.back(), 20).empty()) << "run " << run;
    EXPECT_LE(runs.closed_runs(), kClosedRuns);
  }
  for (std::uint32_t first : starts) EXPECT_EQ(refused_of(runs, first, 20).size(), 20u);
}

TEST(SenderRuns, RunsOfMinuteBoundTagsAreKeptOnlyWhileTheirTagsCanPass) {
  SenderRuns runs;
  std::uint32_t state = 0x9E3779B9;
  std::uint32_t previous = 0;
  for (int run = 0; run < 1000; ++run) {
    const TimePoint now = t0 + std::chrono::minutes(run);
    const std::uint32_t start = next_draw(state);
    ASSERT_TRUE(refused_of(runs, start, 20, now, true).empty()) << "run " << run;
    if (run > 0) {
      EXPECT_EQ(refused_of(runs, previous, 20, now, true).size(), 20u) << "a minute later";
    }
    previous = start;
  }
  EXPECT_LE(runs.closed_runs(), 6u);
  // A run with one plain tag in it is kept for good.
  SenderRuns mixed;
  ASSERT_TRUE(mixed.accept(100, t0, true));
  ASSERT_TRUE(mixed.accept(101, t0, false));
  ASSERT_TRUE(mixed.accept(0x80000000, t0, true));
  EXPECT_FALSE(mixed.accept(100, t0 + 1h, true));
  ASSERT_TRUE(mixed.accept(0x80000001, t0 + 1h, true));
  ASSERT_TRUE(mixed.accept(7, t0 + 1h, true));
  EXPECT_TRUE(mixed.accept(0x80000000, t0 + 2h, true)) << "its tag expired long ago";
}

TEST(ReplayGuard, KnowsASenderByItsKeyWhereverItSendsFrom) {
  ReplayGuard guard;
  InputPairKey k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  TimePoint t{};
  EXPECT_TRUE(guard.accept(k1, 10, t, true));
  EXPECT_TRUE(guard.accept(k2, 10, t, true)) << "another computer";
  EXPECT_FALSE(guard.accept(k1, 10, t + 1s, true));

  for (std::uint32_t i = 0; i < kTrackedSenders + 10; ++i) {
    InputPairKey key{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&i), sizeof i, key.begin() + 4);
    guard.accept(key, 1, t + 2s + std::chrono::milliseconds(i), true);
  }
  EXPECT_EQ(guard.senders(), kTrackedSenders);
}

TEST(OutgoingSequences, CountOnPerReceiverAndARestartIsTakenAtOnce) {
  InputPairKey to_b{}, to_c{};
  to_b.fill(7);
  to_c.fill(8);
  ReplayGuard at_b;
  TimePoint t{};
  OutgoingSequences first_run;
  const std::uint32_t start = first_run.next(to_b);
  ASSERT_TRUE(at_b.accept(to_b, start, t, false));
  first_run.next(to_c);
  for (std::uint32_t i = 1; i < 1000; ++i) {
    std::uint32_t seq = first_run.next(to_b);
    ASSERT_EQ(seq, start + i) << "one sequence per receiver";
    ASSERT_TRUE(at_b.accept(to_b, seq, t, false));
  }
  OutgoingSequences second_run;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(at_b.accept(to_b, second_run.next(to_b), t, false));
}

}  // namespace
}  // namespace veldrune
