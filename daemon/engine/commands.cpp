#include "daemon/engine/commands.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "daemon/command_args.hpp"
#include "daemon/engine/core_services.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/features.hpp"
#include "daemon/engine/input/signin.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/offices/policy.hpp"
#include "daemon/engine/offices/settings_sync.hpp"
#include "daemon/engine/offices/updates.hpp"
#include "daemon/task_threads.hpp"

namespace veldrune {

CommandLine split_command_line(const std::string& line) {
  auto colon = line.find(':');
  if (colon == std::string::npos) return {trim_text(line), std::nullopt};
  return {line.substr(0, colon), line.substr(colon + 1)};
}

// Changes the configuration under the machine policy: the policy is computed before the lock
// (computing it takes other locks), the field set and the policy applied under the write lock,
// and the file written before the lock is released. Follow-ups run after. The state document
// shows most settings, and nothing else may rewrite it for minutes: every change asks for a
// write (one write 200 ms after the last of a burst, so follow-ups that ask again cost none).
void apply_setting(Engine& engine, const std::function<void(Config&)>& change) {
  EffectivePolicy policy = effective_policy(engine);
  {
    std::unique_lock lock(engine.config->lock);
    change(engine.config->value);
    apply_policy_to_config(engine, engine.config->value, policy);
    save_config(engine.config->value, engine.config->path);
  }
  schedule_state_write(engine);
}

namespace {

std::string true_false(bool value) { return value ? "True" : "False"; }

bool contains(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}


// A bool setting of one config field followed by its follow-ups.
struct FlagSetting {
  const char* word;
  bool Config::*field;
  enum Log { kReceived, kInstallPage, kSharedAudio, kNone } log;
  enum FollowUp { kReload, kInstall, kSound, kNoFollowUp, kClipboard } follow_up;
};

constexpr FlagSetting kFlagSettings[] = {
    {"set_rollout", &Config::ShareInstallers, FlagSetting::kInstallPage, FlagSetting::kInstall},
    {"set_play_shared_audio", &Config::PlaySharedAudioHere, FlagSetting::kSharedAudio,
     FlagSetting::kSound},
    {"set_multi_paired_keyboard", &Config::MultiPairedKeyboard, FlagSetting::kNone,
     FlagSetting::kNoFollowUp},
    {"set_clipboard_sync", &Config::EnableSmartClipboard, FlagSetting::kReceived,
     FlagSetting::kClipboard},
    {"set_share_input", &Config::ShareLocalInput, FlagSetting::kReceived, FlagSetting::kReload},
    {"set_accept_mouse", &Config::AllowRemoteMouseControl, FlagSetting::kReceived,
     FlagSetting::kReload},
    {"set_accept_keyboard", &Config::AllowRemoteKeyboardControl, FlagSetting::kReceived,
     FlagSetting::kReload},
    {"set_hide_pointer", &Config::HideInactivePointer, FlagSetting::kReceived,
     FlagSetting::kReload},
};

void run_flag_setting(Engine& engine, const FlagSetting& setting, bool value) {
  switch (setting.log) {
    case FlagSetting::kReceived:
      engine.log(fmt::format("[IPC Named Pipe] Received {}:{}", setting.word, true_false(value)));
      break;
    case FlagSetting::kInstallPage:
      engine.log(fmt::format("[IPC Named Pipe] Install page: {}", true_false(value)));
      break;
    case FlagSetting::kSharedAudio:
      engine.log(fmt::format("[IPC Named Pipe] Play shared sound here: {}", value ? "true" : "false"));
      break;
    case FlagSetting::kNone:
      break;
  }
  apply_setting(engine, [&](Config& c) { c.*setting.field = value; });
  switch (setting.follow_up) {
    case FlagSetting::kReload:
      reload_and_apply_config(engine);
      break;
    case FlagSetting::kInstall:
      apply_install_page(engine);
      break;
    case FlagSetting::kSound:
      refresh_sound_routing(engine);
      announce_now(engine);
      schedule_state_write(engine);
      break;
    case FlagSetting::kNoFollowUp:
      break;
    case FlagSetting::kClipboard:
      apply_clipboard_sync(engine);
      break;
  }
}

// Trimmed and cut to its first 64 characters.
std::string shortcut_text(const nlohmann::json& value) {
  std::string trimmed = trim_text(value.get<std::string>());
  std::size_t pos = 0;
  for (int n = 0; n < 64 && pos < trimmed.size(); ++n) next_utf8(trimmed, pos);
  return trimmed.substr(0, pos);
}

void set_shortcuts(Engine& engine, const std::optional<std::string>& argument) {
  auto parsed = parse_json(argument.value_or(""));
  if (!parsed) return;
  const nlohmann::json& doc = *parsed;
  auto string_member = [&](const char* key) -> const nlohmann::json* {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? &*it : nullptr;
  };
  apply_setting(engine, [&](Config& c) {
    if (doc.is_object()) {
      if (auto it = doc.find("enabled"); it != doc.end()) {
        if (it->is_boolean()) c.EnableGlobalHotkeys = it->get<bool>();
        if (it->is_string()) c.EnableGlobalHotkeys = it->get<std::string>() == "true";
      }
    }
    if (auto quick = string_member("quick")) {
      std::string text = shortcut_text(*quick);
      if (!text.empty()) c.QuickSwitchHotkey = text;
    }
    auto node = string_member("node");
    auto hotkey = string_member("hotkey");
    if (node && hotkey) {
      std::string node_id = shortcut_text(*node);
      std::string keys = shortcut_text(*hotkey);
      if (!node_id.empty()) {
        if (!keys.empty()) {
          set_text_pair(c.NodeHotkeys, node_id, keys);
        } else {
          auto it = std::find_if(c.NodeHotkeys.begin(), c.NodeHotkeys.end(),
                                 [&](const auto& p) { return eq_ignore_case(p.first, node_id); });
          if (it != c.NodeHotkeys.end()) c.NodeHotkeys.erase(it);
        }
      }
    }
  });
  apply_shortcuts(engine);
  schedule_state_write(engine);
}

void set_start_with_windows(Engine& engine, bool wanted) {
  engine.log(fmt::format("[IPC Named Pipe] Start with Windows: {}", true_false(wanted)));
  bool value = false;
  if (auto login = engine.platform.start_at_login) {
    if (auto done = login->set_enabled(wanted); !done) engine.log("[Startup] " + done.error());
    value = login->is_enabled();
  }
  apply_setting(engine, [&](Config& c) { c.StartWithWindows = value; });
}

// Runs `work` on a one-shot thread holding the engine.
void on_thread(const std::shared_ptr<Engine>& engine, std::function<void(Engine&)> work) {
  spawn_one_shot(engine, std::move(work));
}

// Setting commands all change the one configuration: they are applied one at a time and in
// the order they came, so "on" and then "off" sent quickly ends "off". They run on a task
// thread, never on the pipe's, and the queue is drained by one thread at a time.
class SettingQueue {
 public:
  void push(std::shared_ptr<Engine> engine, std::function<void(Engine&)> work) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({std::move(engine), std::move(work)});
      if (draining_) return;
      draining_ = true;
    }
    if (!run_on_task_thread([this] { drain(); })) drain();
  }

 private:
  struct Job {
    std::shared_ptr<Engine> engine;
    std::function<void(Engine&)> work;
  };

  void drain() {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) {
          draining_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.work(*job.engine);
    }
  }

  std::mutex mutex_;  // guards the two below
  std::deque<Job> jobs_;
  bool draining_ = false;
};

void in_order(const std::shared_ptr<Engine>& engine, std::function<void(Engine&)> work) {
  static auto* queue = new SettingQueue;  // never destroyed: a drain may outlast the statics
  queue->push(engine, std::move(work));
}

}  // namespace

void apply_clipboard_sync(Engine& engine) {
  bool on;
  std::int32_t port;
  {
    std::shared_lock lock(engine.config->lock);
    on = engine.config->value.EnableSmartClipboard;
    port = engine.config->value.ClipboardPort;
  }
  if (on) {
    engine.core_services()->start_clipboard_sync(
        port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : 54323);
    refresh_clipboard_peers(engine);
  } else {
    engine.core_services()->stop_clipboard_sync();
  }
}

void reload_and_apply_config(Engine& engine) {
  load_machine_policy(engine);
  EffectivePolicy policy = effective_policy(engine);  // takes other locks: before ours
  {
    // The file is read and replaced under the write lock, so a setting command that runs
    // meanwhile is not lost between our read and our replace.
    std::unique_lock lock(engine.config->lock);
    Config& running = engine.config->value;
    Config loaded = load_config(engine.config->path);
    if (apply_policy_to_config(engine, loaded, policy)) save_config(loaded, engine.config->path);
    loaded.NodeId = running.NodeId;
    loaded.MachineName = running.MachineName;
    loaded.detected_monitor_keys = running.detected_monitor_keys;
    if (loaded.MonitorInputCode != running.MonitorInputCode) {
      loaded.MonitorInputConfirmed = true;
      if (loaded.IsMonitorInputMappingVerified &&
          loaded.ObservedMonitorInputCode != loaded.MonitorInputCode) {
        loaded.IsMonitorInputMappingVerified = false;
        engine.log(fmt::format(
            "[Monitor Port] Input {} chosen in settings; the earlier observation no longer applies.",
            loaded.MonitorInputCode));
        save_config(loaded, engine.config->path);
      }
    }
    if (loaded.DiscoveryPort != running.DiscoveryPort) {
      engine.log("[Config] DiscoveryPort changes after a restart.");
    }
    running = std::move(loaded);
  }
  apply_shortcuts(engine);
  apply_hide_pointer(engine);
  refresh_input_stream(engine);
  apply_clipboard_sync(engine);
  refresh_sound_routing(engine);
  announce_now(engine);
  apply_install_page(engine);
  settings_changed(engine, false);
  schedule_state_write(engine);
}

void dispatch_command(const std::shared_ptr<Engine>& engine, const std::string& line) {
  auto [word, argument] = split_command_line(line);
  if (contains(feature_commands(), word)) {
    engine->log(fmt::format("[IPC Named Pipe] Peer feature command: {}", word));
    CommandArgs args = parse_command_args(argument);
    on_thread(engine, [word, args](Engine& e) { run_feature_command(e, word, args); });
    return;
  }
  if (contains(layout_commands(), word)) {
    engine->log(fmt::format("[IPC Named Pipe] Screen layout command: {}", word));
    on_thread(engine, [word, text = argument.value_or("")](Engine& e) {
      handle_screen_command(e, word, text);
    });
    return;
  }
  bool flag = is_true(argument.value_or(""));
  for (const auto& setting : kFlagSettings) {
    if (word == setting.word) {
      in_order(engine, [&setting, flag](Engine& e) { run_flag_setting(e, setting, flag); });
      return;
    }
  }
  std::string text = argument.value_or("");
  if (word == "quit") {
    if (argument) {
      engine->log(fmt::format("Unknown command: {}", word));
    } else {
      engine->request_stop(kStopQuit);
    }
  } else if (word == "reload_config") {
    engine->log("[IPC Named Pipe] Reloading configuration from disk.");
    in_order(engine, [](Engine& e) { reload_and_apply_config(e); });
  } else if (word == "switch_to") {
    engine->log(fmt::format("[IPC Named Pipe] Received switch_to: {}", text));
    on_thread(engine, [text](Engine& e) { switch_to_peer(e, text); });
  } else if (word == "claim_focus") {
    engine->log("[IPC Named Pipe] Received claim_focus.");
    on_thread(engine, [](Engine& e) { switch_to_peer(e, own_node_id(*e.config)); });
  } else if (word == "set_sound_speakers") {
    std::string speakers = trim_text(text);
    engine->log(fmt::format("[IPC Named Pipe] Sound plays on: {}",
                            speakers.empty() ? "automatic" : speakers));
    in_order(engine, [speakers](Engine& e) {
      apply_setting(e, [&](Config& c) { c.SoundSpeakers = speakers; });
      refresh_sound_routing(e);
      announce_now(e);
      schedule_state_write(e);
    });
  } else if (word == "set_sign_in_screen") {
    engine->log(fmt::format("[Sign-in] Sign-in screen: {}", flag ? "on" : "off"));
    apply_setting(*engine, [&](Config& c) { c.SignInScreen = flag; });
    write_signin_heartbeat(*engine);
    announce_now(*engine);
    schedule_state_write(*engine);
  } else if (word == "set_shortcuts") {
    set_shortcuts(*engine, argument);
  } else if (word == "monitor_group_clear") {
    engine->log(
        "[Monitor] The monitor group set by hand is cleared; working it out from the monitor "
        "again.");
    apply_setting(*engine, [](Config& c) { c.MonitorGroupOverride.clear(); });
    announce_now(*engine);
    schedule_state_write(*engine);
  } else if (word == "set_start_with_windows") {
    in_order(engine, [flag](Engine& e) { set_start_with_windows(e, flag); });
  } else if (word == "clipboard_changed" || word == "clip_paste") {
    // Only an engine with a clipboard bridge to the settings application takes these.
  } else if (word == "request_permissions") {
    schedule_state_write(*engine);
  } else if (word == "open_settings") {
    engine->log("[IPC Named Pipe] Received open_settings signal.");
  } else if (word == "close_settings") {
    engine->log("[IPC Named Pipe] Received close_settings signal.");
  } else if (word == "switch_tab") {
    engine->log(fmt::format("[IPC Named Pipe] Received switch_tab: {}", text));
  } else if (word == "toggle_flyout" || word == "show_flyout" || word == "hide_flyout") {
    engine->log(fmt::format("[IPC Named Pipe] Received {}.", word));
  } else if (word == "native_hidden") {
  } else if (word == "set_updates") {
    std::string mode = trim_text(text);
    if (mode != "auto" && mode != "off") mode = "tell";
    engine->log(fmt::format("[IPC Named Pipe] Received set_updates:{}", mode));
    in_order(engine, [mode](Engine& e) {
      apply_setting(e, [&](Config& c) { c.Updates = mode; });
    });
  } else if (word == "update_now") {
    on_thread(engine, [](Engine& e) { notify_user(e, update_now_text(e)); });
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
