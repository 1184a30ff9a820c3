// The program entry and the command-line client of the running engine. The client never
// starts the engine and never writes its files: it reads the state document and sends
// lines on the command pipe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/paths.hpp"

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

// The words the settings application sends and the client passes on as typed.
const std::vector<std::string>& app_commands();

// The argument made absolute by the POSIX pathname rules, without touching the files.
std::string absolute_path_text(const std::string& argument, const std::string& current_dir);

std::expected<nlohmann::json, std::string> read_state_document(const std::filesystem::path& data_dir);
std::string state_text_field(const nlohmann::json& value, const std::string& key);

// Runs the program with its arguments (without the program path); returns the exit status.
int cli_main(const std::vector<std::string>& args);

}  // namespace veldrune
