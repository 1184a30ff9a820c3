#include "daemon/linux/permissions.hpp"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.hpp"
#include "daemon/linux/testing/xvfb.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;

TEST(InputPermissions, GrantedWithADisplayThatHasXtestAndXinput2) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  ScopedEnv display("DISPLAY", xvfb.display().c_str());
  EXPECT_EQ(input_permissions(), kAllInputPermissions);
  request_permissions();
  EXPECT_EQ(input_permissions(), kAllInputPermissions);
}

TEST(InputPermissions, NoneWithoutADisplay) {
  {
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_EQ(input_permissions(), 0u);
  }
  ScopedEnv display("DISPLAY", ":64999");
  EXPECT_EQ(input_permissions(), 0u);
  EXPECT_EQ(input_permissions_of(nullptr), 0u);
}

}  // namespace
}  // namespace veldrune
