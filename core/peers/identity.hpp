// This computer's identity: one long-lived ECDSA key pair on NIST P-256, its text forms,
// signatures over texts, the fingerprint shown to users and the key two computers share for
// their input packets.
//
// Text forms (all standard base64 with "=" padding, decoded strictly):
// - public key: the 91-byte SubjectPublicKeyInfo with an uncompressed point, 124 characters;
// - key file: a 138-byte PKCS#8 PrivateKeyInfo, 184 characters, no line break;
// - signature: r then s, 32 bytes each, big-endian, 88 characters.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veldrune {

// An affine point of P-256, coordinates big-endian. Only points on the curve are made.
struct PublicPoint {
  std::array<std::uint8_t, 32> x{};
  std::array<std::uint8_t, 32> y{};
  friend bool operator==(const PublicPoint&, const PublicPoint&) = default;
};

using InputPairKey = std::array<std::uint8_t, 32>;
using PacketTag = std::array<std::uint8_t, 16>;

// A key pair. Immutable once made and shared by reference count, so any thread may use it
// without a lock. The secret scalar is overwritten with zeros when the last owner lets go.
class Identity {
 public:
  struct Keys;  // the secret and the library's key objects, private to identity.cpp

  explicit Identity(std::unique_ptr<Keys> keys);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const std::string& public_key_text() const;
  const PublicPoint& public_point() const;
  const Keys& keys() const { return *keys_; }

 private:
  std::unique_ptr<Keys> keys_;
};

// A new key pair from the operating system's random source.
std::shared_ptr<const Identity> generate_identity();

// Reads the content of a key file: surrounding white space is ignored; the rest must be
// strict base64 of a DER PKCS#8 P-256 key whose scalar is in 1 .. n-1 and whose embedded
// public key, when present, belongs to that scalar.
std::expected<std::shared_ptr<const Identity>, std::string> load_secret_key(std::string_view text);

// The key file content for this identity (always the fixed 184-character form).
std::string secret_key_text(const Identity& identity);

inline const std::string& public_key_text(const Identity& identity) {
  return identity.public_key_text();
}

// None unless the text is strict base64 of the 91-byte uncompressed P-256
// SubjectPublicKeyInfo of a point on the curve.
std::optional<PublicPoint> parse_public_key(std::string_view text);
bool is_valid_public_key(std::string_view text);

// ECDSA over the SHA-256 of the text's bytes with the RFC 6979 nonce: the same text and
// identity always give the same 88 characters. s is left as computed (not reduced to the
// lower half).
std::string sign_message(const Identity& identity, std::string_view text);

// True only for a well-formed signature of exactly this text by the key; never logs.
bool verify_signature(std::string_view key_text, std::string_view text,
                      std::string_view signature_text);

// "XXXX-XXXX-XXXX-XXXX" from the SHA-256 of the key text's bytes; empty for an empty text.
std::string key_fingerprint(std::string_view key_text);

// The 32 bytes both computers of a pair derive by ECDH from their identities and key texts;
// none when the peer key text does not parse.
std::optional<InputPairKey> input_pair_key(const Identity& identity,
                                           std::string_view peer_key_text);

// The first 16 bytes of HMAC-SHA-256 over the bytes. Compare tags with constant_time_equal.
PacketTag hmac_tag16(const InputPairKey& key, std::span<const std::uint8_t> bytes);

// "identity.key" in the data folder.
std::filesystem::path identity_key_path(const std::filesystem::path& data_dir);

enum class IdentityOrigin : std::uint8_t {
  loaded,     // read from the key file
  created,    // the file was missing or held no valid key; a new key was saved in its place
  temporary,  // the file could not be read, or the new key could not be saved: this key
              // lives for this run only and the file is left as it was
};

struct StartupIdentity {
  std::shared_ptr<const Identity> identity;  // never null
  IdentityOrigin origin = IdentityOrigin::loaded;
  std::string problem;  // with `temporary`: the operating system's reason
};

// The start-up step: loads the key file of the data folder, or makes and saves a new key.
// Never fails. A key file that exists but cannot be read (permissions, I/O) is not
// replaced. With a temporary key it logs "[PeerFeatures] Could not load the identity key:
// {}; using a temporary one.".
StartupIdentity load_or_create_identity(const std::filesystem::path& data_dir);

}  // namespace veldrune
