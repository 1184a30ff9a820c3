// What the model asks of the desktop, behind one interface so that tests can record it.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace veldrune::app {

// The application's entry among the programs that start at login.
enum class LoginStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// How a run of the login-window helper's script went.
enum class HelperRun {
  ok,        // approved and the script succeeded
  declined,  // no approval, or the script failed
  missing,   // the script is not installed beside the application
};

class PlatformHooks {
 public:
  virtual ~PlatformHooks() = default;

  virtual void beep() = 0;
  // Asks a yes-or-no question; true for yes.
  virtual bool confirm(const std::string& title, const std::string& text) = 0;
  // A folder, a file to open or a file to save; none when the person cancels.
  virtual std::optional<std::string> choose_folder(const std::string& title) = 0;
  virtual std::optional<std::string> choose_file_to_open(const std::string& title) = 0;
  virtual std::optional<std::string> choose_file_to_save(const std::string& title,
                                                         const std::string& suggested_name) = 0;
  virtual bool open_url(const std::string& url) = 0;
  // Creates the folder with its parents when needed, then shows it in the file manager.
  virtual void reveal(const std::string& path) = 0;
  virtual void set_clipboard_text(const std::string& text) = 0;
  // Opens a terminal running `ssh -- ALIAS`.
  virtual void open_terminal(const std::string& alias) = 0;
  virtual LoginStatus login_status() = 0;
  virtual std::expected<void, std::string> set_open_at_login(bool on) = 0;
  // Opens the desktop's list of programs that start at login.
  virtual void open_login_items() = 0;
  // Opens the desktop's settings for the input permissions (accessibility, or input
  // monitoring); false when this desktop has no such settings.
  virtual bool open_privacy_pane(bool accessibility) = 0;
  // Runs the login-window helper's install script (or its removal) with administrator
  // rights; `done` gets how it went, on the main thread. Returns at once.
  virtual void run_privileged_helper(bool remove, std::function<void(HelperRun)> done) = 0;
  // Ends open dialogs, then quits the application from the event loop.
  virtual void quit_application() = 0;
  // This computer can capture its sound for another computer.
  virtual bool can_send_sound() = 0;
  // The computer's own name, for when the engine has not said it.
  virtual std::string host_name() = 0;
};

}  // namespace veldrune::app
