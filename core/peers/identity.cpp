#include "core/peers/identity.hpp"

#include "core/text.hpp"

#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/ecdh.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>
#include <botan/sha2_32.h>
#include <botan/system_rng.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/log.hpp"

namespace veldrune {

using Bytes = std::span<const std::uint8_t>;
using Scalar = std::array<std::uint8_t, 32>;

struct Identity::Keys {
  Scalar secret{};
  PublicPoint point;
  std::string public_key_text;
  std::unique_ptr<Botan::ECDSA_PrivateKey> signing;
  std::unique_ptr<Botan::ECDH_PrivateKey> agreement;

  ~Keys() { secure_wipe(secret); }
};

Identity::Identity(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
Identity::~Identity() = default;
const std::string& Identity::public_key_text() const { return keys_->public_key_text; }
const PublicPoint& Identity::public_point() const { return keys_->point; }

namespace {

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (66 bytes, 0 unused) }
constexpr std::array<std::uint8_t, 26> kSpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr std::size_t kSpkiSize = 91;

// PrivateKeyInfo v0 with the same algorithm, then an ECPrivateKey v1 up to its scalar.
constexpr std::array<std::uint8_t, 36> kPkcs8Prefix = {
    0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86,
    0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D,
    0x03, 0x01, 0x07, 0x04, 0x6D, 0x30, 0x6B, 0x02, 0x01, 0x01, 0x04, 0x20};
// [1] { BIT STRING (66 bytes, 0 unused) } holding the public point.
constexpr std::array<std::uint8_t, 5> kPkcs8PublicKeyTag = {0xA1, 0x44, 0x03, 0x42, 0x00};
constexpr std::size_t kPkcs8Size = 138;

constexpr std::array<std::uint8_t, 7> kOidEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kOidPrime256v1 = {0x2A, 0x86, 0x48, 0xCE,
                                                        0x3D, 0x03, 0x01, 0x07};

constexpr std::size_t kMaxKeyOrSignatureText = 512;
constexpr std::string_view kPairKeyLabel = "veldrune-input-v1";

const Botan::EC_Group& curve() {
  static const Botan::EC_Group group("secp256r1");
  return group;
}

bool equal_bytes(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

// 1 <= value < n, for a 32-byte big-endian value.
bool is_valid_scalar(Bytes value) {
  const Botan::BigInt v(value.data(), value.size());
  return v > 0 && v < curve().get_order();
}

Botan::BigInt to_bigint(Bytes bytes) { return Botan::BigInt(bytes.data(), bytes.size()); }

void to_be32(const Botan::BigInt& value, std::array<std::uint8_t, 32>& out) {
  value.binary_encode(out.data(), out.size());
}

std::vector<std::uint8_t> uncompressed(const PublicPoint& point) {
  std::vector<std::uint8_t> out;
  out.reserve(65);
  out.push_back(0x04);
  out.insert(out.end(), point.x.begin(), point.x.end());
  out.insert(out.end(), point.y.begin(), point.y.end());
  return out;
}

std::vector<std::uint8_t> compressed(const PublicPoint& point) {
  std::vector<std::uint8_t> out;
  out.reserve(33);
  out.push_back((point.y.back() & 1) ? 0x03 : 0x02);
  out.insert(out.end(), point.x.begin(), point.x.end());
  return out;
}

std::string spki_text(const PublicPoint& point) {
  std::vector<std::uint8_t> der(kSpkiPrefix.begin(), kSpkiPrefix.end());
  const std::vector<std::uint8_t> encoded = uncompressed(point);
  der.insert(der.end(), encoded.begin(), encoded.end());
  return base64_encode(der);
}

// The caller has checked that the scalar is in 1 .. n-1.
std::shared_ptr<const Identity> identity_from_scalar(const Scalar& secret) {
  auto keys = std::make_unique<Identity::Keys>();
  keys->secret = secret;
  Botan::RandomNumberGenerator& rng = Botan::system_rng();
  Botan::BigInt x(secret.data(), secret.size());
  keys->signing = std::make_unique<Botan::ECDSA_PrivateKey>(rng, curve(), x);
  keys->agreement = std::make_unique<Botan::ECDH_PrivateKey>(rng, curve(), x);
  const Botan::PointGFp& point = keys->signing->public_point();
  to_be32(point.get_affine_x(), keys->point.x);
  to_be32(point.get_affine_y(), keys->point.y);
  keys->public_key_text = spki_text(keys->point);
  return std::make_shared<const Identity>(std::move(keys));
}

// ---- DER reading -------------------------------------------------------------------------

// Reads definite-length DER elements with one-byte tags, refusing non-minimal lengths.
class DerReader {
 public:
  explicit DerReader(Bytes bytes) : rest_(bytes) {}

  bool at_end() const { return rest_.empty(); }
  bool next_is(std::uint8_t tag) const { return !rest_.empty() && rest_[0] == tag; }

  // The content of the next element, which must carry `tag`.
  std::expected<Bytes, std::string> take(std::uint8_t tag, std::string_view what) {
    if (rest_.size() < 2 || rest_[0] != tag) return fail(fmt::format("expected {}", what));
    std::size_t length = rest_[1];
    std::size_t header = 2;
    if (length == 0x81) {
      if (rest_.size() < 3 || rest_[2] < 0x80) return fail("bad length");
      length = rest_[2];
      header = 3;
    } else if (length == 0x82) {
      if (rest_.size() < 4 || rest_[2] == 0) return fail("bad length");
      length = (std::size_t{rest_[2]} << 8) | rest_[3];
      header = 4;
    } else if (length > 0x80) {
      return fail("bad length");
    } else if (length == 0x80) {
      return fail("indefinite length");
    }
    if (rest_.size() - header < length) return fail(fmt::format("truncated {}", what));
    const Bytes content = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return content;
  }

 private:
  static std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
  }
  Bytes rest_;
};

std::unexpected<std::string> asn1_error(std::string_view detail) {
  return std::unexpected(fmt::format("PKCS#8 ASN.1 error: {}", detail));
}

std::unexpected<std::string> public_key_error(std::string_view detail) {
  return std::unexpected(fmt::format("public key error: {}", detail));
}

// A small INTEGER of one content byte (versions).
std::expected<int, std::string> take_version(DerReader& der) {
  auto content = der.take(0x02, "version");
  if (!content) return std::unexpected(content.error());
  if (content->size() != 1 || (*content)[0] > 0x7F) return std::unexpected("bad version");
  return (*content)[0];
}

std::expected<void, std::string> check_named_curve(DerReader& der) {
  auto curve_oid = der.take(0x06, "curve name");
  if (!curve_oid) return std::unexpected(curve_oid.error());
  if (!equal_bytes(*curve_oid, kOidPrime256v1)) return std::unexpected("not the P-256 curve");
  return {};
}

std::expected<void, std::string> check_algorithm(Bytes algorithm) {
  DerReader der(algorithm);
  auto oid = der.take(0x06, "algorithm");
  if (!oid) return std::unexpected(oid.error());
  if (!equal_bytes(*oid, kOidEcPublicKey)) return std::unexpected("not an EC key");
  if (auto named = check_named_curve(der); !named) return named;
  if (!der.at_end()) return std::unexpected("extra algorithm parameters");
  return {};
}

// A BIT STRING's content holding a SEC1 point, against the point derived from the secret,
// in the encoding the file used.
std::expected<void, std::string> check_public_key(Bytes bit_string, const PublicPoint& derived) {
  if (bit_string.empty() || bit_string[0] != 0) return public_key_error("bad bit string");
  const Bytes stored = bit_string.subspan(1);
  const bool is_uncompressed = stored.size() == 65 && stored[0] == 0x04;
  const bool is_compressed = stored.size() == 33 && (stored[0] == 0x02 || stored[0] == 0x03);
  if (!is_uncompressed && !is_compressed) return public_key_error("unknown point encoding");
  const std::vector<std::uint8_t> expected =
      is_uncompressed ? uncompressed(derived) : compressed(derived);
  if (!equal_bytes(stored, expected)) return public_key_error("does not match the private key");
  return {};
}

struct EcPrivateKey {
  Scalar secret{};
  std::optional<Bytes> public_key;  // BIT STRING content
  ~EcPrivateKey() { secure_wipe(secret); }
};

// SEC1 ECPrivateKey (RFC 5915), version 1.
std::expected<void, std::string> read_ec_private_key(Bytes bytes, EcPrivateKey& out) {
  DerReader outer(bytes);
  auto body = outer.take(0x30, "ECPrivateKey");
  if (!body) return std::unexpected(body.error());
  if (!outer.at_end()) return std::unexpected("data after ECPrivateKey");
  DerReader der(*body);
  auto version = take_version(der);
  if (!version) return std::unexpected(version.error());
  if (*version != 1) return std::unexpected("bad ECPrivateKey version");
  auto key = der.take(0x04, "private key");
  if (!key) return std::unexpected(key.error());
  if (key->size() < 24 || key->size() > 32) return std::unexpected("bad private key length");
  std::ranges::copy(*key, out.secret.end() - key->size());
  if (der.next_is(0xA0)) {
    auto parameters = der.take(0xA0, "parameters");
    if (!parameters) return std::unexpected(parameters.error());
    DerReader inner(*parameters);
    if (auto named = check_named_curve(inner); !named) return named;
    if (!inner.at_end()) return std::unexpected("extra curve parameters");
  }
  if (der.next_is(0xA1)) {
    auto wrapper = der.take(0xA1, "public key");
    if (!wrapper) return std::unexpected(wrapper.error());
    DerReader inner(*wrapper);
    auto bits = inner.take(0x03, "public key bit string");
    if (!bits) return std::unexpected(bits.error());
    if (!inner.at_end()) return std::unexpected("data after public key");
    out.public_key = *bits;
  }
  if (!der.at_end()) return std::unexpected("data after ECPrivateKey fields");
  return {};
}

struct PrivateKeyInfo {
  EcPrivateKey key;
  std::optional<Bytes> outer_public_key;  // RFC 5958 v2 publicKey [1]
};

// PrivateKeyInfo / OneAsymmetricKey (RFC 5958), version 0 or 1.
std::expected<void, std::string> read_private_key_info(Bytes bytes, PrivateKeyInfo& out) {
  DerReader outer(bytes);
  auto body = outer.take(0x30, "PrivateKeyInfo");
  if (!body) return std::unexpected(body.error());
  if (!outer.at_end()) return std::unexpected("data after PrivateKeyInfo");
  DerReader der(*body);
  auto version = take_version(der);
  if (!version) return std::unexpected(version.error());
  if (*version > 1) return std::unexpected("bad PrivateKeyInfo version");
  auto algorithm = der.take(0x30, "algorithm");
  if (!algorithm) return std::unexpected(algorithm.error());
  if (auto checked = check_algorithm(*algorithm); !checked) return checked;
  auto private_key = der.take(0x04, "private key octet string");
  if (!private_key) return std::unexpected(private_key.error());
  if (der.next_is(0xA0)) {  // attributes carry nothing this key needs
    if (auto attributes = der.take(0xA0, "attributes"); !attributes) {
      return std::unexpected(attributes.error());
    }
  }
  if (*version == 1 && der.next_is(0x81)) {
    auto public_key = der.take(0x81, "public key");
    if (!public_key) return std::unexpected(public_key.error());
    out.outer_public_key = *public_key;
  }
  if (!der.at_end()) return std::unexpected("data after PrivateKeyInfo fields");
  return read_ec_private_key(*private_key, out.key);
}


void wipe_string(std::string& text) {
  secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::shared_ptr<const Identity> generate_identity() {
  Scalar secret;
  do {
    random_bytes(secret);
  } while (!is_valid_scalar(secret));
  auto identity = identity_from_scalar(secret);
  secure_wipe(secret);
  return identity;
}

std::expected<std::shared_ptr<const Identity>, std::string> load_secret_key(std::string_view text) {
  auto der = base64_decode(trim_view(text));
  if (!der) return std::unexpected(der.error());
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { secure_wipe(bytes); }
  } wipe{*der};

  PrivateKeyInfo info;
  if (auto read = read_private_key_info(*der, info); !read) return asn1_error(read.error());
  if (!is_valid_scalar(info.key.secret)) return asn1_error("private key out of range");
  std::shared_ptr<const Identity> identity;
  try {
    identity = identity_from_scalar(info.key.secret);
  } catch (const std::exception& e) {
    return asn1_error(e.what());
  }
  for (const auto& stored : {info.key.public_key, info.outer_public_key}) {
    if (!stored) continue;
    if (auto checked = check_public_key(*stored, identity->public_point()); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return identity;
}

std::string secret_key_text(const Identity& identity) {
  const Identity::Keys& keys = identity.keys();
  std::vector<std::uint8_t> der;
  der.reserve(kPkcs8Size);
  der.insert(der.end(), kPkcs8Prefix.begin(), kPkcs8Prefix.end());
  der.insert(der.end(), keys.secret.begin(), keys.secret.end());
  der.insert(der.end(), kPkcs8PublicKeyTag.begin(), kPkcs8PublicKeyTag.end());
  const std::vector<std::uint8_t> point = uncompressed(keys.point);
  der.insert(der.end(), point.begin(), point.end());
  std::string text = base64_encode(der);
  secure_wipe(der);
  return text;
}

std::optional<PublicPoint> parse_public_key(std::string_view text) {
  if (text.empty() || text.size() > kMaxKeyOrSignatureText) return std::nullopt;
  const auto der = base64_decode(text);
  if (!der || der->size() != kSpkiSize) return std::nullopt;
  const Bytes bytes(*der);
  if (!equal_bytes(bytes.first(kSpkiPrefix.size()), kSpkiPrefix) || bytes[26] != 0x04) {
    return std::nullopt;
  }
  PublicPoint point;
  std::ranges::copy(bytes.subspan(27, 32), point.x.begin());
  std::ranges::copy(bytes.subspan(59, 32), point.y.begin());
  try {
    const Botan::BigInt x = to_bigint(point.x), y = to_bigint(point.y);
    if (x >= curve().get_p() || y >= curve().get_p()) return std::nullopt;
    if (!curve().point(x, y).on_the_curve()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return point;
}

bool is_valid_public_key(std::string_view text) {
  // Every heartbeat carries its sender's key, and checking that the point lies on the curve
  // costs more than the rest of the heartbeat: the keys found valid lately are remembered.
  constexpr std::size_t kRemembered = 1024;
  // Hashed: the key texts share a long prefix, which ordered lookups compare again and again.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  static std::mutex lock;
  static std::unordered_set<std::string, Hash, std::equal_to<>> valid;  // guarded by lock
  {
    std::lock_guard guard(lock);
    if (valid.contains(text)) return true;
  }
  if (!parse_public_key(text)) return false;
  std::lock_guard guard(lock);
  if (valid.size() >= kRemembered) valid.clear();
  valid.emplace(text);
  return true;
}

std::string sign_message(const Identity& identity, std::string_view text) {
  try {
    Botan::PK_Signer signer(*identity.keys().signing, Botan::system_rng(), "EMSA1(SHA-256)");
    const Bytes message = as_bytes(text);
    return base64_encode(signer.sign_message(message.data(), message.size(), Botan::system_rng()));
  } catch (const std::exception&) {
    return {};  // not reached for a valid identity; an empty text never verifies
  }
}

bool verify_signature(std::string_view key_text, std::string_view text,
                      std::string_view signature_text) {
  if (signature_text.empty() || signature_text.size() > kMaxKeyOrSignatureText) return false;
  const std::optional<PublicPoint> point = parse_public_key(key_text);
  if (!point) return false;
  const auto signature = base64_decode(signature_text);
  if (!signature || signature->size() != 64) return false;
  const Bytes r = Bytes(*signature).first(32), s = Bytes(*signature).last(32);
  if (!is_valid_scalar(r) || !is_valid_scalar(s)) return false;
  try {
    const Botan::ECDSA_PublicKey key(curve(),
                                     curve().point(to_bigint(point->x), to_bigint(point->y)));
    Botan::PK_Verifier verifier(key, "EMSA1(SHA-256)");
    const Bytes message = as_bytes(text);
    return verifier.verify_message(message.data(), message.size(), signature->data(),
                                   signature->size());
  } catch (const std::exception&) {
    return false;
  }
}

std::string key_fingerprint(std::string_view key_text) {
  if (key_text.empty()) return {};
  const Sha256Digest digest = sha256(key_text);
  return fmt::format("{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}", digest[0], digest[1],
                     digest[2], digest[3], digest[4], digest[5], digest[6], digest[7]);
}

std::optional<InputPairKey> input_pair_key(const Identity& identity,
                                           std::string_view peer_key_text) {
  const std::optional<PublicPoint> peer = parse_public_key(peer_key_text);
  if (!peer) return std::nullopt;
  try {
    Botan::PK_Key_Agreement agreement(*identity.keys().agreement, Botan::system_rng(), "Raw");
    const Botan::SymmetricKey shared_x = agreement.derive_key(0, uncompressed(*peer));
    if (shared_x.size() != 32) return std::nullopt;

    const std::string_view own = identity.public_key_text();
    const bool own_first = own <= peer_key_text;
    const std::string_view smaller = own_first ? own : peer_key_text;
    const std::string_view larger = own_first ? peer_key_text : own;

    Botan::SHA_256 hash;
    auto add = [&](Bytes bytes) { hash.update(bytes.data(), bytes.size()); };
    add(as_bytes(kPairKeyLabel));
    hash.update(std::uint8_t{0});
    add(Bytes(shared_x.begin(), shared_x.size()));  // wiped when shared_x goes
    add(as_bytes(smaller));
    add(as_bytes(larger));
    InputPairKey key;
    hash.final(key.data());
    return key;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

PacketTag hmac_tag16(const InputPairKey& key, std::span<const std::uint8_t> bytes) {
  const Sha256Digest full = hmac_sha256(key, bytes);
  PacketTag tag;
  std::copy_n(full.begin(), tag.size(), tag.begin());
  return tag;
}

std::filesystem::path identity_key_path(const std::filesystem::path& data_dir) {
  return data_dir / "identity.key";
}

StartupIdentity load_or_create_identity(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = identity_key_path(data_dir);
  auto temporary = [](std::string problem) {
    log_fmt("[PeerFeatures] Could not load the identity key: {}; using a temporary one.", problem);
    return StartupIdentity{generate_identity(), IdentityOrigin::temporary, std::move(problem)};
  };

  auto bytes = read_file(path);
  if (bytes) {
    std::string text = decode_text(*bytes);
    auto loaded = load_secret_key(text);
    wipe_string(text);
    wipe_string(*bytes);
    if (loaded) return {std::move(*loaded), IdentityOrigin::loaded, {}};
  } else {
    // Only a missing file may be replaced; an unreadable one may still hold the real key.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() != std::filesystem::file_type::not_found) return temporary(bytes.error());
  }

  auto identity = generate_identity();
  std::string text = secret_key_text(*identity);
  auto saved = write_file_atomic(path, text, 0600);
  wipe_string(text);
  if (!saved) return temporary(saved.error());
  return {std::move(identity), IdentityOrigin::created, {}};
}

}  // namespace veldrune
