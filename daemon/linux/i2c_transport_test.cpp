#include "daemon/linux/i2c_transport.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

TEST(I2cTransport, FailsCleanlyWithoutABus) {
  auto missing = I2cTransport::open(4093);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("/dev/i2c-4093"), std::string::npos) << missing.error();

  // A device that is not an I2C adapter refuses the transfer ioctl.
  auto not_i2c = I2cTransport::open_path("/dev/null");
  ASSERT_TRUE(not_i2c.has_value()) << not_i2c.error();
  EXPECT_FALSE(not_i2c->write(vcp_get_message(kVcpBrightness)));
  EXPECT_TRUE(not_i2c->read(kVcpReplySize).empty());
  EXPECT_FALSE(not_i2c->write({}));
}

}  // namespace
}  // namespace veldrune
