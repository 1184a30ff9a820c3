// The X11 CLIPBOARD selection as the engine's clipboard.
//
// Writes make this object the selection owner and keep the data; other programs' requests
// are answered from it (TARGETS, TIMESTAMP, UTF8_STRING, STRING, TEXT,
// text/plain;charset=utf-8, text/html, image/png, text/uri-list,
// x-special/gnome-copied-files), large data in INCR steps no bigger than the server takes
// in one request. A file offer is lazy: its two file-list targets are announced, and only a
// program's request for one of them runs the PasteCallback (on a worker thread), after
// which the program gets the list of local paths, or a refusal when the fetch failed.
//
// Reads convert the selection into a property of our own window and give up after a
// short time-out, so a stuck owner never holds the engine. change_count counts XFixes
// selection-owner changes.
//
// Everything X happens on one thread with a connection of its own, opened at the first use.
// While not watched (set_watched(false)) the connection stays only as long as this object
// owns the selection or answers a request, then closes with its thread; reads then answer
// none, while a write opens a connection again. The change count goes on across connections,
// each new one counting as a change. Without a display every read answers none, every write
// false, and change_count none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/platform/platform.hpp"

namespace veldrune {

class LinuxClipboard : public ClipboardAccess {
 public:
  // display: the X display name; empty means $DISPLAY.
  explicit LinuxClipboard(const std::string& display = {});
  ~LinuxClipboard() override;
  LinuxClipboard(const LinuxClipboard&) = delete;
  LinuxClipboard& operator=(const LinuxClipboard&) = delete;

  // Whether the display is reached (while watched, a connection is opened for the answer).
  bool connected();

  std::optional<std::string> get_text() override;
  bool set_text(const std::string& text) override;
  bool set_shared_text(std::shared_ptr<const std::string> text) override;
  // The local paths of the text/uri-list; none while the clipboard holds our own offer.
  std::optional<std::vector<std::string>> get_files() override;
  bool offer_files(const FileOffer& offer, PasteCallback paste) override;
  std::optional<std::string> get_html() override;
  bool set_rich_text(const std::string& text, const std::string& html) override;
  std::optional<std::string> get_image() override;
  bool set_image(const std::string& png) override;
  std::optional<std::int64_t> change_count() override;
  // Opens the connection when watched; when not, lets it close once nothing is owned or
  // served. Answers true unless a connection found no change events on its server.
  bool set_watched(bool watched) override;

  // The longest a read waits for the owner between two steps of its answer, and in all.
  static constexpr std::chrono::milliseconds kReadStepLimit{1500};
  static constexpr std::chrono::milliseconds kReadTotalLimit{4000};

 private:
  class Loop;

  // The loop to use: the open one, else (open) a new one. Under ops_mutex_.
  Loop* loop(bool open);
  std::optional<std::string> read_first(std::initializer_list<int> wanted, int* which = nullptr);
  // Takes the selection with what put makes on a loop, opening one when needed.
  bool own(const std::function<bool(Loop&)>& put);
  bool own_text(std::shared_ptr<const std::string> text, const std::string* html);

  const std::string display_name_;
  std::atomic<std::int64_t> changes_{0};
  std::mutex ops_mutex_;        // serialises the operations
  bool watched_ = true;         // guarded by ops_mutex_
  bool counts_ = true;          // guarded by ops_mutex_
  std::unique_ptr<Loop> loop_;  // guarded by ops_mutex_
};

}  // namespace veldrune
