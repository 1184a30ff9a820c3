#include "core/peers/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::TempDir;

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

std::string decoded(std::string_view text) {
  auto bytes = base64_decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The key of RFC 6979 A.2.5 in this system's key file form, and what follows from it.
const std::string kRfcScalar =
    from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
const std::string kRfcPoint = from_hex(
    "0460FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
constexpr std::string_view kRfcKeyFile =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgya+p2EW6dRZrXCFXZ7HWk05Qw9s26JsSe4piKxIPZyGh"
    "RANCAARg/tS6JVqdMclh63TGNW1owEm4kjth+mzmaWIuYPKftnkD/hAIuLyZpBrp6VYovGTy8bIMLX6fUXejwpTURiKZ";
constexpr std::string_view kRfcPublicKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8maQa"
    "6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==";
// A second fixed key.
constexpr std::string_view kOtherKeyFile =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgvUPybGPiCllwZfnUKu+n/smpMjibxILgvehNMjeT4v2h"
    "RANCAARYQemYIhd4ZdEfRjyU9ePC6GHj6cOvflsAjyhDXFnPyjk+0CE3SV7mYes+ve7cPFHKn7KSHYvj5sIKXDMIse5f";
constexpr std::string_view kOtherPublicKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEWEHpmCIXeGXRH0Y8lPXjwuhh4+nDr35bAI8oQ1xZz8o5PtAhN0le5mHr"
    "Pr3u3DxRyp+ykh2L4+bCClwzCLHuXw==";

std::shared_ptr<const Identity> load(std::string_view text) {
  auto identity = load_secret_key(text);
  EXPECT_TRUE(identity.has_value()) << (identity ? "" : identity.error());
  return identity ? *identity : generate_identity();
}

std::string spki_of(std::string_view point) {
  return from_hex("3059301306072A8648CE3D020106082A8648CE3D030107034200") + std::string(point);
}

// ---- known answers ------------------------------------------------------------------------

TEST(IdentityKnownAnswer, Rfc6979SignaturesAndTextForms) {
  auto identity = load(kRfcKeyFile);
  EXPECT_EQ(identity->public_key_text(), kRfcPublicKey);
  EXPECT_EQ(base64_encode(spki_of(kRfcPoint)), kRfcPublicKey);
  EXPECT_EQ(key_fingerprint(kRfcPublicKey), "7FAA-E436-148A-14C8");
  EXPECT_EQ(secret_key_text(*identity), kRfcKeyFile);

  // s of "sample" is above n/2: it must come out as computed, not as n - s.
  const std::pair<std::string, std::string> vectors[] = {
      {"sample",
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test",
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  for (const auto& [message, r_s] : vectors) {
    const std::string signature = sign_message(*identity, message);
    EXPECT_EQ(signature, base64_encode(from_hex(r_s))) << message;
    EXPECT_TRUE(verify_signature(kRfcPublicKey, message, signature));
  }
}

// One identity is shared by every thread without a lock; signing must keep no state.
TEST(IdentityKnownAnswer, ConcurrentSigningGivesTheSameSignatures) {
  auto identity = load(kRfcKeyFile);
  const std::string expected = sign_message(*identity, "sample");
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (sign_message(*identity, "sample") != expected) ++wrong;
        if (!verify_signature(kRfcPublicKey, "sample", expected)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(IdentityKnownAnswer, PairKeyAndPacketTag) {
  auto a = load(kRfcKeyFile);
  auto b = load(kOtherKeyFile);
  ASSERT_EQ(b->public_key_text(), kOtherPublicKey);
  const auto from_a = input_pair_key(*a, kOtherPublicKey);
  const auto from_b = input_pair_key(*b, kRfcPublicKey);
  ASSERT_TRUE(from_a && from_b);
  EXPECT_EQ(to_hex(*from_a), "0639ad210eedbbc75eddb3517cf8dddf474fef3da700f88e3ff73dcfdcfa4f7a");
  EXPECT_EQ(*from_a, *from_b);

  std::array<std::uint8_t, 39> body;
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(to_hex(hmac_tag16(*from_a, body)), "106938028e28c69e1c82b74d49f30409");
}

TEST(Crypto, DigestsAndMacs) {
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key far longer than the block is hashed first, as HMAC requires.
  const std::string long_key(5000, 'k');
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes(long_key), as_bytes("abc"))),
            "cf6e5d4d009529b32bf92fd4d8c352441d79283f14726af63d9f77bf9e1a0095");

  EXPECT_TRUE(constant_time_equal(as_bytes("tag"), as_bytes("tag")));
  EXPECT_FALSE(constant_time_equal(as_bytes("tag"), as_bytes("taG")));
  EXPECT_FALSE(constant_time_equal(as_bytes("tag"), as_bytes("tags")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

// ---- generated keys, signatures, public keys -----------------------------------------------

TEST(Identity, GeneratedKeysHaveTheFixedTextForms) {
  for (int i = 0; i < 5; ++i) {
    auto identity = generate_identity();
    const std::string& key = identity->public_key_text();
    EXPECT_EQ(key.size(), 124u);
    EXPECT_EQ(key.substr(122), "==");
    EXPECT_EQ(parse_public_key(key), identity->public_point());
    const std::string file = secret_key_text(*identity);
    EXPECT_EQ(file.size(), 184u);
    auto again = load_secret_key(file);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->public_key_text(), key);
  }
  EXPECT_NE(generate_identity()->public_key_text(), generate_identity()->public_key_text());
}

TEST(Identity, SignaturesVerifyOnlyForTheSameTextAndKey) {
  auto identity = generate_identity();
  const std::string& key = identity->public_key_text();
  const std::string signature = sign_message(*identity, "abc");
  EXPECT_EQ(signature.size(), 88u);
  EXPECT_EQ(sign_message(*identity, "abc"), signature);
  EXPECT_TRUE(verify_signature(key, "abc", signature));
  EXPECT_TRUE(verify_signature(key, "", sign_message(*identity, "")));

  std::string other_signature = signature;
  other_signature[10] = other_signature[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_signature(key, "abd", signature));
  EXPECT_FALSE(verify_signature(key, "abc ", signature));
  EXPECT_FALSE(verify_signature(generate_identity()->public_key_text(), "abc", signature));
  EXPECT_FALSE(verify_signature(key, "abc", other_signature));
}

TEST(Identity, MalformedSignaturesNeverVerify) {
  auto identity = load(kRfcKeyFile);
  const std::string good = decoded(sign_message(*identity, "sample"));
  const std::string n =
      from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  const std::string zero(32, '\0');
  const std::string r = good.substr(0, 32), s = good.substr(32);
  const std::string good_text = base64_encode(good);

  const std::string cases[] = {
      "",
      base64_encode(good.substr(0, 63)),
      base64_encode(good + '\0'),
      base64_encode(zero + s),
      base64_encode(r + zero),
      base64_encode(n + s),
      base64_encode(r + n),
      good_text + "\n",
      good_text.substr(0, 86),         // padding removed
      good_text.substr(0, 86) + "A=",  // padding not canonical
      std::string(600, 'A'),
  };
  for (const std::string& signature : cases) {
    EXPECT_FALSE(verify_signature(kRfcPublicKey, "sample", signature)) << signature;
  }
  EXPECT_TRUE(verify_signature(kRfcPublicKey, "sample", good_text));
}

TEST(Identity, OnlyTheUncompressedP256SubjectPublicKeyInfoParses) {
  const std::string x_zero = from_hex(
      "0400000000000000000000000000000000000000000000000000000000000000006648"
      "5C780E2F83D72433BD5D84A06BB6541C2AF31DAE871728BF856A174F93F4");
  ASSERT_TRUE(is_valid_public_key(base64_encode(spki_of(x_zero))));  // (0, sqrt b) is on the curve

  std::string off_curve = kRfcPoint;
  off_curve.back() ^= 1;
  std::string x_plus_p = x_zero;  // the same point with X + p: on the curve only modulo p
  x_plus_p.replace(1, 32,
                   from_hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"));
  std::string p384_oid = spki_of(kRfcPoint);
  p384_oid[22] = 0x08;  // the last arc of the curve name changed
  std::string bit_string_unused = spki_of(kRfcPoint);
  bit_string_unused[25] = 1;

  const std::string cases[] = {
      "",
      base64_encode(kRfcPoint),  // bare SEC1 point
      base64_encode(from_hex("3039301306072A8648CE3D020106082A8648CE3D030107032200") +
                    kRfcPoint.substr(0, 33).replace(0, 1, "\x03")),  // compressed point
      base64_encode(spki_of(off_curve)),
      base64_encode(spki_of(x_plus_p)),
      base64_encode(spki_of("\x04" + std::string(64, '\0'))),
      base64_encode(p384_oid),
      base64_encode(bit_string_unused),
      base64_encode(spki_of(kRfcPoint) + '\0'),
      std::string(kRfcPublicKey) + "\n",
      std::string(kRfcPublicKey.substr(0, 122)),          // padding removed
      std::string(kRfcPublicKey.substr(0, 121)) + "R==",  // trailing bits
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parse_public_key(text).has_value()) << text;
    EXPECT_FALSE(verify_signature(text, "sample", sign_message(*load(kRfcKeyFile), "sample")));
  }
}

TEST(Identity, Fingerprints) {
  EXPECT_EQ(key_fingerprint(""), "");
  for (std::string_view text : {std::string_view("x"), kRfcPublicKey, kOtherPublicKey}) {
    const std::string print = key_fingerprint(text);
    ASSERT_EQ(print.size(), 19u);
    for (std::size_t i = 0; i < print.size(); ++i) {
      if (i == 4 || i == 9 || i == 14) {
        EXPECT_EQ(print[i], '-');
      } else {
        EXPECT_TRUE(std::isdigit(print[i]) || (print[i] >= 'A' && print[i] <= 'F')) << print;
      }
    }
  }
}

TEST(Identity, PairKeysAgreeAndNeedAValidPeerKey) {
  auto a = generate_identity();
  auto b = generate_identity();
  auto c = generate_identity();
  EXPECT_EQ(input_pair_key(*a, b->public_key_text()), input_pair_key(*b, a->public_key_text()));
  EXPECT_NE(input_pair_key(*a, b->public_key_text()), input_pair_key(*a, c->public_key_text()));
  EXPECT_TRUE(input_pair_key(*a, a->public_key_text()).has_value());
  EXPECT_FALSE(input_pair_key(*a, "").has_value());
  EXPECT_FALSE(input_pair_key(*a, base64_encode(kRfcPoint)).has_value());
}

// ---- key file texts ------------------------------------------------------------------------

std::string der(std::uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() >= 0x80) out += '\x81';
  return out + static_cast<char>(content.size()) + content;
}

const std::string kOidEcPublicKey = der(0x06, from_hex("2A8648CE3D0201"));
const std::string kOidP256 = der(0x06, from_hex("2A8648CE3D030107"));

struct Pkcs8 {
  std::string version = std::string(1, '\0');
  std::string algorithm = der(0x30, kOidEcPublicKey + kOidP256);
  std::string ec_version = "\x01";
  std::string scalar = kRfcScalar;
  std::string curve_parameters;  // content of [0], none when empty
  std::string public_key;        // the SEC1 point in [1], none when empty
  std::string outer_public_key;  // the point in the PrivateKeyInfo's own [1]
  std::string after;

  Pkcs8& with(std::string Pkcs8::*field, std::string value) {
    this->*field = std::move(value);
    return *this;
  }
  std::string text() const {
    std::string ec = der(0x02, ec_version) + der(0x04, scalar);
    if (!curve_parameters.empty()) ec += der(0xA0, curve_parameters);
    if (!public_key.empty()) ec += der(0xA1, der(0x03, std::string(1, '\0') + public_key));
    std::string info = der(0x02, version) + algorithm + der(0x04, der(0x30, ec));
    if (!outer_public_key.empty()) info += der(0x81, std::string(1, '\0') + outer_public_key);
    return base64_encode(der(0x30, info) + after);
  }
};

TEST(LoadSecretKey, AcceptsEveryFormTheStandardsAllow) {
  std::string compressed = kRfcPoint.substr(0, 33);
  compressed[0] = '\x03';  // Y of the RFC key is odd
  const std::string cases[] = {
      "  " + std::string(kRfcKeyFile) + "\r\n",
      std::string(kRfcKeyFile) + "\n",
      "\t" + std::string(kRfcKeyFile),
      Pkcs8().text(),
      Pkcs8()
          .with(&Pkcs8::version, "\x01")
          .with(&Pkcs8::curve_parameters, kOidP256)
          .with(&Pkcs8::public_key, compressed)
          .text(),
      Pkcs8()
          .with(&Pkcs8::version, "\x01")
          .with(&Pkcs8::public_key, kRfcPoint)
          .with(&Pkcs8::outer_public_key, kRfcPoint)
          .text(),
  };
  for (const std::string& text : cases) {
    auto identity = load_secret_key(text);
    ASSERT_TRUE(identity) << text << ": " << identity.error();
    EXPECT_EQ((*identity)->public_key_text(), kRfcPublicKey);
    EXPECT_EQ(secret_key_text(**identity), kRfcKeyFile);
  }
}

TEST(LoadSecretKey, ShortScalarsArePaddedAndWrittenBackAtFullLength) {
  const std::string short_scalar =
      from_hex("5eba335a104302cb62a72a9ff847e66bc57299f8315877661800e6df53f26b");
  auto identity = load(Pkcs8().with(&Pkcs8::scalar, short_scalar).text());
  EXPECT_EQ(
      identity->public_key_text(),
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEquxWpcLjlbeq8M/mGlPPY1MrCB17Sk13V8fvJMEcLZ+Dc1f0E73I"
      "Um7MoHfwtNuavmtJxMqfBVBDnfELEyfUsQ==");
  const std::string file = decoded(secret_key_text(*identity));
  ASSERT_EQ(file.size(), 138u);
  EXPECT_EQ(file.substr(36, 32), '\0' + short_scalar);
}

TEST(LoadSecretKey, RefusesMalformedAndInconsistentKeys) {
  const std::string n =
      from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  std::string wrong_parity = kRfcPoint.substr(0, 33);
  wrong_parity[0] = '\x02';
  std::string bad_char(kRfcKeyFile);
  bad_char[50] = '*';
  std::string changed_char(kRfcKeyFile);
  changed_char[60] = changed_char[60] == 'A' ? 'B' : 'A';  // inside the scalar
  std::string long_length = decoded(kRfcKeyFile);
  long_length.replace(0, 3, from_hex("30820087"));  // a length in more bytes than needed
  const std::string other_point = decoded(kOtherPublicKey).substr(26);

  const std::pair<std::string, std::string> cases[] = {
      {bad_char, "Invalid character"},
      {std::string(kRfcKeyFile.substr(0, 183)), "Invalid length"},
      {std::string(kRfcKeyFile.substr(0, 182)) + "Z=", "Invalid trailing bits"},
      {"", "PKCS#8 ASN.1 error"},
      {changed_char, "public key error"},
      {Pkcs8().with(&Pkcs8::public_key, other_point).text(), "public key error"},
      {Pkcs8().with(&Pkcs8::public_key, wrong_parity).text(), "public key error"},
      {Pkcs8().with(&Pkcs8::public_key, kRfcPoint.substr(1)).text(), "public key error"},
      {Pkcs8().with(&Pkcs8::version, "\x01").with(&Pkcs8::outer_public_key, other_point).text(),
       "public key error"},
      {Pkcs8().with(&Pkcs8::outer_public_key, kRfcPoint).text(),
       "PKCS#8 ASN.1 error"},  // [1] needs v1
      {Pkcs8().with(&Pkcs8::version, "\x02").text(), "PKCS#8 ASN.1 error"},
      {Pkcs8().with(&Pkcs8::ec_version, std::string(1, '\0')).text(), "PKCS#8 ASN.1 error"},
      {Pkcs8().with(&Pkcs8::scalar, std::string(32, '\0')).text(), "PKCS#8 ASN.1 error"},
      {Pkcs8().with(&Pkcs8::scalar, n).text(), "PKCS#8 ASN.1 error"},
      {Pkcs8().with(&Pkcs8::scalar, '\0' + kRfcScalar).text(), "PKCS#8 ASN.1 error"},
      {Pkcs8().with(&Pkcs8::scalar, kRfcScalar.substr(9)).text(), "PKCS#8 ASN.1 error"},
      {Pkcs8().with(&Pkcs8::curve_parameters, der(0x06, from_hex("2B81040022"))).text(),
       "PKCS#8 ASN.1 error"},
      {Pkcs8()
           .with(&Pkcs8::algorithm, der(0x30, kOidEcPublicKey + der(0x06, from_hex("2B81040022"))))
           .text(),
       "PKCS#8 ASN.1 error"},
      {Pkcs8()
           .with(&Pkcs8::algorithm, der(0x30, der(0x06, from_hex("2A864886F70D010101")) + kOidP256))
           .text(),
       "PKCS#8 ASN.1 error"},
      {Pkcs8().with(&Pkcs8::algorithm, der(0x30, kOidEcPublicKey)).text(), "PKCS#8 ASN.1 error"},
      {Pkcs8().with(&Pkcs8::after, std::string(1, '\0')).text(), "PKCS#8 ASN.1 error"},
      {base64_encode(long_length), "PKCS#8 ASN.1 error"},
      {std::string(kRfcPublicKey), "PKCS#8 ASN.1 error"},
  };
  for (const auto& [text, error] : cases) {
    auto identity = load_secret_key(text);
    ASSERT_FALSE(identity.has_value()) << text;
    EXPECT_EQ(identity.error().substr(0, error.size()), error) << text << ": " << identity.error();
  }
}

// ---- the key file on disk ------------------------------------------------------------------

unsigned key_file_mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(LoadOrCreateIdentity, CreatesOnceThenLoads) {
  TempDir dir;
  const fs::path data = dir / "data" / "Veldrune";
  const StartupIdentity first = load_or_create_identity(data);
  EXPECT_EQ(first.origin, IdentityOrigin::created);
  const fs::path file = identity_key_path(data);
  EXPECT_EQ(key_file_mode(file), 0600u);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_EQ(read_file(file).value(), secret_key_text(*first.identity));

  const StartupIdentity second = load_or_create_identity(data);
  EXPECT_EQ(second.origin, IdentityOrigin::loaded);
  EXPECT_EQ(second.identity->public_key_text(), first.identity->public_key_text());
}

TEST(LoadOrCreateIdentity, ReadsEditedFilesAndReplacesBrokenOnes) {
  TempDir dir;
  const fs::path file = identity_key_path(dir.path());
  const std::string key(kRfcKeyFile);
  std::string utf16 = "\xFF\xFE";
  for (char c : key + "\r\n") utf16 += {c, '\0'};
  for (const std::string& content : {" " + key + "\n", "\xEF\xBB\xBF" + key, utf16}) {
    ASSERT_TRUE(write_file_atomic(file, content));
    const StartupIdentity loaded = load_or_create_identity(dir.path());
    EXPECT_EQ(loaded.origin, IdentityOrigin::loaded);
    EXPECT_EQ(loaded.identity->public_key_text(), kRfcPublicKey);
  }

  std::string broken = key;
  broken[100] = broken[100] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(write_file_atomic(file, broken));
  const StartupIdentity replaced = load_or_create_identity(dir.path());
  EXPECT_EQ(replaced.origin, IdentityOrigin::created);
  EXPECT_NE(replaced.identity->public_key_text(), kRfcPublicKey);
  EXPECT_EQ(read_file(file).value(), secret_key_text(*replaced.identity));
  EXPECT_EQ(key_file_mode(file), 0600u);
}

TEST(LoadOrCreateIdentity, AnUnreadableOrUnsavableKeyGivesATemporaryOne) {
  TempDir dir;
  // A key file that exists but cannot be read is left alone: it may hold the real key.
  fs::create_directories(identity_key_path(dir / "a"));
  const StartupIdentity unreadable = load_or_create_identity(dir / "a");
  EXPECT_EQ(unreadable.origin, IdentityOrigin::temporary);
  EXPECT_FALSE(unreadable.problem.empty());
  EXPECT_TRUE(fs::is_directory(identity_key_path(dir / "a")));

  // The data folder cannot be made because a file is in its place.
  ASSERT_TRUE(write_file_atomic(dir / "b", "x"));
  const StartupIdentity unsaved = load_or_create_identity(dir / "b");
  EXPECT_EQ(unsaved.origin, IdentityOrigin::temporary);
  EXPECT_FALSE(unsaved.problem.empty());
  EXPECT_EQ(unsaved.identity->public_key_text().size(), 124u);
  EXPECT_EQ(read_file(dir / "b").value(), "x");
}

// ---- an independent reader: the openssl command ---------------------------------------------

int run(const std::string& command) {
  const int status = std::system((command + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string der_integer(std::string value) {
  while (value.size() > 1 && value[0] == '\0' && !(value[1] & 0x80)) value.erase(0, 1);
  if (value[0] & 0x80) value.insert(0, 1, '\0');
  return der(0x02, value);
}

std::string signature_to_der(std::string_view text) {
  const std::string rs = decoded(text);
  return der(0x30, der_integer(rs.substr(0, 32)) + der_integer(rs.substr(32)));
}

std::string signature_from_der(const std::string& sig) {
  // SEQUENCE { INTEGER r, INTEGER s }, both shorter than 128 bytes.
  std::string out;
  std::size_t at = 2;
  for (int i = 0; i < 2; ++i) {
    std::string value = sig.substr(at + 2, static_cast<unsigned char>(sig[at + 1]));
    at += 2 + value.size();
    if (value.size() == 33) value.erase(0, 1);
    out += std::string(32 - value.size(), '\0') + value;
  }
  return base64_encode(out);
}

TEST(IdentityOpenssl, ReadsOurKeysAndSignatures) {
  TempDir dir;
  const std::string short_scalar =
      from_hex("5eba335a104302cb62a72a9ff847e66bc57299f8315877661800e6df53f26b");
  const std::shared_ptr<const Identity> identities[] = {
      generate_identity(), load(kRfcKeyFile),
      load(Pkcs8().with(&Pkcs8::scalar, short_scalar).text())};
  for (const auto& identity : identities) {
    ASSERT_TRUE(write_file_atomic(dir / "key.der", decoded(secret_key_text(*identity))));
    ASSERT_EQ(run("openssl pkey -inform DER -in " + (dir / "key.der").string() +
                  " -pubout -outform DER -out " + (dir / "pub.der").string()),
              0);
    EXPECT_EQ(base64_encode(read_file(dir / "pub.der").value()), identity->public_key_text());

    const std::string message = "peer proof|\xC3\xA9|" + identity->public_key_text();
    ASSERT_TRUE(write_file_atomic(dir / "message", message));
    ASSERT_TRUE(
        write_file_atomic(dir / "sig.der", signature_to_der(sign_message(*identity, message))));
    const std::string verify = "openssl dgst -sha256 -verify " + (dir / "pub.der").string() +
                               " -keyform DER -signature " + (dir / "sig.der").string() + " " +
                               (dir / "message").string() + " >/dev/null";
    EXPECT_EQ(run(verify), 0);
    ASSERT_TRUE(write_file_atomic(dir / "message", message + "!"));
    EXPECT_EQ(run(verify), 1);
  }
}

TEST(IdentityOpenssl, WeReadItsKeysAndSignatures) {
  TempDir dir;
  const std::string pem = (dir / "key.pem").string();
  const std::string key = (dir / "key.der").string();
  ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + pem), 0);
  // Its DER output is the SEC1 form; the key file holds PKCS#8.
  ASSERT_EQ(run("openssl pkcs8 -topk8 -nocrypt -in " + pem + " -outform DER -out " + key), 0);
  ASSERT_EQ(run("openssl pkey -inform DER -in " + key + " -pubout -outform DER -out " +
                (dir / "pub.der").string()),
            0);
  auto identity = load_secret_key(base64_encode(read_file(key).value()));
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ((*identity)->public_key_text(), base64_encode(read_file(dir / "pub.der").value()));

  ASSERT_TRUE(write_file_atomic(dir / "message", "hello"));
  ASSERT_EQ(run("openssl dgst -sha256 -sign " + key + " -keyform DER -out " +
                (dir / "sig.der").string() + " " + (dir / "message").string()),
            0);
  const std::string signature = signature_from_der(read_file(dir / "sig.der").value());
  EXPECT_TRUE(verify_signature((*identity)->public_key_text(), "hello", signature));
  EXPECT_FALSE(verify_signature((*identity)->public_key_text(), "hellO", signature));
}

// ---- mutated inputs ------------------------------------------------------------------------

// Random and mutated key texts, key bytes and signatures must be refused or accepted
// cleanly (the sanitizers watch the rest); whatever is accepted must be self-consistent.
TEST(IdentityFuzz, MutatedInputsAreRefusedOrConsistent) {
  std::mt19937 rng(20240229);
  auto identity = load(kRfcKeyFile);
  const std::string signature = sign_message(*identity, "sample");
  const std::string seeds[] = {decoded(kRfcKeyFile), decoded(kRfcPublicKey), decoded(signature),
                               decoded(Pkcs8()
                                           .with(&Pkcs8::version, "\x01")
                                           .with(&Pkcs8::curve_parameters, kOidP256)
                                           .with(&Pkcs8::public_key, kRfcPoint)
                                           .text())};
  const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n ";

  auto mutate = [&](std::string value, bool as_text) {
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < edits && !value.empty(); ++i) {
      const std::size_t at = rng() % value.size();
      const char fresh = as_text ? chars[rng() % chars.size()] : static_cast<char>(rng());
      switch (rng() % 4) {
        case 0:
          value[at] = fresh;
          break;
        case 1:
          value.erase(at, 1);
          break;
        case 2:
          value.insert(at, 1, fresh);
          break;
        default:
          value.resize(at);
          break;
      }
    }
    return value;
  };

  for (int i = 0; i < 3000; ++i) {
    const std::string& seed = seeds[rng() % std::size(seeds)];
    const std::string text =
        (i % 2 == 0) ? mutate(base64_encode(seed), true) : base64_encode(mutate(seed, false));

    if (auto loaded = load_secret_key(text)) {
      const std::string again = secret_key_text(**loaded);
      EXPECT_EQ(load_secret_key(again).value()->public_key_text(), (*loaded)->public_key_text());
    }
    if (auto point = parse_public_key(text)) {
      EXPECT_EQ(base64_encode(spki_of("\x04" + std::string(point->x.begin(), point->x.end()) +
                                      std::string(point->y.begin(), point->y.end()))),
                text);
    }
    EXPECT_EQ(verify_signature(text, "sample", signature), text == kRfcPublicKey);
    EXPECT_EQ(verify_signature(kRfcPublicKey, "sample", text), text == signature) << text;
    (void)input_pair_key(*identity, text);
  }
}

}  // namespace
}  // namespace veldrune
