#include "daemon/engine/offices/policy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "core/unique_fd.hpp"
#include "daemon/directory.hpp"
#include "daemon/engine/commands.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/offices/desks.hpp"
#include "daemon/engine/offices/policy_defaults.hpp"
#include "daemon/platform/proxies.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kDefaultPollInterval{30};

MachinePolicy unreadable_policy(const fs::path& path) {
  MachinePolicy policy;
  policy.error = fmt::format("{} couldn't be read as a policy file", path.string());
  return policy;
}

// The bytes of an open file, at most `limit` of them; none when it holds more or a read fails.
std::optional<std::string> read_at_most(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return std::nullopt;
  }
}

// Only root may have written it: a file anybody else could change is no administrator's word.
bool is_administrators_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         info.st_size >= 0 && static_cast<std::size_t>(info.st_size) <= kMachinePolicyLimit;
}

std::string quoted_list(const std::vector<std::string>& entries) {
  std::vector<std::string> quoted;
  for (const auto& entry : entries) quoted.push_back("\"" + entry + "\"");
  return fmt::format("{}", fmt::join(quoted, ", "));
}

void log_policy(Engine& engine, const MachinePolicy& policy) {
  if (!policy.error.empty()) {
    engine.log(fmt::format("[Policy] Machine policy not applied: {}.", policy.error));
  }
  for (const GroupRule& rule : policy.group_rules) {
    if (rule.ignored.empty()) continue;
    engine.log(
        fmt::format("[Policy] In the rules for {}, ignored: {} (write one group per line, \"Group: "
                    "Setting=On, Setting=Off (default)\")",
                    rule.group, quoted_list(rule.ignored)));
  }
  if (policy_has_settings(policy) || policy.desks_by_user) {
    std::size_t rules = policy.group_rules.size();
    engine.log(
        fmt::format("[Policy] Machine policy: {} locked, {} defaults, rules for {} group{}{}.",
                    policy.locked.size(), policy.recommended.size(), rules, rules == 1 ? "" : "s",
                    policy.desks_by_user ? ", desks by person" : ""));
  }
}

std::vector<std::string> applying_groups(const MachinePolicy& policy,
                                         const DirectoryIdentity& identity) {
  std::vector<std::string> groups;
  for (const GroupRule* rule : applying_group_rules(policy, identity))
    groups.push_back(rule->group);
  return groups;
}

bool rules_follow_the_person(const MachinePolicy& policy) {
  return policy.desks_by_user || !policy.group_rules.empty();
}

}  // namespace

MachinePolicy read_machine_policy_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno == ENOENT ? MachinePolicy{} : unreadable_policy(path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !is_administrators_file(info))
    return unreadable_policy(path);
  auto bytes = read_at_most(fd.get(), kMachinePolicyLimit);
  if (!bytes) return unreadable_policy(path);
  auto document = parse_json(decode_text(*bytes));
  if (!document) return unreadable_policy(path);
  MachinePolicy policy = parse_machine_policy(*document);
  add_top_level_locks(policy, *document);
  return policy;
}

MachinePolicy read_test_policy_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || bytes->size() > kMachinePolicyLimit) return {};
  auto document = parse_json(decode_text(*bytes));
  return document ? parse_machine_policy(*document) : MachinePolicy{};
}

MachinePolicy read_machine_policy(bool test_platform) {
  if (test_platform) {
    if (auto path = env_var("VELDRUNE_POLICY_FILE")) return read_test_policy_file(*path);
  }
  return read_machine_policy_file(kMachinePolicyPath);
}

MachinePolicy current_machine_policy(Engine& engine) {
  std::lock_guard lock(engine.policy.machine_lock);
  return engine.policy.machine;
}

DirectoryIdentity current_directory_identity(Engine& engine) {
  std::lock_guard lock(engine.policy.identity_lock);
  return engine.policy.identity;
}

void load_machine_policy(Engine& engine) {
  MachinePolicy fresh = read_machine_policy(engine.test_platform);
  bool policy_changed = false;
  {
    std::lock_guard lock(engine.policy.machine_lock);
    if (engine.policy.machine != fresh) {
      engine.policy.machine = fresh;
      policy_changed = true;
    }
  }
  if (policy_changed) log_policy(engine, fresh);

  DirectoryIdentity identity = read_directory_identity(fresh, engine.test_platform);
  bool identity_changed = false;
  {
    std::lock_guard lock(engine.policy.identity_lock);
    if (engine.policy.identity != identity) {
      engine.policy.identity = identity;
      identity_changed = true;
    }
  }
  if (identity_changed && !identity.user.empty() && !identity.domain.empty() &&
      rules_follow_the_person(fresh)) {
    std::vector<std::string> groups = applying_groups(fresh, identity);
    engine.log(fmt::format(
        "[Policy] Signed in as {}; group rules that apply: {}.", identity.user,
        groups.empty() ? std::string("none") : fmt::format("{}", fmt::join(groups, ", "))));
  }
  file_transfer_flag().store(policy_allows(engine, "AllowFileTransfers"));
}

EffectivePolicy effective_policy(Engine& engine) {
  std::optional<SitePolicy> site;
  if (desk_mode_on(engine)) {
    site = site_policy(engine);
    if (site && !check_site_settings(*site)) site.reset();
  }
  return build_effective_policy(site ? &site->settings : nullptr, current_machine_policy(engine),
                                current_directory_identity(engine));
}

bool apply_policy_to_config(Engine& engine, Config& config, const EffectivePolicy& policy) {
  std::lock_guard lock(engine.policy_defaults->lock);
  SettingMap before = engine.policy_defaults->values;
  bool changed = apply_policy(config, policy, engine.policy_defaults->values);
  if (engine.policy_defaults->values != before) {
    // A failed write leaves memory in charge until the engine stops.
    (void)write_file_atomic(policy_defaults_path(engine.paths.data_dir),
                            json_to_text(policy_defaults_json(engine.policy_defaults->values)));
  }
  return changed;
}

bool enforce_policy(Engine& engine, Config& config) {
  return apply_policy_to_config(engine, config, effective_policy(engine));
}

bool policy_allows(Engine& engine, const std::string& setting_key) {
  return policy_allows(effective_policy(engine), setting_key);
}

std::vector<std::string> locked_setting_keys(const EffectivePolicy& policy) {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : policy) {
    if (entry.locked) keys.push_back(key);
  }
  return keys;
}

std::chrono::seconds policy_poll_interval() {
  if (auto text = env_var("VELDRUNE_POLICY_POLL_SECS")) {
    if (auto seconds = parse_decimal<std::uint32_t>(trim_view(*text)); seconds && *seconds > 0) {
      return std::chrono::seconds(*seconds);
    }
  }
  return kDefaultPollInterval;
}

void policy_watch_round(Engine& engine) {
  MachinePolicy fresh = read_machine_policy(engine.test_platform);
  if (fresh != current_machine_policy(engine)) {
    engine.log("[Policy] The machine policy changed; applying it.");
    reload_and_apply_config(engine);
    return;
  }
  if (!rules_follow_the_person(fresh)) return;
  if (read_directory_identity(fresh, engine.test_platform) != current_directory_identity(engine)) {
    engine.log("[Policy] The signed-in person or their groups changed; applying the policy again.");
    reload_and_apply_config(engine);
  }
}

PolicyView policy_view(Engine& engine) {
  PolicyView view;
  for (const auto& [key, entry] : effective_policy(engine)) {
    std::optional<std::string> group;
    if (!entry.group.empty()) group = entry.group;
    view.effective.push_back({key, entry.value, entry.locked, entry.source, group});
  }
  MachinePolicy machine = current_machine_policy(engine);
  DirectoryIdentity identity = current_directory_identity(engine);
  view.machine_has_settings = policy_has_settings(machine);
  view.desks_by_user = machine.desks_by_user;
  view.has_group_rules = !machine.group_rules.empty();
  view.directory_user = identity.user;
  view.directory_domain = identity.domain;
  view.directory_groups = identity.groups;
  view.matched_groups = applying_groups(machine, identity);
  view.desk_mode_on = engine.maintenance.desk_mode.load();
  return view;
}

}  // namespace veldrune
