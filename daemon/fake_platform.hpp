// The scripted test platform, chosen by the engine start when VELDRUNE_TEST_PLATFORM is
// "fake". It needs no operating-system service: fake screens and one fake DDC/CI monitor,
// input replayed from a script file, an in-memory clipboard, and a "[FakePlatform] ..." log
// line for every platform call. Its sound (daemon/fake_audio) is there only when a test asks.
//
// Environment (read through env_var):
//   at construction  VELDRUNE_TEST_SCREENS, VELDRUNE_TEST_INPUT, VELDRUNE_TEST_MONITOR,
//                    VELDRUNE_TEST_SHARED_MONITORS (a folder: engines whose monitors have
//                    the same identity share its features there, see fake_monitor.hpp),
//                    VELDRUNE_TEST_DDC_WAITS ("real": get_vcp takes 40 ms and set_vcp
//                    50 ms, as a monitor's DDC/CI does)
//   at each call     VELDRUNE_TEST_DDC_READONLY (set_vcp), VELDRUNE_TEST_INPUTS
//                    (monitor_inputs), VELDRUNE_TEST_CAPTURE_FILE (start_capture),
//                    VELDRUNE_TEST_CLIP_FILES (get_files), VELDRUNE_TEST_AUTOPASTE
//                    (offer_files), VELDRUNE_TEST_CLIP_IMAGE (get_image)
//
// The clipboard holds one content at a time, as a real one: what is put on it (text, an
// image, an offer of files) replaces what was copied, and a new copy replaces what was put.
//
// Clipboard driven from outside, for tests with several processes (each read at each call):
//   VELDRUNE_TEST_CLIP_TEXT   a file standing for what the person copies: whenever its bytes
//                             change, they become the clipboard text, with the bytes of the
//                             file VELDRUNE_TEST_CLIP_HTML as its formatting when that exists;
//                             when it is removed, the clipboard holds no text
//   VELDRUNE_TEST_CLIP_FILES_FROM  a file of copied paths, one a line, read when
//                             VELDRUNE_TEST_CLIP_FILES is unset
//   VELDRUNE_TEST_CLIP_OUT    a folder where what is put on the clipboard is written: "text",
//                             "html" (with set_rich_text; removed by set_text), "image.png"
//   VELDRUNE_TEST_AUTOPASTE   a number N: an offer is pasted N times, one after another
//
// Capture script (VELDRUNE_TEST_CAPTURE_FILE): every 100 ms while capturing, lines past
// those already handled are run in order, so a script may be fed by appending lines. One
// action a line: "key VK", "keydown VK", "keyup VK", "move DX DY", "button down N",
// "button up N", "hotkey N", "pointer X Y", "edge SIDE [X Y]". A missing or malformed number
// is 0; a line that arrives while no callback is stored is skipped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "daemon/fake_monitor.hpp"
#include "daemon/platform/platform.hpp"
#include "daemon/platform/pointer_hide.hpp"

namespace veldrune {

struct FakeScreen {
  std::string name;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t width_mm = 0, height_mm = 0;
  std::uint32_t scale_percent = 100;

  bool contains(std::int64_t px, std::int64_t py) const;
  friend bool operator==(const FakeScreen&, const FakeScreen&) = default;
};

// "NAME:x,y,width,height[,width_mm,height_mm[,scale_percent]]" entries separated by ";".
// Entries without ":" or with fewer than four numbers are skipped, as are items that are not
// 32-bit decimal integers. With nothing left (or no text) the one screen
// "FAKE1:0,0,1920,1080,527,296,100".
std::vector<FakeScreen> parse_fake_screens(std::optional<std::string_view> text);

class FakePlatform final : public Displays,
                           public InputCapture,
                           public InputInjection,
                           public ClipboardAccess,
                           public StartAtLogin {
 public:
  FakePlatform();
  ~FakePlatform() override;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Displays: the fake screens; the first is the DDC/CI monitor "FAKE1" (also reached by
  // the empty id) with input source 0x60 and brightness 0x10.
  std::vector<MonitorInfo> monitors() override;
  std::optional<VcpValue> get_vcp(const std::string& monitor, std::uint8_t code) override;
  bool set_vcp(const std::string& monitor, std::uint8_t code, std::uint16_t value) override;
  std::vector<std::uint8_t> monitor_inputs(const std::string& monitor) override;

  // InputCapture. A second start while running only replaces the callback. After a stop,
  // no line of the script reaches any callback; a new start replays the script from its
  // first line.
  Result start_capture(CaptureCallback callback) override;
  void stop_capture() override;
  void set_suppress(bool on) override;
  void set_hotkeys(const std::vector<std::string>& shortcuts) override;
  // Logged only: scripted edge hits are reported wherever the script puts them.
  void set_crossing_edges(bool active, const std::vector<CrossingEdge>& edges) override;
  void set_hide_pointer(bool on) override;
  void hide_pointer_until_moved(bool on) override;

  // InputInjection: relative moves walk the fake pointer, which stays on the fake screens.
  void inject(const InputEvent& event) override;
  void release_all() override;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_position() override;
  bool place_pointer(std::int32_t x, std::int32_t y) override;

  // ClipboardAccess: text kept in memory; files and image come from the environment. The
  // formatting of text put on the clipboard is not kept (get_html answers only a copy's).
  std::optional<std::string> get_text() override;
  bool set_text(const std::string& text) override;
  std::optional<std::string> get_html() override;
  bool set_rich_text(const std::string& text, const std::string& html) override;
  std::optional<std::vector<std::string>> get_files() override;
  bool offer_files(const FileOffer& offer, PasteCallback paste) override;
  std::optional<std::string> get_image() override;
  bool set_image(const std::string& png) override;
  // One more whenever what the clipboard holds changed: each time something is put on it,
  // and each time a look (this one included) finds a new copy or a changed image from the
  // environment. A clipboard that counts is not looked at while no one would be sent to.
  std::optional<std::int64_t> change_count() override;

  // StartAtLogin: one flag, initially off.
  bool is_enabled() override;
  Result set_enabled(bool on) override;

 private:
  struct PasteRun {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  CaptureCallback current_callback();
  void apply_hide(PointerHide::Result (PointerHide::*operation)(bool), bool on);
  void apply_hide(PointerHide::Result (PointerHide::*operation)());
  void log_hide(PointerHide::Result result);
  void move_pointer(std::int32_t dx, std::int32_t dy);
  std::pair<std::int32_t, std::int32_t> pointer();
  void set_pointer(std::int32_t x, std::int32_t y);

  void replay(std::uint64_t generation, std::filesystem::path path);
  void handle_line(std::string_view line);
  void emit_input(const CaptureCallback& callback, InputEvent event);
  bool capture_current(std::uint64_t generation) const;

  const std::vector<FakeScreen> screens_;
  const std::string monitor_identity_;

  FakeVcpTable vcp_;
  bool real_ddc_waits_ = false;

  std::mutex pointer_mutex_;
  std::int32_t pointer_x_ = 0, pointer_y_ = 0;  // guarded by pointer_mutex_

  std::mutex hide_mutex_;
  PointerHide hide_;  // guarded by hide_mutex_

  std::mutex callback_mutex_;
  CaptureCallback callback_;  // guarded by callback_mutex_

  std::atomic<bool> running_{false};
  std::atomic<bool> suppressed_{false};
  std::atomic<std::uint32_t> seq_{0};

  // Each capture start gets a new generation; a replay thread ends as soon as its own is
  // over, so a stop followed at once by a start never leaves two threads replaying.
  std::mutex capture_mutex_;
  std::condition_variable capture_changed_;
  std::atomic<std::uint64_t> generation_{0};  // changed under capture_mutex_
  std::thread replay_thread_;                 // guarded by capture_mutex_
  std::vector<std::thread> retired_threads_;  // guarded by capture_mutex_

  // Takes what the person copied (the text file or the list of copied paths) when it
  // changed. Under clipboard_mutex_.
  void pick_up_copy();
  // What arrives takes the place of what was copied, as on a real clipboard: the text (or
  // none), no formatting, and the copied files are hidden until a new list is copied. Under
  // clipboard_mutex_.
  void replace_content(std::optional<std::string> text);

  std::mutex clipboard_mutex_;
  std::optional<std::string> clipboard_text_;    // guarded by clipboard_mutex_
  std::optional<std::string> clipboard_html_;    // guarded by clipboard_mutex_
  bool copied_seen_ = false;                     // guarded by clipboard_mutex_
  std::optional<std::string> last_copied_;       // guarded by clipboard_mutex_
  bool files_seen_ = false;                      // guarded by clipboard_mutex_
  std::optional<std::string> last_file_list_;    // guarded by clipboard_mutex_
  std::optional<std::string> files_hidden_for_;  // guarded by clipboard_mutex_
  std::int64_t changes_ = 0;                     // guarded by clipboard_mutex_
  // The image file's bytes at the last count, as a digest; guarded by clipboard_mutex_.
  std::optional<Sha256Digest> image_counted_;

  std::mutex paste_mutex_;
  std::vector<PasteRun> paste_runs_;  // guarded by paste_mutex_

  std::atomic<bool> start_at_login_{false};
};

// The platform set the engine uses in test mode: one FakePlatform behind every interface
// but AudioDevice, which is the scripted FakeAudio when VELDRUNE_TEST_SOUND_DIR is set and
// absent otherwise.
Platform make_fake_platform();

}  // namespace veldrune
