// The feature words of the command pipe (folders, SSH, trust, desks, site, backup, settings
// sync): each runs to its end on its own one-shot thread, records its outcome under the
// request id and writes the state document at once.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "daemon/engine/neighbours.hpp"  // SitePolicy

namespace veldrune {

class Engine;
struct CommandArgs;

// A success message or an error text.
using FeatureOutcome = std::expected<std::string, std::string>;

void run_feature_command(Engine& engine, const std::string& word, const CommandArgs& args);

// One word without the frame (no result recorded, nothing logged or written).
FeatureOutcome run_feature_word(Engine& engine, const std::string& word, const CommandArgs& args);

// The administrator's desk-wide value of one lockable setting: args.id is the setting key,
// args.label the value ("true", "1", "on" or "yes" in any case, trimmed, mean on), args.monitor
// the mode ("locked", "default", anything else: each computer decides).
struct SiteSettingEdit {
  SitePolicy policy;
  std::string message;
};
// The policy after the edit: `current` when this computer holds it, else a new one held by
// own_node_id; its version becomes max(now, old version + 1). Changes nothing itself.
std::expected<SiteSettingEdit, std::string> edit_site_setting(std::optional<SitePolicy> current,
                                                              const std::string& own_node_id,
                                                              const CommandArgs& args, Ticks now);
// Refused unless `is_administrator`; otherwise edits, signs and stores the site policy,
// re-announces and applies the configuration again.
FeatureOutcome site_setting(Engine& engine, bool is_administrator, const CommandArgs& args);

}  // namespace veldrune
