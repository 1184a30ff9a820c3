// The clipboard checks of the self-test: plain text, formatted text and an image, and a lazy
// file offer read by another program (xclip).
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "daemon/linux/child_process.hpp"
#include "daemon/linux/clipboard.hpp"
#include "daemon/linux/selftest.hpp"
#include "daemon/linux/selftest_parts.hpp"
#include "daemon/linux/uri_list.hpp"

namespace veldrune::selftest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_utf8(text, pos);
  return count;
}

// Polls a clipboard read until it holds (another program takes the clipboard a moment after
// it was started).
template <class Read, class Holds>
auto read_until(Read read, Holds holds) {
  auto value = read();
  for (int i = 0; i < 20 && !holds(value); ++i) {
    pause_for(100ms);
    value = read();
  }
  return value;
}

// Puts the previous text back. An X selection lives only as long as its owner, and this
// program ends in a moment, so the text is handed to xclip, which keeps serving it; only when
// xclip cannot run does this program own it (until it exits). With no previous text the
// clipboard is left without an owner: taken by us and released when our connection closes.
// `clipboard` is gone afterwards in that case.
bool restore_clipboard(std::unique_ptr<LinuxClipboard>& clipboard,
                       const std::optional<std::string>& previous) {
  if (!previous) {
    bool taken = clipboard->set_text("");
    clipboard.reset();
    return taken;
  }
  ChildRun run;
  run.input = *previous;
  run.keep_output = false;  // xclip stays behind as the owner: nothing may wait for its output
  run.time_limit = 5s;
  auto handed = run_child({"xclip", "-selection", "clipboard", "-i"}, run);
  if (!handed || handed->exit_code != 0) return clipboard->set_text(*previous);
  auto now = read_until([&] { return clipboard->get_text(); },
                        [&](const std::optional<std::string>& t) { return t == previous; });
  return now == previous;
}

bool write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  return !file.fail();
}

// The folder of the file check, made afresh; the error text when it cannot be made.
std::string make_test_files(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!fs::create_directories(folder / "Photos", ec)) {
    return ec ? ec.message() : "the folder could not be made";
  }
  if (!write_text_file(folder / "note é.txt", "hello")) return "the file could not be written";
  return {};
}

struct OtherRead {
  std::vector<std::string> paths;
  std::string output, error_output;
};

// What another X program gets when it pastes the file list.
OtherRead paste_in_other_program() {
  OtherRead read;
  ChildRun run;
  run.time_limit = 10s;
  auto done = run_child({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}, run);
  if (!done) {
    read.error_output = "could not start xclip: " + done.error();
    return read;
  }
  read.paths = paths_of_uri_list(done->output);
  read.output = trim_text(done->output);
  read.error_output = trim_text(done->error_output);
  return read;
}

// A file manager's copy of one file, made by another program.
std::optional<std::vector<std::string>> copy_in_other_program(LinuxClipboard& clipboard,
                                                              const std::string& path) {
  ChildRun run;
  run.input = uri_list_of_paths({path});
  run.keep_output = false;  // xclip stays behind as the owner
  run.time_limit = 5s;
  auto done = run_child({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-i"}, run);
  if (!done || done->exit_code != 0) return std::nullopt;
  return read_until(
      [&] { return clipboard.get_files(); },
      [](const std::optional<std::vector<std::string>>& f) { return f && !f->empty(); });
}

}  // namespace

int run_clipboard(Io io) {
  auto clipboard = std::make_unique<LinuxClipboard>();
  std::optional<std::string> previous = clipboard->get_text();
  io.out << "current text: "
         << (previous ? fmt::format("{} chars", char_count(*previous)) : std::string("none"))
         << "\n";
  std::string text = fmt::format("Veldrune clipboard check {} ✓ ünïcödé", ::getpid());
  bool set = clipboard->set_text(text);
  bool equal = set && clipboard->get_text() == text;
  bool restored = restore_clipboard(clipboard, previous);
  io.out << fmt::format("set: {}, read back equal: {}, restored: {}\n", set, equal, restored);
  return set && equal ? 0 : 1;
}

int run_clipboard_rich(Io io) {
  auto clipboard = std::make_unique<LinuxClipboard>();
  std::optional<std::string> previous = clipboard->get_text();
  std::optional<std::int64_t> count_before = clipboard->change_count();

  bool rich_set = clipboard->set_rich_text("Bold and plain", "<b>Bold</b> and <i>plain</i> é");
  std::optional<std::string> html = clipboard->get_html();
  std::optional<std::string> text = clipboard->get_text();
  std::optional<std::int64_t> count_after = clipboard->change_count();
  bool counted = count_before.has_value() != count_after.has_value() ||
                 (count_before && count_after && *count_before != *count_after);
  io.out << fmt::format("formatted: set {}, text {}, html {}, change counted {}\n", rich_set,
                        debug_optional(text), debug_optional(html), counted);
  bool formatted_ok = rich_set && text == "Bold and plain" && html &&
                      html->find("<b>Bold</b>") != std::string::npos;

  bool image_set = clipboard->set_image(std::string(selftest_png()));
  std::optional<std::string> image = clipboard->get_image();
  bool same = image && is_selftest_png(*image);
  io.out << fmt::format("image: set {}, read back {} bytes, same {}\n", image_set,
                        image ? image->size() : 0, same);
  bool image_ok = image_set && same && !clipboard->get_text().has_value();

  bool restored = restore_clipboard(clipboard, previous);
  io.out << fmt::format("restored: {}\n", restored);
  return formatted_ok && image_ok ? 0 : 1;
}

int run_clipboard_files(Io io) {
  auto clipboard = std::make_unique<LinuxClipboard>();
  std::optional<std::string> previous = clipboard->get_text();
  const fs::path folder =
      fs::temp_directory_path() / fmt::format("veldrune-clipfiles-{}", ::getpid());
  std::error_code ec;
  if (std::string problem = make_test_files(folder); !problem.empty()) {
    io.out << fmt::format("could not make the test files in {}: {}\n", folder.string(), problem);
    fs::remove_all(folder, ec);
    return 1;
  }

  const std::vector<std::string> paths = {(folder / "Photos").string(),
                                          (folder / "note é.txt").string()};
  auto fetches = std::make_shared<std::atomic<int>>(0);
  FileOffer offer;
  offer.items = {{"Photos", true}, {"note é.txt", false}};
  offer.file_count = 1;
  offer.total_bytes = 5;
  bool offered = clipboard->offer_files(
      offer, [fetches, paths]() -> std::expected<std::vector<std::string>, std::string> {
        fetches->fetch_add(1);
        return paths;
      });
  int fetched_before = fetches->load();
  std::optional<std::vector<std::string>> own = clipboard->get_files();
  bool own_hidden = !own || own->empty();

  OtherRead other = paste_in_other_program();
  io.out << fmt::format("set {}, fetched before paste {}, own items hidden {}, fetches {}\n",
                        offered, fetched_before, own_hidden, fetches->load())
         << fmt::format("another program read: {} {}\n", debug_list(other.paths),
                        other.error_output);
  bool lazy_ok = fetches->load() >= 1 && other.paths.size() == 2 &&
                 fs::exists(other.paths[0], ec) && fs::exists(other.paths[1], ec) &&
                 other.paths[0].ends_with("Photos");

  const fs::path copied = folder / "from-finder.txt";
  std::optional<std::vector<std::string>> files;
  if (write_text_file(copied, "x")) files = copy_in_other_program(*clipboard, copied.string());
  io.out << fmt::format("file-manager-style copy read: {}\n", debug_optional(files));
  bool copy_ok = files && files->size() == 1 && (*files)[0] == copied.string();

  bool restored = restore_clipboard(clipboard, previous);
  io.out << fmt::format("restored: {}\n", restored);
  fs::remove_all(folder, ec);
  return offered && fetched_before == 0 && own_hidden && lazy_ok && copy_ok ? 0 : 1;
}

}  // namespace veldrune::selftest
