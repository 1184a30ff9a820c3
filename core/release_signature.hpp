// Releases (the update manifest, the installer script, the installer list) are signed with
// Halvek's update key. Each signed file has a detached signature beside it: the standard
// base64 text of a 64-byte Ed25519 signature of the file's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/account/ed25519.hpp"

namespace veldrune {

// The key from its 44 characters of standard base64; nothing when it is not 32 bytes.
std::optional<Ed25519PublicKey> decode_release_key(std::string_view base64_text);

// Whether `signature_text` (white space around it allowed) signs `file` under `key`. A text that
// is not base64, not 64 bytes or does not verify is simply not a signature.
bool release_signature_valid(std::span<const std::uint8_t> file, std::string_view signature_text,
                             const Ed25519PublicKey& key);

}  // namespace veldrune
