#include "core/account/account_record.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace veldrune {
namespace {

AccountRecord signed_in_record() {
  AccountRecord record;
  Ed25519Seed seed;
  seed.fill(9);
  record.device_key = seed;
  AccountJwk key{"k1", {}};
  key.x.fill(3);
  record.jwks = {key, AccountJwk{"", ed25519_public_key(seed)}};
  record.sign_in = AccountSignIn{"dev1",   "acct",  "a@x.org",
                                 "google", "t.o.k", parse_iso_time("2026-12-16T10:00:00Z").value()};
  return record;
}

TEST(AccountRecord, RoundTripsAndSignedOutKeepsOnlyTheKeys) {
  AccountRecord record = signed_in_record();
  std::string text = account_record_text(record);
  EXPECT_EQ(read_account_record(text), record);
  EXPECT_LT(text.find("\"device_key\""), text.find("\"jwks\""));
  EXPECT_NE(text.find("\n  \"device\": \"dev1\""), std::string::npos) << text;

  AccountRecord out = record;
  out.sign_in.reset();
  auto doc = parse_json(account_record_text(out));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 1u) << *doc;
  EXPECT_EQ(read_account_record(account_record_text(out)).jwks, record.jwks);
}

TEST(AccountRecord, DamagedFilesReadAsSignedOut) {
  const std::string key = b64url_encode(std::vector<std::uint8_t>(32, 1));
  const std::string x = b64url_encode(std::vector<std::uint8_t>(32, 2));
  struct Case {
    const char* what;
    std::string text;
    bool signed_in;
    std::size_t keys;
  };
  const std::vector<Case> cases = {
      {"no JSON", "{not json", false, 0},
      {"an array", "[]", false, 0},
      {"short device key",
       R"({"device_key":")" + b64url_encode(std::vector<std::uint8_t>(31, 1)) +
           R"(","device":"d","jwks":[{"kid":"a","x":")" + x + R"("}]})",
       false, 1},
      {"empty device", R"({"device_key":")" + key + R"(","device":""})", false, 0},
      {"bad keys skipped",
       R"({"device_key":")" + key + R"(","device":"d","jwks":[{"x":"AAAA"},7,{"x":")" + x +
           R"("},{"kid":"b"}]})",
       true, 1},
      {"checked_utc not a date", R"({"device_key":")" + key + R"(","device":"d","checked_utc":5})",
       true, 0},
  };
  for (const Case& c : cases) {
    AccountRecord got = read_account_record(c.text);
    EXPECT_EQ(got.sign_in.has_value(), c.signed_in) << c.what;
    EXPECT_EQ(got.device_key.has_value(), c.signed_in) << c.what;
    EXPECT_EQ(got.jwks.size(), c.keys) << c.what;
    if (got.sign_in) {
      EXPECT_EQ(got.sign_in->checked_utc, 0) << c.what;
    }
  }
}

}  // namespace
}  // namespace veldrune
