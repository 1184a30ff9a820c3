#include "core/release_signature.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"

namespace veldrune {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ReleaseSignature, OnlyASignatureOfTheseBytesByThisKeyIsValid) {
  Ed25519Seed seed = new_ed25519_seed();
  Ed25519PublicKey key = ed25519_public_key(seed);
  Ed25519PublicKey other = ed25519_public_key(new_ed25519_seed());
  const std::string file = "{\"version\":\"9.0\"}";
  std::string good = base64_encode(ed25519_sign(seed, bytes_of(file)));

  EXPECT_TRUE(release_signature_valid(bytes_of(file), good, key));
  EXPECT_TRUE(release_signature_valid(bytes_of(file), " \n" + good + "\r\n", key));

  struct Case {
    const char* what;
    std::string file;
    std::string signature;
    Ed25519PublicKey key;
  };
  const Case refused[] = {
      {"another key", file, good, other},
      {"other bytes", file + " ", good, key},
      {"empty", file, "", key},
      {"not base64", file, "not a signature!", key},
      {"cut short", file, good.substr(0, 44), key},
      {"white space inside", file, good.substr(0, 20) + " " + good.substr(20), key},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(release_signature_valid(bytes_of(c.file), c.signature, c.key)) << c.what;
  }
}

TEST(ReleaseSignature, KeysDecodeOnlyFromThirtyTwoBytes) {
  Ed25519PublicKey key = ed25519_public_key(new_ed25519_seed());
  EXPECT_EQ(decode_release_key(base64_encode(key)), key);
  EXPECT_EQ(decode_release_key("  " + base64_encode(key) + "\n"), key);
  EXPECT_FALSE(decode_release_key(base64_encode(std::string(31, 'k'))));
  EXPECT_FALSE(decode_release_key(base64_encode(std::string(33, 'k'))));
  EXPECT_FALSE(decode_release_key("%%%"));
}

}  // namespace
}  // namespace veldrune
