// The DDC/CI transport over a Linux I2C bus device (/dev/i2c-N, kernel module i2c-dev):
// combined transfers (ioctl I2C_RDWR) to the monitor's address 0x37.
#pragma once

#include <expected>
#include <string>

#include "core/unique_fd.hpp"
#include "daemon/linux/ddc.hpp"

namespace veldrune {

class I2cTransport final : public DdcTransport {
 public:
  // Opens /dev/i2c-{bus} for reading and writing; the error names the device.
  static std::expected<I2cTransport, std::string> open(int bus);
  // Opens a given device path (tests and unusual layouts).
  static std::expected<I2cTransport, std::string> open_path(const std::string& path);

  bool write(std::span<const std::uint8_t> message) override;
  std::vector<std::uint8_t> read(std::size_t count) override;

 private:
  explicit I2cTransport(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace veldrune
