#include "core/account/ed25519.hpp"

#include <botan/ed25519.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>

#include <algorithm>

#include "core/crypto.hpp"

namespace veldrune {

Ed25519Seed new_ed25519_seed() {
  Ed25519Seed seed;
  random_bytes(seed);
  return seed;
}

namespace {

Botan::Ed25519_PrivateKey private_key(const Ed25519Seed& seed) {
  return Botan::Ed25519_PrivateKey(Botan::secure_vector<std::uint8_t>(seed.begin(), seed.end()));
}

}  // namespace

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  std::vector<std::uint8_t> bytes = private_key(seed).get_public_key();
  Ed25519PublicKey key{};
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message) {
  auto key = private_key(seed);
  // Ed25519 signs deterministically: the generator is never read.
  Botan::PK_Signer signer(key, Botan::system_rng(), "Pure");
  std::vector<std::uint8_t> bytes =
      signer.sign_message(message.data(), message.size(), Botan::system_rng());
  Ed25519Signature signature{};
  std::copy_n(bytes.begin(), signature.size(), signature.begin());
  return signature;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  try {
    Botan::Ed25519_PublicKey pub(key.data(), key.size());
    Botan::PK_Verifier verifier(pub, "Pure");
    return verifier.verify_message(message.data(), message.size(), signature.data(),
                                   signature.size());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace veldrune
