// The texts of a sign-in: query strings of the providers' pages and the loopback redirect,
// PKCE (RFC 7636, S256), the nonce, and the sentences a refused request shows.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/account/ed25519.hpp"

namespace veldrune {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// key=value pairs joined by "&", in order; every byte but A-Z a-z 0-9 "-._~" as "%XX".
std::string encode_query(const QueryPairs& pairs);
// Pieces split at "&" (empty ones skipped), each at its first "="; keys and values decoded as
// form data; a piece without "=" has an empty value; a later duplicate replaces an earlier.
std::map<std::string, std::string> parse_query(std::string_view text);

// `n` random bytes, base64 URL-safe without padding.
std::string random_token(std::size_t n);
// Base64 URL-safe without padding of the SHA-256 of the verifier's text.
std::string pkce_challenge(std::string_view verifier);
// Base64 URL-safe without padding of the SHA-256 of the device public key's 32 bytes.
std::string sign_in_nonce(const Ed25519PublicKey& device_key);

inline constexpr const char* kSignInFailed = "Sign-in didn't work. Try again.";
inline constexpr const char* kNoConnection = "No connection. Try again when you're online.";
inline constexpr const char* kSignInCancelled = "Sign-in was cancelled.";

// The service's "error" when the status is 400..499 and it is a text with a space and a
// "."; otherwise kSignInFailed.
std::string account_error_text(std::uint16_t status, const nlohmann::json& reply);
// Why an account was not deleted: the reply's "error" trimmed when it begins with an
// upper-case letter and holds a "."; otherwise "Try again.".
std::string delete_refusal_reason(const nlohmann::json& reply);
// "Google", "Apple", "Microsoft"; anything else "email".
std::string provider_label(std::string_view provider);

}  // namespace veldrune
