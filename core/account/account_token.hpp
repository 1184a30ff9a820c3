// Account tokens: JSON Web Tokens signed with Ed25519 ("EdDSA") by the account service, and
// checked here offline against the service's published keys.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/engine_lists.hpp"

namespace veldrune {

// The product's word in tokens, sign-in requests and device lists.
inline constexpr const char* kAccountApp = "veldrune";

using AccountJwk = Ed25519Jwk;

struct AccountClaims {
  std::string sub, dev, app;  // empty when absent
  std::int64_t iat = 0;       // Unix seconds; 0 when absent
  std::int64_t exp = 0;
  bool operator==(const AccountClaims&) const = default;
};

enum class TokenError : std::uint8_t { Malformed, UnknownKey, BadSignature, Expired };

// "Malformed", "UnknownKey", "BadSignature", "Expired".
std::string_view token_error_word(TokenError error);

// Checks, in this order: three "."-separated parts; header and payload decode to JSON
// objects; the header's "alg" is "EdDSA" (else Malformed); a key is chosen by the header's
// "kid", or the only key when the header names none (else UnknownKey); the 64-byte
// signature over the first two parts verifies and "iss" is `issuer` (else BadSignature);
// with `check_expiry`, "exp" is not below `now_unix` (else Expired).
std::expected<AccountClaims, TokenError> verify_account_token(std::string_view token,
                                                              std::span<const AccountJwk> keys,
                                                              std::string_view issuer,
                                                              bool check_expiry,
                                                              std::int64_t now_unix);

// The address a provider's identity token names: its payload's "email", else its
// "preferred_username", else empty. The provider's signature is the account service's to
// check, not ours.
std::string identity_token_email(std::string_view id_token);

}  // namespace veldrune
