// Watches every keyboard and pointer event of the X display and hands them to the engine:
// input events, edge hits when the pointer pushes against an outer edge of the desktop, and
// global shortcuts. While suppression is on, the keyboards and pointers are grabbed so that
// local input only goes to the engine (for another computer) and the pointer stays put.
//
// Events come from XInput2 raw events, read on a connection of their own because a client
// that holds a grab does not receive its own raw events; grabs, warps and the cursor go
// through a second connection. Both belong to the capture thread. Events that the engine's
// injector posted (the XTEST devices of the core pointer and keyboard) are not reported.
//
// Edge hits: where the server has XFixes 5 and XInput 2.3, the crossing edges the engine gives
// become pointer barriers, and the server's barrier events are the hits (the pointer cannot
// slip past the edge while a crossing is decided, and no position query runs per motion).
// Without them, and for devices that report positions (tablets, which barriers do not stop),
// the pointer's position is read after each motion and checked against the edges.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/platform/pointer_hide.hpp"
#include "daemon/platform/shortcut.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

class LinuxInputCapture : public InputCapture {
 public:
  // display: the X display name; empty means $DISPLAY.
  explicit LinuxInputCapture(std::string display = {});
  ~LinuxInputCapture() override;
  LinuxInputCapture(const LinuxInputCapture&) = delete;
  LinuxInputCapture& operator=(const LinuxInputCapture&) = delete;

  // Fails with a sentence when the display, XInput 2.2 or XTEST is out of reach.
  Result start_capture(CaptureCallback callback) override;
  void stop_capture() override;
  void set_suppress(bool on) override;
  void set_hotkeys(const std::vector<std::string>& shortcuts) override;
  void set_crossing_edges(bool active, const std::vector<CrossingEdge>& edges) override;
  void reset_crossing() override;
  // No problem while capturing; the reason the last start failed; else no verdict.
  CaptureVerdict capture_problem() override;
  void set_hide_pointer(bool on) override;
  void hide_pointer_until_moved(bool on) override;

  // Whether the pointer is hidden right now (for tests and the self-test).
  bool pointer_hidden() const { return hide_count_.load() > 0; }
  // Whether edges are held by pointer barriers on this display (for tests and the self-test).
  bool uses_barriers() const { return barriers_in_use_.load(); }

 private:
  class Worker;

  // Runs fn on the capture thread and waits (bounded) for it; runs nothing when stopped.
  void on_capture_thread(const std::function<void(Worker&)>& fn);
  void apply_hide(PointerHide::Result (PointerHide::*op)(bool), bool value);

  const std::string display_name_;
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<bool> suppress_{false};
  std::atomic<int> hide_count_{0};
  std::atomic<bool> hidden_until_moved_{false};

  std::mutex callback_mutex_;  // guards callback_
  CaptureCallback callback_;

  std::mutex shortcuts_mutex_;  // guards shortcuts_
  std::vector<ParsedShortcut> shortcuts_;

  std::mutex hide_mutex_;  // guards pointer_hide_
  PointerHide pointer_hide_;

  // The crossing edges as last given; none until the engine first says.
  std::mutex edges_mutex_;  // guards edges_
  std::optional<std::pair<bool, std::vector<CrossingEdge>>> edges_;
  std::atomic<bool> rearm_{false};
  std::atomic<bool> barriers_in_use_{false};

  std::mutex verdict_mutex_;  // guards start_error_
  std::optional<std::string> start_error_;

  std::mutex worker_mutex_;  // guards worker_ (start and stop)
  std::shared_ptr<Worker> worker_;
};

}  // namespace veldrune
