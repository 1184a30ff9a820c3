// The operations the engine needs of the operating system, as six interfaces. The engine
// builds one set (the desktop platform or the scripted test platform) and holds each object
// through a shared pointer; an absent AudioDevice is allowed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clip/file_offer.hpp"
#include "core/input/capture_edge.hpp"
#include "core/input/input_event.hpp"

namespace veldrune {

struct CaptureEvent {
  enum Kind : std::uint8_t { kInput = 0, kEdgeHit = 1, kShortcut = 2 };
  enum Side : std::uint8_t { kLeft = 0, kTop = 1, kRight = 2, kBottom = 3 };

  Kind kind = kInput;
  InputEvent input;        // kind 0
  std::uint8_t side = 0;   // kind 1
  std::int32_t x = 0, y = 0;
  std::string screen;      // kind 1; empty when unknown
  std::uint64_t index = 0; // kind 2: position in the list last given to set_hotkeys
};

// Called on the capture's own thread; must not block for long.
using CaptureCallback = std::shared_ptr<std::function<void(const CaptureEvent&)>>;

struct MonitorInfo {
  std::string id;        // the platform's display identifier (decimal text)
  std::string name;
  std::string identity;  // from the EDID, empty when unknown
  std::string model_key; // "model:" + upper-case letters and digits of name, or empty
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t width_mm = 0, height_mm = 0;
  std::uint32_t scale_percent = 100;
  bool ddc = false;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// "model:" followed by the ASCII letters (upper-cased) and digits of the name; empty when
// nothing is left.
std::string model_key_of(const std::string& name);

struct VcpValue {
  std::uint16_t current = 0;
  std::uint16_t maximum = 0;
  friend bool operator==(const VcpValue&, const VcpValue&) = default;
};

// Fetches offered files; answers local paths in item order or an error text. Safe to call
// from any thread and more than once.
using PasteCallback = std::function<std::expected<std::vector<std::string>, std::string>()>;

// (sample rate, channels, interleaved signed 16-bit little-endian PCM), on the audio thread.
using SoundCallback =
    std::shared_ptr<std::function<void(std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>&)>>;

// Where the local pointer may leave the screens for another computer (the screen layout's
// capture edges).
using CrossingEdge = CaptureEdge;

// The capture's own word on whether this desktop lets it work.
struct CaptureVerdict {
  enum Kind : std::uint8_t { kNoVerdict, kNoProblem, kProblem };
  Kind kind = kNoVerdict;
  std::string problem;  // kProblem: the sentence
};

using Result = std::expected<void, std::string>;

class Displays {
 public:
  virtual ~Displays() = default;
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual std::optional<VcpValue> get_vcp(const std::string& monitor, std::uint8_t code) = 0;
  virtual bool set_vcp(const std::string& monitor, std::uint8_t code, std::uint16_t value) = 0;
  // Monitors with a width and height above 0, in order.
  virtual std::vector<MonitorInfo> screens();
  virtual std::vector<std::uint8_t> monitor_inputs(const std::string& monitor);
  virtual std::uint8_t cable_connected(const std::string& monitor);
};

class InputCapture {
 public:
  virtual ~InputCapture() = default;
  virtual Result start_capture(CaptureCallback callback) = 0;
  virtual void stop_capture() = 0;
  // While on, local input is delivered to the callback and kept from this computer.
  virtual void set_suppress(bool on) = 0;
  virtual void set_hotkeys(const std::vector<std::string>& shortcuts) = 0;
  // active false: no edge hits at all; edges: where hits are reported (a capture that cannot
  // tell edges apart, or that was never told, reports every outer edge).
  virtual void set_crossing_edges(bool active, const std::vector<CrossingEdge>& edges);
  // Re-arms edge-hit reporting after a hit that did not lead to a crossing.
  virtual void reset_crossing();
  virtual CaptureVerdict capture_problem();
  virtual void set_hide_pointer(bool on) = 0;
  virtual void hide_pointer_until_moved(bool on) = 0;
};

class InputInjection {
 public:
  virtual ~InputInjection() = default;
  virtual void inject(const InputEvent& event) = 0;
  virtual void release_all() = 0;
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> pointer_position() = 0;
  virtual bool place_pointer(std::int32_t x, std::int32_t y) = 0;
};

class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  virtual std::optional<std::string> get_text() = 0;
  virtual bool set_text(const std::string& text) = 0;
  // As set_text, for a text the caller hands over to be shared: a clipboard that keeps what it
  // serves may keep this very buffer (megabytes need no copy). By default, set_text.
  virtual bool set_shared_text(std::shared_ptr<const std::string> text);
  virtual std::optional<std::vector<std::string>> get_files() = 0;
  virtual bool offer_files(const FileOffer& offer, PasteCallback paste) = 0;
  virtual std::optional<std::string> get_html();
  virtual bool set_rich_text(const std::string& text, const std::string& html);
  virtual std::optional<std::string> get_image() = 0;  // PNG bytes
  virtual bool set_image(const std::string& png) = 0;
  virtual std::optional<std::int64_t> change_count();
  // Whether someone looks at the clipboard. A clipboard that counts its changes may let go of
  // what it holds open while nobody does (reads then answer none), keeping what it put on the
  // clipboard served, and opens again, perhaps slowly, when watched. Answers whether it is
  // such a clipboard; the default holds nothing open and answers false.
  virtual bool set_watched(bool watched);
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual Result start_sound_capture(SoundCallback callback) = 0;
  virtual void stop_sound_capture() = 0;
  virtual void play_pcm(std::uint32_t sample_rate, std::uint16_t channels,
                        const std::vector<std::uint8_t>& samples) = 0;
  virtual void stop_playback() = 0;
};

class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  virtual bool is_enabled() = 0;
  virtual Result set_enabled(bool on) = 0;
};

// A running file-system event stream; dropping it ends the stream, and its callback is not
// called after that.
class FolderEventStream {
 public:
  virtual ~FolderEventStream() = default;
};

// Called on the stream's own thread with the path of one change, or with an empty text when
// the whole folder has to be scanned again (events were lost, or the folder itself went).
using FolderEventCallback = std::function<void(const std::string&)>;

class FolderEvents {
 public:
  virtual ~FolderEvents() = default;
  virtual std::expected<std::unique_ptr<FolderEventStream>, std::string> watch(
      const std::string& folder, FolderEventCallback callback) = 0;
};

// One set of platform objects, as the engine start builds it.
struct Platform {
  std::shared_ptr<Displays> displays;
  std::shared_ptr<InputCapture> capture;
  std::shared_ptr<InputInjection> injection;
  std::shared_ptr<ClipboardAccess> clipboard;
  std::shared_ptr<AudioDevice> audio;  // may be absent
  std::shared_ptr<StartAtLogin> start_at_login;
  std::shared_ptr<FolderEvents> folder_events;  // may be absent: folders are then only rescanned
};

}  // namespace veldrune

namespace veldrune {
// The desktop platform of this system (X11 on Linux). Objects that cannot work here (no
// display, no sound server) are still made and answer with plain failures.
Platform make_desktop_platform();
}  // namespace veldrune
