#include "core/account/account_token.hpp"

#include <vector>

#include "core/account/ed25519.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace veldrune {
namespace {

std::vector<std::string_view> split_dots(std::string_view token) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = token.find('.');
    parts.push_back(token.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    token.remove_prefix(dot + 1);
  }
}

std::optional<nlohmann::json> decode_part(std::string_view part) {
  auto bytes = b64url_decode(part);
  if (!bytes) return std::nullopt;
  auto value =
      parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::int64_t seconds_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                         : static_cast<std::int64_t>(value);
  }
  return 0;
}

const AccountJwk* choose_key(std::span<const AccountJwk> keys, const std::string& kid) {
  for (const AccountJwk& key : keys) {
    if (key.kid == kid) return &key;
  }
  if (kid.empty() && keys.size() == 1) return &keys.front();
  return nullptr;
}

}  // namespace

std::string_view token_error_word(TokenError error) {
  switch (error) {
    case TokenError::Malformed:
      return "Malformed";
    case TokenError::UnknownKey:
      return "UnknownKey";
    case TokenError::BadSignature:
      return "BadSignature";
    case TokenError::Expired:
      return "Expired";
  }
  return "Malformed";
}

std::expected<AccountClaims, TokenError> verify_account_token(std::string_view token,
                                                              std::span<const AccountJwk> keys,
                                                              std::string_view issuer,
                                                              bool check_expiry,
                                                              std::int64_t now_unix) {
  auto parts = split_dots(token);
  if (parts.size() != 3) return std::unexpected(TokenError::Malformed);
  auto header = decode_part(parts[0]);
  auto payload = decode_part(parts[1]);
  if (!header || !payload) return std::unexpected(TokenError::Malformed);
  if (json_text_member(*header, "alg") != "EdDSA") return std::unexpected(TokenError::Malformed);

  const AccountJwk* key = choose_key(keys, json_text_member(*header, "kid"));
  if (!key) return std::unexpected(TokenError::UnknownKey);
  auto signature = b64url_decode(parts[2]);
  const std::string_view signed_text = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!signature || !ed25519_verify(key->x, as_bytes(signed_text), *signature)) {
    return std::unexpected(TokenError::BadSignature);
  }
  if (json_text_member(*payload, "iss") != issuer) {
    return std::unexpected(TokenError::BadSignature);
  }
  AccountClaims claims{json_text_member(*payload, "sub"), json_text_member(*payload, "dev"),
                       json_text_member(*payload, "app"), seconds_member(*payload, "iat"),
                       seconds_member(*payload, "exp")};
  if (check_expiry && claims.exp < now_unix) return std::unexpected(TokenError::Expired);
  return claims;
}

std::string identity_token_email(std::string_view id_token) {
  auto parts = split_dots(id_token);
  if (parts.size() < 2) return {};
  auto payload = decode_part(parts[1]);
  if (!payload) return {};
  std::string email = json_text_member(*payload, "email");
  return email.empty() ? json_text_member(*payload, "preferred_username") : email;
}

}  // namespace veldrune
