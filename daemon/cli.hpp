// The command-line client of the running engine. The client never starts the engine and never
// writes its files: it reads the state document and sends lines on the command pipe.
//
// The client is what the executable links: everything it reaches must stay small, since the
// settings application starts it for every command. The engine's roles live in the engine
// module (engine_main.cpp) and are never linked into the executable.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/paths.hpp"

namespace veldrune {

// The argument made absolute by the POSIX pathname rules, without touching the files.
std::string absolute_path_text(const std::string& argument, const std::string& current_dir);

std::expected<nlohmann::json, std::string> read_state_document(const std::filesystem::path& data_dir);
std::string state_text_field(const nlohmann::json& value, const std::string& key);

// True for the arguments that start one of the engine's roles rather than the client: none at
// all, "run" (unless it asks for help), "signin" and "debug-macos".
bool is_engine_role(const std::vector<std::string>& args);

// Runs the client with the program's arguments (without the program path; not an engine
// role); returns the exit status.
int cli_main(const std::vector<std::string>& args);

}  // namespace veldrune
