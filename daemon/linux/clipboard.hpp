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
// Everything X happens on one thread with a connection of its own. Without a display every
// read answers none, every write false, and change_count none.
#pragma once

#include <chrono>
#include <cstdint>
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

  // Whether the display was reached.
  bool connected() const { return loop_ != nullptr; }

  std::optional<std::string> get_text() override;
  bool set_text(const std::string& text) override;
  // The local paths of the text/uri-list; none while the clipboard holds our own offer.
  std::optional<std::vector<std::string>> get_files() override;
  bool offer_files(const FileOffer& offer, PasteCallback paste) override;
  std::optional<std::string> get_html() override;
  bool set_rich_text(const std::string& text, const std::string& html) override;
  std::optional<std::string> get_image() override;
  bool set_image(const std::string& png) override;
  std::optional<std::int64_t> change_count() override;

  // The longest a read waits for the owner between two steps of its answer, and in all.
  static constexpr std::chrono::milliseconds kReadStepLimit{1500};
  static constexpr std::chrono::milliseconds kReadTotalLimit{4000};

 private:
  class Loop;

  std::optional<std::string> read_first(std::initializer_list<int> wanted, int* which = nullptr);
  bool own_text(const std::string& text, const std::string* html);

  std::mutex ops_mutex_;  // serialises the operations
  std::unique_ptr<Loop> loop_;
};

}  // namespace veldrune
