// The login-window helper as the user's engine sees it. While the sign-in screen setting is
// on, the engine keeps a copy of its heartbeat in the data folder (signin-heartbeat.json):
// the helper finds the user by that file and announces the computer with it while the user
// is logged out. A watcher hands the input port to the helper while the session is locked
// and takes it back when it unlocks. On Linux the helper is the system service
// veldrune-signin.service running a copy of this program kept under /usr/local/lib/veldrune.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/discovery/heartbeat.hpp"

namespace veldrune {

class Engine;
class PeriodicJobs;

inline constexpr const char* kSigninHeartbeatFile = "signin-heartbeat.json";
inline constexpr const char* kSigninHandoffFile = "signin-handoff.json";
// An unchanged heartbeat is written again after this long, so the helper can tell a live
// user from one whose engine went away long ago.
inline constexpr std::chrono::seconds kSigninHeartbeatRefresh{20};

struct SigninHelperFiles {
  std::filesystem::path service = "/etc/systemd/system/veldrune-signin.service";
  std::filesystem::path program = "/usr/local/lib/veldrune/veldrune-agent";
};

// "missing" without the service definition or without the helper's program, else
// "installed". On the test platform, VELDRUNE_TEST_SIGNIN_HELPER when it is "running" or
// "stopped", else "missing".
std::string signin_helper_status(bool test_platform, const SigninHelperFiles& files = {});

// The engine's side of the hand-off, under its own mutex. Lock order: this mutex before the
// input stream's.
struct SigninState {
  struct Write {
    std::chrono::steady_clock::time_point at;
    std::string compared;  // the text written, its timestamp left out
  };
  std::mutex mutex;
  std::optional<Write> last_write;  // guarded by mutex
  bool handed = false;              // guarded by mutex: the input port is the helper's
};

// The file's text: the heartbeat object of `heartbeat` with is_focused false, folders_gen
// empty and no layout.
std::string signin_heartbeat_text(PeerInfo heartbeat);

// Writes, refreshes or removes signin-heartbeat.json as the setting says. An unchanged
// heartbeat (the time it was made aside) is written again only once kSigninHeartbeatRefresh
// has passed. Failures leave nothing recorded and are not reported.
void write_signin_heartbeat(
    Engine& engine, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The session counts as locked only with the setting on, on the test platform, when the file
// VELDRUNE_TEST_SESSION_FILE holds the word "locked" (white space around it ignored). Linux
// has no locked-session hand-off: there the helper serves the login screen only while the
// user's engine is not running.
bool signin_session_locked(bool setting_on, bool test_platform);

// One pass of the periodic job "signin-handoff": hands the input port to a running
// helper while the session is locked, takes it back afterwards, and otherwise restarts a
// receiver that should run but does not (quietly, so a port held elsewhere logs nothing).
void signin_session_watch_pass(Engine& engine);

// Adds the watcher to `jobs`: first pass after 1 s, then every second.
void start_signin_session_watch(PeriodicJobs& jobs);

}  // namespace veldrune
