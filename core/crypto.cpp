#include "core/crypto.hpp"

#include <botan/hmac.h>
#include <botan/mem_ops.h>
#include <botan/sha2_32.h>

namespace veldrune {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Botan::SHA_256 hash;
  hash.update(bytes.data(), bytes.size());
  Sha256Digest digest;
  hash.final(digest.data());
  return digest;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> bytes) {
  // Built directly rather than by name: this runs for every input packet.
  Botan::HMAC mac(new Botan::SHA_256);
  if (key.size() > mac.key_spec().maximum_keylength()) {
    // HMAC replaces a key longer than the block by its digest; Botan refuses very long keys.
    const Sha256Digest short_key = sha256(key);
    mac.set_key(short_key.data(), short_key.size());
  } else {
    mac.set_key(key.data(), key.size());
  }
  mac.update(bytes.data(), bytes.size());
  Sha256Digest tag;
  mac.final(tag.data());
  return tag;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || Botan::constant_time_compare(a.data(), b.data(), a.size());
}

void secure_wipe(std::span<std::uint8_t> bytes) {
  Botan::secure_scrub_memory(bytes.data(), bytes.size());
}

}  // namespace veldrune
