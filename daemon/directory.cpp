#include "daemon/directory.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "daemon/linux/child_process.hpp"

namespace veldrune {
namespace {

constexpr std::size_t kTestDirectoryLimit = 1u << 20;

std::string after_white_space(const std::string& text) {
  std::string_view view = text;
  while (!view.empty() && (view.front() == ' ' || view.front() == '\t' || view.front() == '\n' ||
                           view.front() == '\r')) {
    view.remove_prefix(1);
  }
  return std::string(view);
}

// VELDRUNE_TEST_DIRECTORY: a JSON object, or the path of a file holding one.
DirectoryIdentity test_directory(const std::string& value) {
  std::string text = after_white_space(value);
  if (!text.starts_with("{")) {
    auto bytes = read_file(value);
    if (!bytes || bytes->size() > kTestDirectoryLimit) return {};
    text = decode_text(*bytes);
  }
  auto parsed = parse_json(text);
  return parsed ? read_test_directory(*parsed) : DirectoryIdentity{};
}

struct UserAccount {
  std::string name;
  gid_t gid = 0;
};

std::optional<UserAccount> own_account() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return UserAccount{decode_text(entry.pw_name), entry.pw_gid};
}

std::vector<std::string> group_names(const UserAccount& account) {
  std::vector<gid_t> ids(256);
  int count = static_cast<int>(ids.size());
  if (::getgrouplist(account.name.c_str(), account.gid, ids.data(), &count) < 0) {
    if (count <= static_cast<int>(ids.size())) return {};
    ids.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(account.name.c_str(), account.gid, ids.data(), &count) < 0) return {};
  }
  ids.resize(static_cast<std::size_t>(std::max(count, 0)));
  std::vector<std::string> names;
  std::vector<char> buffer(16384);
  for (gid_t id : ids) {
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) continue;
    std::string name = decode_text(entry.gr_name);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// A network account is one the local password file does not list.
bool is_network_account(const std::string& user) {
  auto passwd = read_file("/etc/passwd");
  return passwd && !passwd_lists_user(*passwd, user);
}

std::string read_active_directory_domain() {
  ChildRun run;
  run.time_limit = std::chrono::seconds(10);
  run.output_limit = 1u << 20;
  if (auto realm = run_child({"realm", "list"}, run); realm && realm->exit_code == 0) {
    std::string domain = domain_from_realm_list(decode_text(realm->output));
    if (!domain.empty()) return domain;
  }
  auto conf = read_file("/etc/sssd/sssd.conf");
  return conf ? domain_from_sssd_conf(decode_text(*conf)) : std::string();
}

}  // namespace

std::string active_directory_domain() {
  static std::once_flag once;
  static std::string domain;
  std::call_once(once, [] { domain = read_active_directory_domain(); });
  return domain;
}

DirectoryIdentity read_directory_identity(const MachinePolicy& policy, bool test_platform) {
  std::optional<std::string> test_value =
      test_platform ? env_var("VELDRUNE_TEST_DIRECTORY") : std::nullopt;
  DirectoryIdentity identity;
  if (test_value) {
    identity = test_directory(*test_value);
  } else if (auto account = own_account()) {
    identity.user = account->name;
    identity.groups = group_names(*account);
    identity.domain = domain_of_user_name(identity.user);
    if (identity.domain.empty() && is_network_account(identity.user)) {
      identity.domain = active_directory_domain();
    }
  }
  if (test_value && !policy.group_rules.empty() && !identity.user.empty() &&
      !identity.domain.empty()) {
    if (auto cloud = env_var("VELDRUNE_TEST_ENTRA_GROUPS")) add_listed_groups(identity, *cloud);
  }
  return identity;
}

}  // namespace veldrune
