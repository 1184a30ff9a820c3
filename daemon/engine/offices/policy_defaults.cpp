#include "daemon/engine/offices/policy_defaults.hpp"

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace veldrune {

std::filesystem::path policy_defaults_path(const std::filesystem::path& data_dir) {
  return data_dir / "policy-defaults.json";
}

std::optional<PolicyDefaultValues> read_policy_defaults(const std::filesystem::path& data_dir) {
  auto bytes = read_file(policy_defaults_path(data_dir));
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(decode_text(*bytes));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PolicyDefaultValues values;
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_boolean()) values[key] = value.get<bool>();
  }
  return values;
}

}  // namespace veldrune
