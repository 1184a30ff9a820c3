// What the login-window helper learns of the computer it runs on: whether someone is signed
// in at the screen in front (logind's active session of seat0), which users have a home, and
// whether a user's engine runs (from /proc). Each reader takes its root folder, so tests can
// hand it a made-up system.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace veldrune {

// True when logind's active session of seat0 is a user's session (not the greeter's). When
// logind tells nothing readable, the screen counts as the login screen.
bool user_signed_in_at_seat(const std::filesystem::path& logind_root = "/run/systemd");

struct HomeFolder {
  std::filesystem::path path;
  uid_t owner = 0;
};

// Users' homes from the password database (uid 1000 and above, the home a real folder that
// belongs to its user), each once.
std::vector<HomeFolder> password_homes();
// Every folder directly inside `root`, owned by whoever owns it (the test platform's homes).
std::vector<HomeFolder> homes_in(const std::filesystem::path& root);

// A command line counts as a running engine when its program's file name is veldrune-agent
// or veldruned and it has no argument or the argument run.
bool is_engine_command(const std::vector<std::string>& args);

// True when a process of the user runs an engine (/proc/<pid>/status and cmdline).
bool user_runs_engine(uid_t user, const std::filesystem::path& proc_root = "/proc");

}  // namespace veldrune
