#include "core/policy/directory.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/text_parts.hpp"

namespace veldrune {

std::string domain_first_label(std::string_view text) {
  std::string lower = to_lower_text(trim_view(text));
  return lower.substr(0, lower.find('.'));
}

DirectoryName parse_directory_name(std::string_view text) {
  std::string lower = to_lower_text(trim_view(text));
  if (std::size_t slash = lower.find('\\'); slash != std::string::npos) {
    return {lower.substr(slash + 1), domain_first_label(std::string_view(lower).substr(0, slash))};
  }
  if (std::size_t at = lower.find('@'); at != std::string::npos) {
    return {lower.substr(0, at), domain_first_label(std::string_view(lower).substr(at + 1))};
  }
  return {std::move(lower), ""};
}

bool looks_like_sid(std::string_view text) {
  return text.size() >= 5 && eq_ignore_ascii_case(text.substr(0, 4), "s-1-");
}

bool group_names_match(std::string_view a, std::string_view b) {
  a = trim_view(a);
  b = trim_view(b);
  if (a.empty() || b.empty()) return false;
  if (looks_like_sid(a) || looks_like_sid(b)) return eq_ignore_ascii_case(a, b);
  DirectoryName left = parse_directory_name(a);
  DirectoryName right = parse_directory_name(b);
  if (left.name != right.name) return false;
  return left.domain.empty() || right.domain.empty() || left.domain == right.domain;
}

std::string desk_person_key(const MachinePolicy& policy, const DirectoryIdentity& identity) {
  if (!policy.desks_by_user || identity.user.empty() || identity.domain.empty()) return {};
  return parse_directory_name(identity.user).name + "@" + domain_first_label(identity.domain);
}

std::vector<const GroupRule*> applying_group_rules(const MachinePolicy& policy,
                                                   const DirectoryIdentity& identity) {
  std::vector<const GroupRule*> out;
  for (const GroupRule& rule : policy.group_rules) {
    bool applies = std::any_of(identity.groups.begin(), identity.groups.end(),
                               [&](const std::string& g) { return group_names_match(rule.group, g); });
    if (applies) out.push_back(&rule);
  }
  return out;
}

DirectoryIdentity read_test_directory(const nlohmann::json& value) {
  DirectoryIdentity identity;
  if (!value.is_object()) return identity;
  auto text = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  identity.user = text("user");
  identity.domain = text("domain");
  if (auto groups = value.find("groups"); groups != value.end() && groups->is_array()) {
    for (const auto& group : *groups) {
      if (!group.is_string()) continue;
      const auto& name = group.get_ref<const std::string&>();
      if (std::find(identity.groups.begin(), identity.groups.end(), name) == identity.groups.end()) {
        identity.groups.push_back(name);
      }
    }
  }
  return identity;
}

void add_listed_groups(DirectoryIdentity& identity, std::string_view comma_separated) {
  for (std::string_view piece : split_at(comma_separated, ',')) {
    std::string_view group = trim_view(piece);
    if (!group.empty()) identity.groups.emplace_back(group);
  }
}

std::string domain_of_user_name(std::string_view user) {
  if (std::size_t at = user.find('@'); at != std::string_view::npos) {
    return std::string(user.substr(at + 1));
  }
  if (std::size_t slash = user.find('\\'); slash != std::string_view::npos) {
    return std::string(user.substr(0, slash));
  }
  return {};
}

std::string domain_from_realm_list(std::string_view output) {
  std::string heading;
  for (std::string_view line : text_lines(output)) {
    if (is_blank(line)) continue;
    bool indented = line.front() == ' ' || line.front() == '\t';
    if (!indented) {
      if (!heading.empty()) break;  // only the first realm counts
      heading = trim_text(line);
      continue;
    }
    std::string_view entry = trim_view(line);
    if (entry.starts_with("domain-name:")) return trim_text(entry.substr(12));
  }
  return heading;
}

std::string domain_from_sssd_conf(std::string_view text) {
  std::string section;
  std::string realm;
  bool in_domain = false;
  for (std::string_view raw : text_lines(text)) {
    std::string_view line = trim_view(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (in_domain) break;  // the first domain section is over
      std::string_view name = line.substr(1, line.find(']') - 1);
      in_domain = name.starts_with("domain/");
      if (in_domain) section = trim_text(name.substr(7));
      continue;
    }
    if (!in_domain) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim_view(line.substr(0, equals));
    std::string value = trim_text(line.substr(equals + 1));
    if (key == "ad_domain" && !value.empty()) return value;
    if (key == "krb5_realm" && !value.empty()) realm = std::move(value);
  }
  return realm.empty() ? section : realm;
}

bool passwd_lists_user(std::string_view passwd, std::string_view user) {
  if (user.empty()) return false;
  for (std::string_view line : text_lines(passwd)) {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && line.substr(0, colon) == user) return true;
  }
  return false;
}

}  // namespace veldrune
