#include "core/account/account_token.hpp"

#include <gtest/gtest.h>

#include "core/account/ed25519.hpp"
#include "core/crypto.hpp"

namespace veldrune {
namespace {

constexpr const char* kIssuer = "https://account.example";

Ed25519Seed seed_of(std::uint8_t fill) {
  Ed25519Seed seed;
  seed.fill(fill);
  return seed;
}

AccountJwk jwk_of(const Ed25519Seed& seed, std::string kid) {
  return AccountJwk{std::move(kid), ed25519_public_key(seed)};
}

std::string part(std::string_view json) { return b64url_encode(as_bytes(json)); }

std::string token(const std::string& header, const std::string& payload, const Ed25519Seed& seed) {
  std::string signed_text = part(header) + "." + part(payload);
  return signed_text + "." + b64url_encode(ed25519_sign(seed, as_bytes(signed_text)));
}

const std::string kClaims =
    R"({"iss":"https://account.example","sub":"acct","dev":"dev1","app":"veldrune",)"
    R"("iat":1000,"exp":2000})";

TEST(AccountToken, EachRefusalHasItsReason) {
  const Ed25519Seed k1 = seed_of(1), k2 = seed_of(2);
  const std::vector<AccountJwk> one = {jwk_of(k1, "k1")};
  const std::vector<AccountJwk> unnamed = {jwk_of(k1, "")};
  const std::vector<AccountJwk> two = {jwk_of(k2, "k2"), jwk_of(k1, "k1")};
  const std::string good = token(R"({"alg":"EdDSA","kid":"k1"})", kClaims, k1);
  const std::string no_kid = token(R"({"alg":"EdDSA"})", kClaims, k1);
  std::string short_signature =
      good.substr(0, good.rfind('.') + 1) + b64url_encode(std::vector<std::uint8_t>(63, 7));
  struct Case {
    const char* what;
    std::string token;
    std::vector<AccountJwk> keys;
    std::int64_t now;
    std::optional<TokenError> error;
  };
  const std::vector<Case> cases = {
      {"good", good, one, 1500, std::nullopt},
      {"padded parts are tolerated", good + "==", one, 1500, std::nullopt},
      {"expires at the second", good, one, 2000, std::nullopt},
      {"chosen by kid among two", good, two, 1500, std::nullopt},
      {"no kid, one key", no_kid, unnamed, 1500, std::nullopt},
      {"no kid, one named key", no_kid, one, 1500, std::nullopt},
      {"no kid, two keys", no_kid, two, 1500, TokenError::UnknownKey},
      {"kid not cached", token(R"({"alg":"EdDSA","kid":"k9"})", kClaims, k1), one, 1500,
       TokenError::UnknownKey},
      {"no keys", good, {}, 1500, TokenError::UnknownKey},
      {"two parts", good.substr(0, good.rfind('.')), one, 1500, TokenError::Malformed},
      {"four parts", good + ".x", one, 1500, TokenError::Malformed},
      {"header no base64", "!!." + good.substr(good.find('.') + 1), one, 1500,
       TokenError::Malformed},
      {"payload no JSON", part(R"({"alg":"EdDSA"})") + "." + part("nope") + ".AA", one, 1500,
       TokenError::Malformed},
      {"unsigned", token(R"({"alg":"none","kid":"k1"})", kClaims, k1), one, 1500,
       TokenError::Malformed},
      {"signed by another key", token(R"({"alg":"EdDSA","kid":"k1"})", kClaims, k2), one, 1500,
       TokenError::BadSignature},
      {"signature of 63 bytes", short_signature, one, 1500, TokenError::BadSignature},
      {"payload changed after signing",
       good.substr(0, good.find('.') + 1) + part(kClaims + " ") + good.substr(good.rfind('.')), one,
       1500, TokenError::BadSignature},
      {"another issuer",
       token(R"({"alg":"EdDSA","kid":"k1"})",
             R"({"iss":"https://elsewhere.example","dev":"dev1","app":"veldrune","exp":2000})", k1),
       one, 1500, TokenError::BadSignature},
      {"expired", good, one, 2001, TokenError::Expired},
  };
  for (const Case& c : cases) {
    auto got = verify_account_token(c.token, c.keys, kIssuer, true, c.now);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(token_error_word(got.error()), token_error_word(*c.error)) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << token_error_word(got.error());
      EXPECT_EQ(*got, (AccountClaims{"acct", "dev1", "veldrune", 1000, 2000})) << c.what;
    }
  }
  EXPECT_TRUE(verify_account_token(good, one, kIssuer, false, 99999)) << "no expiry check";
}

TEST(AccountToken, IdentityTokenAddressPrefersEmail) {
  auto id_token = [](std::string_view payload) { return "h." + part(payload) + ".s"; };
  EXPECT_EQ(identity_token_email(id_token(R"({"email":"a@x.org","preferred_username":"b"})")),
            "a@x.org");
  EXPECT_EQ(identity_token_email(id_token(R"({"email":"","preferred_username":"b@y.org"})")),
            "b@y.org");
  EXPECT_EQ(identity_token_email(id_token(R"([1])")), "");
  EXPECT_EQ(identity_token_email("nodots"), "");
}

}  // namespace
}  // namespace veldrune
