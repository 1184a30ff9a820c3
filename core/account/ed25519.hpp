// Ed25519 (RFC 8032) for the account: this computer's device key and the account service's
// token keys. A secret key is kept as its 32-byte seed.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace veldrune {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

Ed25519Seed new_ed25519_seed();
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message);
// False also when the key is no valid curve point or the signature is not 64 bytes.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace veldrune
