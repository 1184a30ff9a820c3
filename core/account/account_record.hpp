// The file "account.json": this computer's sign-in to the account (device key, token) and the
// service's token keys last fetched. It holds secrets: written private (0600) only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/account_token.hpp"
#include "core/account/ed25519.hpp"
#include "core/time.hpp"

namespace veldrune {

struct AccountSignIn {
  std::string device;   // the device id the service gave this computer
  std::string account;  // the account id
  std::string email;
  std::string provider;  // "google", "microsoft", "apple" or "email"
  std::string token;
  Ticks checked_utc = 0;  // when the token was last issued or renewed
  bool operator==(const AccountSignIn&) const = default;
};

struct AccountRecord {
  std::optional<Ed25519Seed> device_key;
  std::vector<AccountJwk> jwks;
  std::optional<AccountSignIn> sign_in;  // only together with the device key
  bool operator==(const AccountRecord&) const = default;
};

// Never fails: text that is not JSON gives an empty record; "jwks" entries whose "x" is not
// 32 bytes are skipped; a "device_key" that is not 32 bytes or an empty "device" gives no
// sign-in (and no key), the keys kept.
AccountRecord read_account_record(std::string_view text);
// Indented JSON: the sign-in's keys (only with both key and sign-in), then "jwks".
std::string account_record_text(const AccountRecord& record);

}  // namespace veldrune
