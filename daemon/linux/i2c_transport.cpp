#include "daemon/linux/i2c_transport.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "core/files.hpp"

namespace veldrune {
namespace {

// One message to or from the monitor. The kernel bounds the transfer with the adapter's
// own time-out, so this never blocks for long.
bool transfer(int fd, std::uint16_t flags, std::uint8_t* bytes, std::size_t count) {
  i2c_msg message{};
  message.addr = kDdcAddress;
  message.flags = flags;
  message.len = static_cast<std::uint16_t>(count);
  message.buf = bytes;
  i2c_rdwr_ioctl_data data{};
  data.msgs = &message;
  data.nmsgs = 1;
  int rc;
  do {
    rc = ::ioctl(fd, I2C_RDWR, &data);
  } while (rc < 0 && errno == EINTR);
  return rc == 1;
}

}  // namespace

std::expected<I2cTransport, std::string> I2cTransport::open(int bus) {
  return open_path("/dev/i2c-" + std::to_string(bus));
}

std::expected<I2cTransport, std::string> I2cTransport::open_path(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(path + ": " + errno_text(errno));
  return I2cTransport(std::move(fd));
}

bool I2cTransport::write(std::span<const std::uint8_t> message) {
  if (message.empty() || message.size() > 64) return false;
  std::vector<std::uint8_t> bytes(message.begin(), message.end());
  return transfer(fd_.get(), 0, bytes.data(), bytes.size());
}

std::vector<std::uint8_t> I2cTransport::read(std::size_t count) {
  if (count == 0 || count > 64) return {};
  std::vector<std::uint8_t> bytes(count);
  if (!transfer(fd_.get(), I2C_M_RD, bytes.data(), bytes.size())) return {};
  return bytes;
}

}  // namespace veldrune
