#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace veldrune {

void random_bytes(std::span<std::uint8_t> out) noexcept {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("The system's random source failed.\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::string new_nonce() {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::uint8_t bytes[16];
  random_bytes(bytes);
  std::string text;
  text.reserve(32);
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace veldrune
