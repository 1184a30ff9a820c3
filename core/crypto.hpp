// Digests, message authentication and the byte helpers that secret values need (random bytes
// come from core/random.hpp). Every function here is pure or thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/random.hpp"

namespace veldrune {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The bytes of a text, unchanged, as a byte span (no copy).
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
inline Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }

// HMAC-SHA-256 (RFC 2104); any key length.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> bytes);

// Equal lengths and equal bytes. The time taken depends on the lengths only, never on where
// the bytes differ: use it for tags, proofs and anything else an attacker may probe.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void secure_wipe(std::span<std::uint8_t> bytes);

}  // namespace veldrune
