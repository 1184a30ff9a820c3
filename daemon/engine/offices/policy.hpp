// The machine policy in force on this computer: read from the administrator's file, merged
// with the site policy and the signed-in person's group rules, applied to the configuration,
// watched for changes, and shown in the state document's `settings_policy` section.
//
// On a real desktop the policy is /etc/veldrune/policy.json, taken only when it is a regular
// file owned by root that neither group nor others may write. VELDRUNE_POLICY_FILE replaces it
// only on the test platform: otherwise a user could lift the administrator's locks.
//
// Lock order: the configuration lock before the policy-defaults lock (the policy is applied
// inside setting commands that hold the configuration). The stored machine policy and
// identity have locks of their own, held only for copies.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "core/policy/directory.hpp"
#include "core/policy/effective_policy.hpp"
#include "core/policy/machine_policy.hpp"
#include "daemon/engine/state_sections.hpp"

namespace veldrune {

class Engine;

// What the engine last applied; each behind its own lock.
struct PolicyState {
  mutable std::mutex machine_lock;
  MachinePolicy machine;  // guarded by machine_lock
  mutable std::mutex identity_lock;
  DirectoryIdentity identity;  // guarded by identity_lock
};

inline constexpr const char* kMachinePolicyPath = "/etc/veldrune/policy.json";
// Larger files are not read: no administrator writes a megabyte of policy.
inline constexpr std::size_t kMachinePolicyLimit = 1u << 20;

// The administrator's file at `path`: missing is the empty policy; anything but a regular
// file owned by root and not writable by group or others, an unreadable or oversized file, or
// text that is not JSON is the empty policy with the error "{path} couldn't be read as a
// policy file". Plain top-level settings are locks, as in the administrator's file.
MachinePolicy read_machine_policy_file(const std::filesystem::path& path);
// A policy file named by a test: unreadable or not JSON gives the empty policy, no error.
MachinePolicy read_test_policy_file(const std::filesystem::path& path);
// The policy source now (no caching): VELDRUNE_POLICY_FILE on the test platform, else the
// administrator's file.
MachinePolicy read_machine_policy(bool test_platform);

MachinePolicy current_machine_policy(Engine& engine);
DirectoryIdentity current_directory_identity(Engine& engine);

// Reads the policy and the signed-in person again, stores and logs what changed, and sets the
// file-transfer permission from the result.
void load_machine_policy(Engine& engine);

// Site (in desk mode, when both its signatures check out), machine and group rules merged now.
EffectivePolicy effective_policy(Engine& engine);
// The caller holds the configuration's write lock (or owns `config`); remembers starting
// values in policy-defaults.json. True when the configuration changed.
bool apply_policy_to_config(Engine& engine, Config& config, const EffectivePolicy& policy);
bool enforce_policy(Engine& engine, Config& config);
bool policy_allows(Engine& engine, const std::string& setting_key);
// The keys the effective policy locks: never taken over from another computer or a backup.
std::vector<std::string> locked_setting_keys(const EffectivePolicy& policy);

// VELDRUNE_POLICY_POLL_SECS when it is a whole number of seconds (at least 1), else 30 s.
std::chrono::seconds policy_poll_interval();
// One pass of the worker "policy": applies a changed policy or a changed person at once.
void policy_watch_round(Engine& engine);

// The `settings_policy` section's source.
PolicyView policy_view(Engine& engine);

}  // namespace veldrune
