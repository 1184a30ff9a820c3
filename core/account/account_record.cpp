#include "core/account/account_record.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/json.hpp"

namespace veldrune {

AccountRecord read_account_record(std::string_view text) {
  AccountRecord record;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return record;
  const nlohmann::json& doc = *parsed;
  // The file names no curve: every entry is an Ed25519 key.
  if (auto jwks = doc.find("jwks"); jwks != doc.end() && jwks->is_array()) {
    for (const nlohmann::json& entry : *jwks) {
      if (auto key = ed25519_jwk_entry(entry)) record.jwks.push_back(std::move(*key));
    }
  }
  auto seed = b64url_decode(json_text_member(doc, "device_key"));
  std::string device = json_text_member(doc, "device");
  if (!seed || seed->size() != 32 || device.empty()) return record;
  Ed25519Seed key{};
  std::copy(seed->begin(), seed->end(), key.begin());
  secure_wipe(*seed);
  record.device_key = key;
  record.sign_in = AccountSignIn{std::move(device),
                                 json_text_member(doc, "account"),
                                 json_text_member(doc, "email"),
                                 json_text_member(doc, "provider"),
                                 json_text_member(doc, "token"),
                                 parse_iso_time(json_text_member(doc, "checked_utc")).value_or(0)};
  return record;
}

std::string account_record_text(const AccountRecord& record) {
  J doc = J::object();
  if (record.device_key && record.sign_in) {
    const AccountSignIn& s = *record.sign_in;
    doc.f("device_key", b64url_encode(*record.device_key))
        .f("device", s.device)
        .f("account", s.account)
        .f("email", s.email)
        .f("provider", s.provider)
        .f("token", s.token)
        .f("checked_utc", ticks_json(s.checked_utc));
  }
  J keys = J::array();
  for (const AccountJwk& key : record.jwks) {
    keys.push(J::object().f("kid", key.kid).f("x", b64url_encode(key.x)));
  }
  doc.f("jwks", std::move(keys));
  return json_to_pretty_text(doc);
}

}  // namespace veldrune
