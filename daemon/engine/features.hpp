// The feature words of the command pipe (folders, SSH, trust, desks, site, backup, settings
// sync): each runs to its end on its own one-shot thread, records its outcome under the
// request id and writes the state document at once.
#pragma once

#include <expected>
#include <string>

namespace veldrune {

class Engine;
struct CommandArgs;

// A success message or an error text.
using FeatureOutcome = std::expected<std::string, std::string>;

void run_feature_command(Engine& engine, const std::string& word, const CommandArgs& args);

// One word without the frame (no result recorded, nothing logged or written).
FeatureOutcome run_feature_word(Engine& engine, const std::string& word, const CommandArgs& args);

}  // namespace veldrune
