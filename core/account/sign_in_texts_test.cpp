#include "core/account/sign_in_texts.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

TEST(SignInTexts, PkceMatchesTheRfc7636Example) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(random_token(24).size(), 32u);
  EXPECT_EQ(random_token(48).size(), 64u);
  EXPECT_NE(random_token(24), random_token(24));
}

TEST(SignInTexts, QueryEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(encode_query({{"redirect_uri", "http://127.0.0.1:5/"},
                          {"scope", "openid email"},
                          {"~a-b._", "\xC3\xA9+&="}}),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F&scope=openid%20email&"
            "~a-b._=%C3%A9%2B%26%3D");
  EXPECT_EQ(encode_query({}), "");
}

TEST(SignInTexts, QueryParsing) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    Map want;
  };
  const std::vector<Case> cases = {
      {"code=abc&state=s1", {{"code", "abc"}, {"state", "s1"}}},
      {"&&code=1&", {{"code", "1"}}},
      {"flag", {{"flag", ""}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"e==x", {{"e", "=x"}}},
      {"q=a+b%20c%2b", {{"q", "a b c+"}}},
      {"p=%zz%4", {{"p", "%zz%4"}}},
      {"bad=%FF", {{"bad", "\xEF\xBF\xBD"}}},
      {"k%3D=v", {{"k=", "v"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_query(c.text), c.want) << c.text;
}

TEST(SignInTexts, RefusalsShowTheServiceSentenceOnlyWhenItIsOne) {
  const nlohmann::json sentence = {{"error", "That code has expired. Ask for a new one."}};
  struct Case {
    std::uint16_t status;
    nlohmann::json reply;
    const char* want;
  };
  const std::vector<Case> cases = {
      {400, sentence, "That code has expired. Ask for a new one."},
      {499, sentence, "That code has expired. Ask for a new one."},
      {429, {{"error", "Slow down."}}, "Slow down."},
      {500, sentence, kSignInFailed},
      {399, sentence, kSignInFailed},
      {400, {{"error", "no_period here"}}, kSignInFailed},
      {400, {{"error", "nospace."}}, kSignInFailed},
      {400, {{"error", 12}}, kSignInFailed},
      {400, nullptr, kSignInFailed},
      {400, nlohmann::json::array(), kSignInFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(account_error_text(c.status, c.reply), c.want) << c.status << " " << c.reply;
  }
}

TEST(SignInTexts, DeleteRefusalReason) {
  EXPECT_EQ(delete_refusal_reason({{"error", "  Payment pending. Ask support.  "}}),
            "Payment pending. Ask support.");
  EXPECT_EQ(delete_refusal_reason({{"error", "payment pending."}}), "Try again.");
  EXPECT_EQ(delete_refusal_reason({{"error", "Payment pending"}}), "Try again.");
  EXPECT_EQ(delete_refusal_reason(nullptr), "Try again.");
}

TEST(SignInTexts, ProviderLabels) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"google", "Google"}, {"apple", "Apple"},  {"microsoft", "Microsoft"},
      {"email", "email"},   {"Google", "email"}, {"", "email"}};
  for (auto [word, label] : cases) EXPECT_EQ(provider_label(word), label) << word;
}

}  // namespace
}  // namespace veldrune
