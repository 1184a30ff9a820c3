// Clipboard sharing on the desktop platform: two engines, each on an X display of its own
// (two private Xvfb servers) and in its own network namespace. What an X program puts on the
// CLIPBOARD of one display can be read by X programs on the other; copied files arrive when a
// program there asks for the file list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/linux/testing/xvfb.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// xclip run on the host's display: it reads from a file, keeps serving the selection in the
// foreground (-quiet) until another program takes it, and is killed at the end of the test.
Child own_clipboard(const RigHost& host, const fs::path& content, const std::string& target) {
  Env env = host.box().env();
  std::vector<std::string> argv = {"xclip", "-selection", "clipboard", "-quiet", "-i"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  argv.push_back(content.string());
  return Child(argv, env, host.box().home() / "xclip.out", host.box().home() / "xclip.err");
}

CommandResult read_clipboard(const RigHost& host, const std::string& target = "") {
  std::vector<std::string> argv = {"xclip", "-selection", "clipboard", "-o"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  return run_command(argv, host.box().env(), 20s);
}

TEST(DesktopClipboardSharing, TextAndFileListsCrossBetweenTwoDisplays) {
  Xvfb display_a, display_b;
  ASSERT_TRUE(display_a.ok() && display_b.ok()) << "Xvfb did not start";
  auto rig = Rig::create(2);
  ASSERT_TRUE(rig) << rig.error();
  RigHost& a = (*rig)->host(0);
  RigHost& b = (*rig)->host(1);
  a.box().set_env("DISPLAY", display_a.display());
  b.box().set_env("DISPLAY", display_b.display());
  for (RigHost* host : {&a, &b}) host->box().unset_env("VELDRUNE_TEST_PLATFORM");

  auto started = start_engines_that_meet(**rig);
  ASSERT_TRUE(started) << started.error();
  std::vector<Child> engines = std::move(*started);
  auto allowed = allow_each_other(a, b, "monitor");
  ASSERT_TRUE(allowed) << allowed.error();
  for (RigHost* host : {&a, &b}) {
    ASSERT_TRUE(host->box().wait_for_log("[ClipboardSync] Peer list updated: 1 peer(s).", 15s))
        << host->box().log_text();
  }

  const fs::path text = a.box().home() / "text.txt";
  std::ofstream(text) << "Grüße from display A";
  Child text_owner = own_clipboard(a, text, "");
  ASSERT_TRUE(eventually([&] { return read_clipboard(b).out == "Grüße from display A"; }, 15s))
      << a.box().log_text() << b.box().log_text();

  const fs::path document = a.box().home() / "report 1.txt";
  std::ofstream(document) << "the report";
  const fs::path uri_list = a.box().home() / "uris.txt";
  std::ofstream(uri_list) << "file://" << (a.box().home() / "report%201.txt").string() << "\r\n";
  Child files_owner = own_clipboard(a, uri_list, "text/uri-list");
  ASSERT_TRUE(b.box().wait_for_log("copied report 1.txt (1 files): ready to paste here.", 15s))
      << a.box().log_text() << b.box().log_text();
  // Nothing is fetched until a program asks for the files.
  EXPECT_EQ(b.box().log_text().find("[Clipboard] Fetched"), std::string::npos);

  CommandResult pasted = read_clipboard(b, "text/uri-list");
  ASSERT_EQ(pasted.status, 0) << pasted.err << b.box().log_text();
  const std::string prefix = "file://" + (b.box().data_dir() / "Pasted").string() + "/";
  ASSERT_TRUE(pasted.out.starts_with(prefix)) << pasted.out;
  ASSERT_TRUE(pasted.out.ends_with("/report%201.txt\r\n")) << pasted.out;
  const std::string offer = pasted.out.substr(prefix.size(), pasted.out.find('/', prefix.size()) -
                                                                  prefix.size());
  EXPECT_EQ(read_text(b.box().data_dir() / "Pasted" / offer / "report 1.txt"), "the report");
  EXPECT_TRUE(b.box().wait_for_log("[Clipboard] Fetched report 1.txt (1 files, 10 bytes)", 5s));

  for (Child* owner : {&text_owner, &files_owner}) owner->signal(SIGTERM);
  for (std::size_t i = 0; i < 2; ++i) {
    (*rig)->host(i).client({"send", "quit"});
    EXPECT_EQ(engines[i].wait_for(10s), 0);
  }
}

}  // namespace
}  // namespace veldrune::testing
