// The desktop behind the model's platform hooks on Linux: Qt dialogs and services, the XDG
// autostart entry for opening at login, x-terminal-emulator for SSH, pkexec for the helper.
#pragma once

#include <filesystem>

#include "app/model/platform_hooks.hpp"

namespace veldrune::app {

class DesktopHooks final : public PlatformHooks {
 public:
  void beep() override;
  bool confirm(const std::string& title, const std::string& text) override;
  std::optional<std::string> choose_folder(const std::string& title) override;
  std::optional<std::string> choose_file_to_open(const std::string& title) override;
  std::optional<std::string> choose_file_to_save(const std::string& title,
                                                 const std::string& suggested_name) override;
  bool open_url(const std::string& url) override;
  void reveal(const std::string& path) override;
  void set_clipboard_text(const std::string& text) override;
  void open_terminal(const std::string& alias) override;
  LoginStatus login_status() override;
  std::expected<void, std::string> set_open_at_login(bool on) override;
  void open_login_items() override;
  bool open_privacy_pane(bool accessibility) override;
  void run_privileged_helper(bool remove, std::function<void(HelperRun)> done) override;
  void quit_application() override;
  bool can_send_sound() override;
  std::string host_name() override;
};

// "$XDG_CONFIG_HOME/autostart/veldrune.desktop" (default ~/.config).
std::filesystem::path autostart_entry_path();

}  // namespace veldrune::app
