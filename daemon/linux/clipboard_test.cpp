#include "daemon/linux/clipboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/linux/testing/x_test_client.hpp"  // Xlib, after gtest (its None macro)
#include "daemon/linux/testing/xvfb.hpp"
#include "daemon/linux/uri_list.hpp"
#include "daemon/linux/x_connection.hpp"

extern char** environ;

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Ran {
  int status = -1;  // -1 when killed at its time limit
  std::string out;
};

// A program run with its standard input from a file and its output kept in one.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv, const std::string& input = {}) {
    write_file_atomic(dir_ / "in", input, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (dir_ / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() { finish(0ms); }

  Ran finish(std::chrono::milliseconds limit = 10s) {
    Ran ran;
    if (pid_ <= 0) return ran;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return ran;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = read_file(dir_ / "out").value_or("");
    return ran;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start"; }

  // xclip on the test display's CLIPBOARD; target empty means its default (UTF8_STRING).
  std::vector<std::string> xclip(const char* direction, const std::string& target = {}) {
    std::vector<std::string> argv{"xclip",         direction,    "-display",
                                  xvfb_.display(), "-selection", "clipboard"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    return argv;
  }
  Ran xclip_out(const std::string& target = {}) { return Program(xclip("-o", target)).finish(); }

  // Puts data on the clipboard with xclip (which stays behind as its owner) and waits until
  // the clipboard has changed.
  void xclip_in(const std::string& data, const std::string& target = {}) {
    auto before = clipboard_->change_count();
    ASSERT_EQ(Program(xclip("-i", target), data).finish().status, 0);
    ASSERT_TRUE(eventually([&] { return clipboard_->change_count() != before; }));
  }

  static bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  testing::Xvfb xvfb_;
  std::unique_ptr<LinuxClipboard> clipboard_ = std::make_unique<LinuxClipboard>(xvfb_.display());
};

std::string random_bytes_of(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// PNG-shaped binary data: the signature, then bytes of every value including NUL.
std::string png_bytes(std::size_t size) { return "\x89PNG\r\n\x1a\n" + random_bytes_of(size, 7); }

std::string big_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + " ö\n";
  return text;
}

TEST(LinuxClipboardNoDisplay, ReadsNothingAndWritesNothing) {
  for (const char* name : {"", ":97"}) {
    testing::ScopedEnv no_display("DISPLAY", nullptr);
    LinuxClipboard clipboard(name);
    EXPECT_FALSE(clipboard.connected()) << name;
    EXPECT_EQ(clipboard.get_text(), std::nullopt);
    EXPECT_EQ(clipboard.get_html(), std::nullopt);
    EXPECT_EQ(clipboard.get_image(), std::nullopt);
    EXPECT_EQ(clipboard.get_files(), std::nullopt);
    EXPECT_EQ(clipboard.change_count(), std::nullopt);
    EXPECT_FALSE(clipboard.set_text("x"));
    EXPECT_FALSE(clipboard.set_rich_text("x", "<b>x</b>"));
    EXPECT_FALSE(clipboard.set_image(png_bytes(10)));
    bool called = false;
    EXPECT_FALSE(clipboard.offer_files({{{"a.txt", false}}, 1, 1}, [&] {
      called = true;
      return std::expected<std::vector<std::string>, std::string>{};
    }));
    EXPECT_FALSE(called);
  }
}

TEST_F(ClipboardTest, OurTextIsWhatOtherProgramsPaste) {
  ASSERT_TRUE(clipboard_->connected());
  struct Case {
    const char* what;
    std::string text;
    std::string latin1;
    bool shared;  // handed over with set_shared_text
  };
  const Case cases[] = {
      {"beyond ASCII", "Grüße, café \xE2\x9C\x93", "Gr\xFC\xDF\x65, caf\xE9 ?", false},
      {"ASCII, handed over", "plain words\n", "plain words\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = clipboard_->change_count();
    ASSERT_TRUE(c.shared ? clipboard_->set_shared_text(std::make_shared<const std::string>(c.text))
                         : clipboard_->set_text(c.text));
    EXPECT_NE(clipboard_->change_count(), before);

    EXPECT_EQ(xclip_out().out, c.text);
    EXPECT_EQ(xclip_out("UTF8_STRING").out, c.text);
    EXPECT_EQ(xclip_out("TEXT").out, c.text);
    EXPECT_EQ(xclip_out("text/plain;charset=utf-8").out, c.text);
    EXPECT_EQ(xclip_out("STRING").out, c.latin1);
    Ran targets = xclip_out("TARGETS");
    EXPECT_NE(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;
    EXPECT_EQ(targets.out.find("text/html"), std::string::npos) << targets.out;
    EXPECT_NE(xclip_out("image/png").status, 0);  // not offered: refused

    // Our own clipboard reads back without a trip through another program.
    EXPECT_EQ(clipboard_->get_text(), c.text);
    EXPECT_EQ(clipboard_->get_image(), std::nullopt);
  }
}

TEST_F(ClipboardTest, TextCopiedElsewhereIsReadAndCounted) {
  std::string text = "from xclip\nsecond line";
  xclip_in(text);
  EXPECT_EQ(clipboard_->get_text(), text);
  EXPECT_EQ(clipboard_->get_html(), std::nullopt);
  EXPECT_EQ(clipboard_->get_files(), std::nullopt);

  // Latin-1 text from an owner that offers only STRING.
  xclip_in("caf\xE9", "STRING");
  EXPECT_EQ(clipboard_->get_text(), "caf\xC3\xA9");
}

TEST_F(ClipboardTest, RichTextRoundTrips) {
  ASSERT_TRUE(clipboard_->set_rich_text("bold", "<b>bold</b>"));
  EXPECT_EQ(xclip_out("text/html").out, "<b>bold</b>");
  EXPECT_EQ(xclip_out().out, "bold");
  EXPECT_EQ(clipboard_->get_html(), "<b>bold</b>");

  xclip_in("<i>from elsewhere</i>", "text/html");
  EXPECT_EQ(clipboard_->get_html(), "<i>from elsewhere</i>");
  EXPECT_EQ(clipboard_->get_text(), std::nullopt);  // that owner offers HTML only

  // UTF-16 with a byte-order mark, as some browsers write it.
  xclip_in(std::string("\xFF\xFE<\0p\0>\0\xE9\0", 10), "text/html");
  EXPECT_EQ(clipboard_->get_html(), "<p>\xC3\xA9");

  xclip_in(" \n\t ", "text/html");
  EXPECT_EQ(clipboard_->get_html(), std::nullopt);
}

TEST_F(ClipboardTest, ImageRoundTrips) {
  std::string png = png_bytes(300'000);
  ASSERT_TRUE(clipboard_->set_image(png));
  EXPECT_EQ(xclip_out("image/png").out, png);
  EXPECT_EQ(xclip_out().status == 0 ? "offered" : "refused", std::string("refused"));

  std::string other = png_bytes(5'000) + std::string(3, '\0');
  xclip_in(other, "image/png");
  EXPECT_EQ(clipboard_->get_image(), other);
  EXPECT_EQ(clipboard_->get_text(), std::nullopt);
}

TEST_F(ClipboardTest, FilesAreReadFromTheUriList) {
  xclip_in("# copied\r\nfile:///tmp/a%20b.txt\r\nhttp://example.com/x\r\nfile://localhost/c\r\n",
           "text/uri-list");
  EXPECT_EQ(clipboard_->get_files(), (std::vector<std::string>{"/tmp/a b.txt", "/c"}));

  xclip_in("http://example.com/only-remote\r\n", "text/uri-list");
  EXPECT_EQ(clipboard_->get_files(), std::nullopt);
}

// A paste callback that writes the offered files when it is let go.
struct FakeFetch {
  FakeFetch(std::filesystem::path folder, std::vector<std::string> names)
      : folder(std::move(folder)), names(std::move(names)) {}

  std::filesystem::path folder;
  std::vector<std::string> names;
  bool fail = false;
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool let_go = true;  // guarded by mutex

  PasteCallback callback() {
    return [this]() -> std::expected<std::vector<std::string>, std::string> {
      ++calls;
      {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return let_go; });
      }
      if (fail) return std::unexpected("The other computer went away.");
      std::vector<std::string> paths;
      for (const std::string& name : names) {
        auto path = folder / name;
        std::ofstream(path) << "contents of " << name;
        paths.push_back(path.string());
      }
      return paths;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  }
};

TEST_F(ClipboardTest, FileOfferIsFetchedOnlyWhenPasted) {
  TempDir dir;
  FakeFetch fetch{dir.path(), {"report 1.txt", "b.txt"}};
  fetch.let_go = false;
  FileOffer offer{{{"report 1.txt", false}, {"b.txt", false}}, 2, 40};
  ASSERT_TRUE(clipboard_->offer_files(offer, fetch.callback()));

  Ran targets = xclip_out("TARGETS");
  EXPECT_NE(targets.out.find("text/uri-list"), std::string::npos) << targets.out;
  EXPECT_NE(targets.out.find("x-special/gnome-copied-files"), std::string::npos);
  EXPECT_EQ(clipboard_->get_files(), std::nullopt);  // our own offer is not read back
  EXPECT_EQ(clipboard_->get_text(), std::nullopt);
  EXPECT_EQ(fetch.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "b.txt"));

  // While the fetch runs, other requests are still answered.
  Program paste(xclip("-o", "text/uri-list"));
  ASSERT_TRUE(eventually([&] { return fetch.calls == 1; }));
  EXPECT_EQ(xclip_out("TARGETS").status, 0);
  fetch.release();
  Ran pasted = paste.finish();
  EXPECT_EQ(pasted.status, 0);
  std::vector<std::string> paths{(dir / "report 1.txt").string(), (dir / "b.txt").string()};
  EXPECT_EQ(pasted.out, uri_list_of_paths(paths));
  EXPECT_EQ(read_file(dir / "b.txt").value_or(""), "contents of b.txt");

  // The files are in place now: the other list comes without a second fetch.
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files").out, gnome_copied_files_of_paths(paths));
  EXPECT_EQ(fetch.calls, 1);

  // Files copied elsewhere replace the offer.
  xclip_in(file_uri_of_path("/srv/x y") + "\r\n", "text/uri-list");
  EXPECT_EQ(clipboard_->get_files(), (std::vector<std::string>{"/srv/x y"}));
}

TEST_F(ClipboardTest, FailedFetchIsARefusal) {
  TempDir dir;
  FakeFetch fetch{dir.path(), {"a.txt"}};
  fetch.fail = true;
  ASSERT_TRUE(clipboard_->offer_files({{{"a.txt", false}}, 1, 10}, fetch.callback()));
  for (const char* target : {"text/uri-list", "x-special/gnome-copied-files"}) {
    Ran pasted = xclip_out(target);
    EXPECT_NE(pasted.status, 0) << target;
    EXPECT_EQ(pasted.out, "") << target;
  }
  EXPECT_EQ(fetch.calls, 2);  // a failure is not kept: each paste tries again
  EXPECT_FALSE(clipboard_->offer_files({{}, 0, 0}, fetch.callback()));  // nothing offered
}

TEST_F(ClipboardTest, TenMegabytesGoInSteps) {
  std::string text = big_text(10 << 20);
  ASSERT_TRUE(clipboard_->set_text(text));
  Ran pasted = xclip_out();
  EXPECT_EQ(pasted.out.size(), text.size());
  EXPECT_TRUE(pasted.out == text);
  EXPECT_TRUE(clipboard_->get_text() == text);  // what it serves, read back by itself

  LinuxClipboard other(xvfb_.display());
  EXPECT_TRUE(other.get_text() == text);

  std::string copied = big_text((10 << 20) + 3).substr(3);
  xclip_in(copied);
  auto got = clipboard_->get_text();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), copied.size());
  EXPECT_TRUE(*got == copied);
}

// Asks for our text and goes away without waiting for the answer.
void request_and_vanish(const std::string& display, bool wait_for_incr) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom prop = XInternAtom(d, "GRAB", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                    prop, w, CurrentTime);
  if (wait_for_incr) {
    bool answered = false;
    testing::pump_until(
        d, [&](XEvent& e) { answered |= e.type == SelectionNotify; }, [&] { return answered; });
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

TEST_F(ClipboardTest, VanishedRequestorsAndStuckOwnersWedgeNothing) {
  std::string text = big_text(3 << 20);
  ASSERT_TRUE(clipboard_->set_text(text));
  request_and_vanish(xvfb_.display(), true);   // in the middle of an INCR answer
  request_and_vanish(xvfb_.display(), false);  // before any answer
  EXPECT_TRUE(xclip_out().out == text);

  // An owner that never answers: the read gives up, later reads work.
  Display* d = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);
  EXPECT_EQ(clipboard_->get_text(), std::nullopt);
  XCloseDisplay(d);
  // Closing the stuck owner's display also changes the owner, so xclip's own change may come
  // later than the change xclip_in waits for.
  xclip_in("after");
  EXPECT_TRUE(eventually([&] { return clipboard_->get_text() == "after"; }));
}

TEST(UriList, PathsAndUris) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/a%20b/%C3%A9.txt", "/home/a b/\xC3\xA9.txt"},
      {"file://localhost/x", "/x"},
      {"FILE:/y", "/y"},
      {"file://other-host/x", std::nullopt},
      {"https://example.com/x", std::nullopt},
      {"file:///bad%2", std::nullopt},
      {"file:///bad%zz", std::nullopt},
      {"file:///nul%00byte", std::nullopt},
      {"file://relative", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(path_of_file_uri(c.uri), c.path) << c.uri;

  std::string odd = "/tmp/100% #1?/\xC3\xA9 x\n";
  EXPECT_EQ(file_uri_of_path(odd), "file:///tmp/100%25%20%231%3F/%C3%A9%20x%0A");
  EXPECT_EQ(path_of_file_uri(file_uri_of_path(odd)), odd);
  EXPECT_EQ(paths_of_uri_list(uri_list_of_paths({"/a", odd})),
            (std::vector<std::string>{"/a", odd}));
  EXPECT_EQ(gnome_copied_files_of_paths({"/a", "/b c"}), "copy\nfile:///a\nfile:///b%20c");
}

// Not watched, the clipboard keeps its connection only while it owns the selection; the count
// goes on across connections, so a look after a new one never takes old content for new.
TEST_F(ClipboardTest, LetGoItKeepsAConnectionOnlyWhileItOwnsTheSelection) {
  auto observer = open_x_display(xvfb_.display());
  ASSERT_TRUE(observer.has_value());
  auto windows = [&] { return testing::clipboard_windows(observer->get()); };
  xclip_in("from xclip");
  const auto counted = clipboard_->change_count();
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(windows(), 1);

  // Owning nothing, it lets go at once; reads do not open it again.
  EXPECT_TRUE(clipboard_->set_watched(false));
  ASSERT_TRUE(eventually([&] { return windows() == 0; }));
  EXPECT_EQ(clipboard_->get_text(), std::nullopt);
  EXPECT_EQ(clipboard_->change_count(), std::nullopt);
  EXPECT_EQ(windows(), 0);

  // A write opens a connection, which serves the text while it is ours, and closes once
  // another program takes the clipboard.
  ASSERT_TRUE(clipboard_->set_text("ours"));
  EXPECT_EQ(windows(), 1);
  EXPECT_EQ(xclip_out().out, "ours");
  EXPECT_EQ(windows(), 1);
  Program taker(xclip("-i"), "taken");
  ASSERT_EQ(taker.finish().status, 0);
  ASSERT_TRUE(eventually([&] { return windows() == 0; }));

  // Watched again: open at once, reading the new owner, counted past every count before.
  EXPECT_TRUE(clipboard_->set_watched(true));
  EXPECT_EQ(windows(), 1);
  EXPECT_EQ(clipboard_->get_text(), "taken");
  auto now = clipboard_->change_count();
  ASSERT_TRUE(now.has_value());
  EXPECT_GT(*now, *counted + 1);
}

}  // namespace
}  // namespace veldrune
