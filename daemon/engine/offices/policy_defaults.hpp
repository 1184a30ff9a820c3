// The starting values of the machine and site policy that this computer has taken over, as
// the policy code remembers them in "policy-defaults.json" in the data folder (so that each
// is applied once, and again only when it changes). The engine reads the file at start.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace veldrune {

using PolicyDefaultValues = std::map<std::string, bool>;

struct PolicyDefaults {
  mutable std::mutex lock;
  PolicyDefaultValues values;  // guarded by lock
};

std::filesystem::path policy_defaults_path(const std::filesystem::path& data_dir);

// The boolean members of the file's object (others are skipped); none when the file is
// missing or unreadable, is not JSON or holds no object.
std::optional<PolicyDefaultValues> read_policy_defaults(const std::filesystem::path& data_dir);

}  // namespace veldrune
