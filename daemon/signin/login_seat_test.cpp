#include "daemon/signin/login_seat.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::TempDir;

TEST(LoginSeat, OnlyAUserSessionInFrontCountsAsSignedIn) {
  struct Case {
    const char* what;
    std::string seat;                   // content of seats/seat0; empty: no file
    std::string session_name, session;  // sessions/<name>
    bool signed_in;
  } cases[] = {
      {"greeter in front", "ACTIVE=c1\n", "c1", "UID=102\nCLASS=greeter\n", false},
      {"user in front", "# comment\nACTIVE=3\nACTIVE_UID=1000\n", "3", "UID=1000\nCLASS=user\n",
       true},
      {"no active session", "CAN_GRAPHICAL=1\n", "3", "CLASS=user\n", false},
      {"logind says nothing", "", "", "", false},
      {"active session without its file", "ACTIVE=7\n", "3", "CLASS=user\n", false},
      {"a session name that climbs out", "ACTIVE=../../elsewhere\n", "", "", false},
  };
  for (const Case& c : cases) {
    TempDir root;
    std::filesystem::create_directories(root / "seats");
    std::filesystem::create_directories(root / "sessions");
    if (!c.seat.empty()) std::ofstream(root / "seats" / "seat0") << c.seat;
    if (!c.session_name.empty()) std::ofstream(root / "sessions" / c.session_name) << c.session;
    EXPECT_EQ(user_signed_in_at_seat(root.path()), c.signed_in) << c.what;
  }
}

TEST(LoginSeat, AnEngineIsTheProgramWithRunOrNoArgument) {
  struct Case {
    std::vector<std::string> args;
    bool engine;
  } cases[] = {
      {{"/usr/lib/veldrune/veldrune-agent", "run"}, true},
      {{"/opt/elsewhere/veldrune-agent"}, true},
      {{"veldruned", "run", "--quiet"}, true},
      {{"/usr/lib/veldrune/veldrune-agent", "send", "claim_focus"}, false},
      {{"/usr/lib/veldrune/veldrune-agent", "signin"}, false},
      {{"/usr/bin/veldrune-agent-old", "run"}, false},
      {{"/usr/bin/python3", "veldrune-agent", "run"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(is_engine_command(c.args), c.engine) << shown;
  }
}

TEST(LoginSeat, ProcessesAreMatchedByRealUserAndCommandLine) {
  TempDir proc;
  auto process = [&](const std::string& pid, const std::string& uids, const std::string& cmdline) {
    std::filesystem::create_directories(proc / pid);
    std::ofstream(proc / pid / "status") << "Name:\tx\nUid:\t" << uids << "\nGid:\t0\t0\t0\t0\n";
    std::ofstream(proc / pid / "cmdline", std::ios::binary) << cmdline;
  };
  using namespace std::string_literals;
  process("10", "1000\t1000\t1000\t1000", "/usr/lib/veldrune/veldrune-agent\0run\0"s);
  process("11", "1001\t1001\t1001\t1001", "/usr/lib/veldrune/veldrune-agent\0send\0x\0"s);
  process("12", "0\t1002\t0\t0", "/usr/lib/veldrune/veldrune-agent\0"s);
  process("self", "1003\t1003\t1003\t1003", "/usr/lib/veldrune/veldrune-agent\0"s);
  EXPECT_TRUE(user_runs_engine(1000, proc.path()));
  EXPECT_FALSE(user_runs_engine(1001, proc.path())) << "a client is no engine";
  EXPECT_FALSE(user_runs_engine(1002, proc.path())) << "the real user counts, not the effective";
  EXPECT_TRUE(user_runs_engine(0, proc.path()));
  EXPECT_FALSE(user_runs_engine(1003, proc.path())) << "only numbered entries are processes";
}

}  // namespace
}  // namespace veldrune
