// Stand-ins for the model's seams: a clock moved by hand, a recorder of command lines and a
// recorder of desktop requests.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/model/clock.hpp"
#include "app/model/command_sink.hpp"
#include "app/model/platform_hooks.hpp"

namespace veldrune::app::testing {

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  void after(Duration delay, QObject* guard, std::function<void()> work) override;

  // Moves time forward, running what falls due in the order it falls due (work scheduled
  // meanwhile runs too when it falls due within the step).
  void advance(Duration step);
  // Work still scheduled.
  std::size_t scheduled() const { return tasks_.size(); }

 private:
  struct Task {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
    QPointer<QObject> guard;
    std::function<void()> work;
  };
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::uint64_t next_order_ = 0;
  std::vector<Task> tasks_;
};

class RecordedCommands final : public CommandSink {
 public:
  void send(const std::string& line) override { lines.push_back(line); }
  // A line reaches the engine at once, or with `hand_over_later` when `hand_over` says so.
  void send_then(const std::string& line, std::function<void()> ended) override {
    send(line);
    if (hand_over_later) {
      on_the_way.push_back(std::move(ended));
    } else if (ended) {
      ended();
    }
  }
  // The oldest line on its way reaches the engine; nothing happens when none is on its way.
  void hand_over() {
    if (on_the_way.empty()) return;
    std::function<void()> ended = std::move(on_the_way.front());
    on_the_way.pop_front();
    if (ended) ended();
  }

  std::vector<std::string> lines;
  bool hand_over_later = false;
  std::deque<std::function<void()>> on_the_way;
};

class RecordingHooks final : public PlatformHooks {
 public:
  void beep() override { calls.push_back("beep"); }
  bool confirm(const std::string& title, const std::string&) override {
    calls.push_back("confirm " + title);
    return confirm_answer;
  }
  std::optional<std::string> choose_folder(const std::string&) override { return chosen_path; }
  std::optional<std::string> choose_file_to_open(const std::string&) override {
    return chosen_path;
  }
  std::optional<std::string> choose_file_to_save(const std::string&, const std::string&) override {
    return chosen_path;
  }
  bool open_url(const std::string& url) override {
    calls.push_back("open " + url);
    return true;
  }
  void reveal(const std::string& path) override { calls.push_back("reveal " + path); }
  void set_clipboard_text(const std::string& text) override { clipboard = text; }
  void open_terminal(const std::string& alias) override { calls.push_back("terminal " + alias); }
  LoginStatus login_status() override { return login; }
  std::expected<void, std::string> set_open_at_login(bool on) override {
    calls.push_back(on ? "login on" : "login off");
    if (!login_error.empty()) return std::unexpected(login_error);
    login = on ? LoginStatus::enabled : LoginStatus::notRegistered;
    return {};
  }
  void open_login_items() override { calls.push_back("login items"); }
  bool open_privacy_pane(bool accessibility) override {
    calls.push_back(accessibility ? "privacy accessibility" : "privacy input monitoring");
    return true;
  }
  // Runs are held until finish_helper, as the real script runs in the background.
  void run_privileged_helper(bool remove, std::function<void(HelperRun)> done) override {
    calls.push_back(remove ? "helper remove" : "helper install");
    helper_done = std::move(done);
  }
  void finish_helper(HelperRun how) {
    auto done = std::move(helper_done);
    helper_done = nullptr;
    if (done) done(how);
  }
  void quit_application() override { calls.push_back("quit"); }
  bool can_send_sound() override { return sound; }
  std::string host_name() override { return host; }

  std::vector<std::string> calls;
  std::string clipboard;
  bool confirm_answer = true;
  std::optional<std::string> chosen_path;
  LoginStatus login = LoginStatus::notRegistered;
  std::string login_error;  // set_open_at_login fails with it when not empty
  std::function<void(HelperRun)> helper_done;
  bool sound = true;
  std::string host = "test-host";
};

// Runs the Qt event loop until `condition` holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The text of a fixture file in app/testing/fixtures.
std::string fixture(const std::string& name);

}  // namespace veldrune::app::testing
