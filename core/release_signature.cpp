#include "core/release_signature.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace veldrune {

std::optional<Ed25519PublicKey> decode_release_key(std::string_view base64_text) {
  auto bytes = base64_decode(trim_view(base64_text));
  if (!bytes || bytes->size() != Ed25519PublicKey{}.size()) return std::nullopt;
  Ed25519PublicKey key{};
  std::ranges::copy(*bytes, key.begin());
  return key;
}

bool release_signature_valid(std::span<const std::uint8_t> file, std::string_view signature_text,
                             const Ed25519PublicKey& key) {
  auto signature = base64_decode(trim_view(signature_text));
  if (!signature || signature->size() != Ed25519Signature{}.size()) return false;
  return ed25519_verify(key, file, *signature);
}

}  // namespace veldrune
