// The parsed JSON argument of an engine command. The client produces these arguments; the
// dispatcher reads them.
#pragma once

#include <optional>
#include <string>

namespace veldrune {

// The parsed argument of an engine command; every member optional.
struct CommandArgs {
  std::optional<std::string> rid, id, label, rel, path, tools, monitor, key, plan;
  friend bool operator==(const CommandArgs&, const CommandArgs&) = default;
};

// A member of another kind than string (or text that is no JSON object) makes all none.
CommandArgs parse_command_args(const std::optional<std::string>& text);

// The text trimmed equals "true" ignoring ASCII case.
bool is_true(const std::string& text);

}  // namespace veldrune
