#include "core/policy/site_policy.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/text.hpp"

namespace veldrune {
namespace {

std::string replaced(std::string_view text, std::string_view characters) {
  std::string out(text);
  for (char& c : out) {
    if (characters.find(c) != std::string_view::npos) c = ' ';
  }
  return out;
}

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

const char* true_false(bool value) { return value ? "true" : "false"; }

// The text members of an object keyed by node id, the first `read` of them looked at, each
// cut to its limit; members of another type are skipped.
std::map<std::string, std::string> text_map(const nlohmann::json& value, const char* member,
                                            std::size_t read, std::size_t text_units) {
  std::map<std::string, std::string> out;
  auto found = value.find(member);
  if (found == value.end() || !found->is_object()) return out;
  std::size_t looked_at = 0;
  for (const auto& [id, text] : found->items()) {
    if (looked_at++ == read) break;
    if (!text.is_string()) continue;
    out[truncate_utf16(id, kSiteDeskIdUnits)] =
        truncate_utf16(text.get_ref<const std::string&>(), text_units);
  }
  return out;
}

// "id=text" lines in id order; an id loses its line breaks and "=", a text its line breaks.
std::string id_lines(const std::map<std::string, std::string>& texts) {
  std::string lines;
  for (const auto& [id, text] : texts) {
    if (!lines.empty()) lines += '\n';
    lines += replaced(id, "\n=") + "=" + replaced(text, "\n");
  }
  return lines;
}

}  // namespace

std::optional<SitePolicy> read_site_policy(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto ver = value.find("ver");
  if (ver == value.end()) return std::nullopt;
  auto number = whole_number(*ver);
  if (!number) return std::nullopt;
  SitePolicy policy;
  policy.ver = *number;
  policy.holder_id = text_or_empty(value, "holder_id");
  policy.holder_key = text_or_empty(value, "holder_key");
  policy.sig = text_or_empty(value, "sig");
  policy.settings_sig = text_or_empty(value, "settings_sig");
  policy.members_sig = text_or_empty(value, "members_sig");
  if (auto locked = value.find("locked"); locked != value.end() && locked->is_boolean()) {
    policy.locked = locked->get<bool>();
  }
  policy.names = text_map(value, "names", kSiteNamesRead, kSiteDeskNameUnits);
  if (auto settings = value.find("settings"); settings != value.end() && settings->is_object()) {
    std::size_t looked_at = 0;
    for (const auto& [key, entry] : settings->items()) {
      if (looked_at++ == kSiteSettingsRead) break;
      SiteSetting setting;
      if (entry.is_object()) {
        setting.value = truncate_utf16(text_or_empty(entry, "value"), kSiteSettingValueUnits);
        if (auto locked = entry.find("locked"); locked != entry.end() && locked->is_boolean()) {
          setting.locked = locked->get<bool>();
        }
      }
      policy.settings[truncate_utf16(key, kSiteSettingKeyUnits)] = std::move(setting);
    }
  }
  policy.members = text_map(value, "members", kSiteMembersRead, kSiteMemberKeyUnits);
  return policy;
}

J site_policy_json(const SitePolicy& policy) {
  J names = J::object();
  for (const auto& [id, name] : policy.names) names.f(id, name);
  J settings = J::object();
  for (const auto& [key, setting] : policy.settings) {
    settings.f(key, J::object().f("value", setting.value).f("locked", setting.locked));
  }
  J members = J::object();
  for (const auto& [id, key] : policy.members) members.f(id, key);
  return J::object()
      .f("ver", policy.ver)
      .f("holder_id", policy.holder_id)
      .f("holder_key", policy.holder_key)
      .f("locked", policy.locked)
      .f("names", std::move(names))
      .f("sig", policy.sig)
      .f("settings", std::move(settings))
      .f("settings_sig", policy.settings_sig)
      .f("members", std::move(members))
      .f("members_sig", policy.members_sig);
}

std::string site_policy_text(const SitePolicy& policy) {
  return fmt::format("veldrune-site-v1|{}|{}|{}|{}|{}", policy.holder_id, policy.holder_key,
                     policy.ver, true_false(policy.locked), id_lines(policy.names));
}

std::string site_settings_text(const SitePolicy& policy) {
  std::string lines;
  for (const auto& [key, setting] : policy.settings) {
    if (!lines.empty()) lines += '\n';
    lines += replaced(key, "\n=") + "=" + true_false(setting.locked) + "=" +
             replaced(setting.value, "\n");
  }
  return fmt::format("veldrune-site-settings-v1|{}|{}|{}|{}", policy.holder_id, policy.holder_key,
                     policy.ver, lines);
}

std::string site_members_text(const SitePolicy& policy) {
  return fmt::format("veldrune-site-members-v1|{}|{}|{}|{}", policy.holder_id, policy.holder_key,
                     policy.ver, id_lines(policy.members));
}

bool check_site_policy(const SitePolicy& policy) {
  return !policy.sig.empty() &&
         verify_signature(policy.holder_key, site_policy_text(policy), policy.sig);
}

bool check_site_settings(const SitePolicy& policy) {
  return !policy.settings_sig.empty() &&
         verify_signature(policy.holder_key, site_settings_text(policy), policy.settings_sig);
}

bool check_site_members(const SitePolicy& policy) {
  return !policy.members_sig.empty() &&
         verify_signature(policy.holder_key, site_members_text(policy), policy.members_sig);
}

SitePolicy sign_site_policy(SitePolicy policy, const Identity& identity) {
  policy.holder_key = public_key_text(identity);
  policy.sig = sign_message(identity, site_policy_text(policy));
  policy.settings_sig =
      policy.settings.empty() ? std::string() : sign_message(identity, site_settings_text(policy));
  policy.members_sig =
      policy.members.empty() ? std::string() : sign_message(identity, site_members_text(policy));
  return policy;
}

std::string site_desk_name(std::string_view name) {
  return truncate_utf16(trim_view(name), kSiteDeskNameUnits);
}

}  // namespace veldrune
