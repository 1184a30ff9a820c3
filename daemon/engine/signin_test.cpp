#include "daemon/engine/signin.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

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

}  // namespace
}  // namespace veldrune
