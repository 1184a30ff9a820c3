#include "core/account/sign_in_texts.hpp"

#include <vector>

#include "core/crypto.hpp"
#include "core/engine_lists.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"

namespace veldrune {
namespace {

bool stays_in_query(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string encode_query(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    append_percent_encoded(out, key, stays_in_query);
    out += '=';
    append_percent_encoded(out, value, stays_in_query);
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view text) {
  std::map<std::string, std::string> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string key = form_url_decode(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : form_url_decode(piece.substr(eq + 1));
    pairs.insert_or_assign(std::move(key), std::move(value));
  }
  return pairs;
}

std::string random_token(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  random_bytes(bytes);
  return b64url_encode(bytes);
}

std::string pkce_challenge(std::string_view verifier) { return b64url_encode(sha256(verifier)); }

std::string sign_in_nonce(const Ed25519PublicKey& device_key) {
  return b64url_encode(sha256(std::span<const std::uint8_t>(device_key)));
}

std::string account_error_text(std::uint16_t status, const nlohmann::json& reply) {
  if (status >= 400 && status <= 499) {
    std::string error = json_text_member(reply, "error");
    if (error.find(' ') != std::string::npos && error.find('.') != std::string::npos) return error;
  }
  return kSignInFailed;
}

std::string delete_refusal_reason(const nlohmann::json& reply) {
  std::string error = trim_text(json_text_member(reply, "error"));
  if (!error.empty() && error.front() >= 'A' && error.front() <= 'Z' &&
      error.find('.') != std::string::npos) {
    return error;
  }
  return "Try again.";
}

std::string provider_label(std::string_view provider) {
  if (provider == "google") return "Google";
  if (provider == "apple") return "Apple";
  if (provider == "microsoft") return "Microsoft";
  return "email";
}

}  // namespace veldrune
