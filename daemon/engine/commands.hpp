// Runs the command lines that arrive on the command pipe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/command_words.hpp"

namespace veldrune {

class Engine;
struct Config;

struct CommandLine {
  std::string word;
  std::optional<std::string> argument;  // none when the line has no ":"
};

// Splits at the first ":"; a line without one is trimmed and taken whole as the word.
CommandLine split_command_line(const std::string& line);

// Reloads config.json (keeping this computer's identity) and applies it.
void reload_and_apply_config(Engine& engine);
// Starts or stops clipboard sharing as the configuration says.
void apply_clipboard_sync(Engine& engine);

// Changes the configuration under the machine policy, saves it and asks for a state document
// write; follow-ups are the caller's.
void apply_setting(Engine& engine, const std::function<void(Config&)>& change);

// Runs one line; never fails. Called by the pipe listener, one line at a time.
void dispatch_command(const std::shared_ptr<Engine>& engine, const std::string& line);

}  // namespace veldrune
