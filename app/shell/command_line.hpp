// What the command line asks of Veldrune before anything starts: the application, snapshot
// mode, the usage text or the version, or nothing at all because it holds an option Veldrune
// does not know. Also whether there is a display to open windows on, checked before the
// toolkit would abort without one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veldrune::app {

struct Invocation {
  enum class Kind { application, snapshot, help, version, misuse };
  Kind kind = Kind::application;
  std::string problem;  // with misuse: a sentence naming the argument
};

// Reads the arguments after the program's name. "--snapshot" and "--sample" as the last
// argument are left alone (the application starts as without them); the toolkit's own
// options (-platform, -display, -session ...) pass through to it.
Invocation read_invocation(const std::vector<std::string>& arguments);

// The text --help prints.
std::string usage_text();
// "Veldrune 1.2.3".
std::string version_text();

// Where the toolkit would open its windows on an X display: a sentence saying why no display
// can be reached, or none when one answers (or another platform was chosen).
std::optional<std::string> display_problem();

}  // namespace veldrune::app
