#include "daemon/engine/commands.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/engine/engine.hpp"

namespace veldrune {

const std::vector<std::string>& feature_commands() {
  static const std::vector<std::string> words = {
      "sync_share",        "sync_join",          "sync_leave",         "ssh_enable",
      "ssh_disable",       "features_refresh",   "peer_trust",         "peer_forget",
      "peer_check",        "desk_approve",       "desk_decline",       "site_set",
      "site_name",         "site_admit",         "site_remove",        "site_setting",
      "export_settings",   "import_settings",    "set_settings_sync",  "account_signin",
      "account_email_code", "account_email_signin", "account_cancel",  "account_signout",
      "account_delete",    "account_update_emails"};
  return words;
}

const std::vector<std::string>& layout_commands() {
  static const std::vector<std::string> words = {
      "layout_set", "layout_clear", "layout_accept", "layout_decline", "port_empty",
      "port_set",   "screen_set",   "setup_done",    "setup_restart"};
  return words;
}

CommandLine split_command_line(const std::string& line) {
  auto colon = line.find(':');
  if (colon == std::string::npos) return {trim_text(line), std::nullopt};
  return {line.substr(0, colon), line.substr(colon + 1)};
}

void dispatch_command(const std::shared_ptr<Engine>& engine, const std::string& line) {
  auto [word, argument] = split_command_line(line);
  if (word == "quit" && !argument) {
    engine->request_stop(kStopQuit);
  } else if (word == "restart_app") {
    engine->log("[IPC Named Pipe] Received restart_app.");
    engine->request_stop(kStopRestart);
  } else if (word == "close_app") {
    engine->log("[IPC Named Pipe] Received close_app.");
    engine->request_stop(kStopQuit);
  } else {
    engine->log(fmt::format("Unknown command: {}", word));
  }
}

}  // namespace veldrune
