// The command words of the command pipe, shared by the command-line client (which passes
// them on as typed) and the engine's dispatcher.
#pragma once

#include <string>
#include <vector>

namespace veldrune {

// The words the settings application sends and the client passes on as typed.
const std::vector<std::string>& app_commands();

// The argument commands: feature words, then the screen-layout words.
const std::vector<std::string>& feature_commands();
const std::vector<std::string>& layout_commands();

}  // namespace veldrune
