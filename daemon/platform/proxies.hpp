// What the sharing services hold instead of the engine's platform objects. Each proxy reads
// the engine's slot on every call, so an object that is absent (or later put in place)
// is handled without the service knowing; when absent, every call answers a fixed default.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "daemon/platform/platform.hpp"

namespace veldrune {

// The engine-side holder of one optional platform object. Readers get their own shared
// reference, so the object stays alive through a call even when the slot is emptied.
template <class T>
class PlatformSlot {
 public:
  PlatformSlot() = default;
  explicit PlatformSlot(std::shared_ptr<T> object) : object_(std::move(object)) {}
  PlatformSlot(const PlatformSlot&) = delete;
  PlatformSlot& operator=(const PlatformSlot&) = delete;

  std::shared_ptr<T> get() const {
    std::lock_guard lock(object_mutex_);
    return object_;
  }
  void set(std::shared_ptr<T> object) {
    std::lock_guard lock(object_mutex_);
    object_ = std::move(object);
  }

 private:
  mutable std::mutex object_mutex_;
  std::shared_ptr<T> object_;
};

template <class T>
using PlatformSlotRef = std::shared_ptr<const PlatformSlot<T>>;

// The process-wide permission to move copied files between computers, set from the
// machine policy. Initially on.
std::atomic<bool>& file_transfer_flag();

// Forwards monitors, get_vcp and set_vcp; without Displays answers an empty list, none and
// false. screens, monitor_inputs and cable_connected keep the interface's own bodies.
class DisplaysProxy final : public Displays {
 public:
  explicit DisplaysProxy(PlatformSlotRef<Displays> slot) : slot_(std::move(slot)) {}

  std::vector<MonitorInfo> monitors() override;
  std::optional<VcpValue> get_vcp(const std::string& monitor, std::uint8_t code) override;
  bool set_vcp(const std::string& monitor, std::uint8_t code, std::uint16_t value) override;

 private:
  std::shared_ptr<Displays> object() const { return slot_ ? slot_->get() : nullptr; }
  PlatformSlotRef<Displays> slot_;
};

// Without an AudioDevice, starting capture fails with "no audio on this computer" and the
// other operations do nothing.
class AudioProxy final : public AudioDevice {
 public:
  explicit AudioProxy(PlatformSlotRef<AudioDevice> slot) : slot_(std::move(slot)) {}

  Result start_sound_capture(SoundCallback callback) override;
  void stop_sound_capture() override;
  void play_pcm(std::uint32_t sample_rate, std::uint16_t channels,
                const std::vector<std::uint8_t>& samples) override;
  void stop_playback() override;

 private:
  std::shared_ptr<AudioDevice> object() const { return slot_ ? slot_->get() : nullptr; }
  PlatformSlotRef<AudioDevice> slot_;
};

// Without ClipboardAccess, reads answer none and writes false. Copied files pass only while
// file_transfer_flag() is on: otherwise get_files answers none and offer_files drops the
// paste callback and answers false, without asking the clipboard.
class ClipboardProxy final : public ClipboardAccess {
 public:
  explicit ClipboardProxy(PlatformSlotRef<ClipboardAccess> slot) : slot_(std::move(slot)) {}

  std::optional<std::string> get_text() override;
  bool set_text(const std::string& text) override;
  bool set_shared_text(std::shared_ptr<const std::string> text) override;
  std::optional<std::vector<std::string>> get_files() override;
  bool offer_files(const FileOffer& offer, PasteCallback paste) override;
  std::optional<std::string> get_html() override;
  bool set_rich_text(const std::string& text, const std::string& html) override;
  std::optional<std::string> get_image() override;
  bool set_image(const std::string& png) override;
  std::optional<std::int64_t> change_count() override;
  bool set_watched(bool watched) override;

 private:
  std::shared_ptr<ClipboardAccess> object() const { return slot_ ? slot_->get() : nullptr; }
  PlatformSlotRef<ClipboardAccess> slot_;
};

}  // namespace veldrune
