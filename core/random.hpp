// The operating system's random source and the nonces made from it. Kept apart from the
// cryptography library so that the command-line client can make request ids without
// loading it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace veldrune {

// Fills the buffer from the operating system's random source (getrandom). A system without a
// working random source cannot run this engine safely: the process ends.
void random_bytes(std::span<std::uint8_t> out) noexcept;

// 16 random bytes as 32 uppercase hexadecimal digits.
std::string new_nonce();

}  // namespace veldrune
