#include "daemon/command_words.hpp"

namespace veldrune {

const std::vector<std::string>& app_commands() {
  static const std::vector<std::string> words = {
      "port_set",          "set_play_shared_audio", "set_sound_speakers", "set_multi_paired_keyboard",
      "screen_set",        "port_empty",            "setup_done",         "setup_restart",
      "layout_set",        "layout_clear",          "layout_accept",      "layout_decline",
      "reload_config",     "open_settings",         "close_settings",     "switch_tab",
      "switch_to",         "claim_focus",           "toggle_flyout",      "show_flyout",
      "native_hidden",     "hide_flyout",           "restart_app",        "close_app",
      "set_rollout",       "set_start_with_windows", "set_clipboard_sync", "set_share_input",
      "set_accept_mouse",  "set_accept_keyboard",   "set_hide_pointer",   "set_sign_in_screen",
      "set_shortcuts",     "monitor_group_clear",   "update_now",         "set_updates",
      "quit",              "request_permissions",   "clipboard_changed",  "clip_paste"};
  return words;
}

const std::vector<std::string>& feature_commands() {
  static const std::vector<std::string> words = {
      "sync_share",        "sync_join",          "sync_leave",         "ssh_enable",
      "ssh_disable",       "features_refresh",   "peer_trust",         "peer_forget",
      "peer_check",        "desk_approve",       "desk_decline",       "site_set",
      "site_name",         "site_admit",         "site_remove",        "site_setting",
      "export_settings",   "import_settings",    "set_settings_sync",  "account_signin",
      "account_email_code", "account_email_signin", "account_cancel",  "account_signout",
      "account_delete",    "account_update_emails", "desk_admin_approve"};
  return words;
}

const std::vector<std::string>& layout_commands() {
  static const std::vector<std::string> words = {
      "layout_set", "layout_clear", "layout_accept", "layout_decline", "port_empty",
      "port_set",   "screen_set",   "setup_done",    "setup_restart"};
  return words;
}

}  // namespace veldrune
