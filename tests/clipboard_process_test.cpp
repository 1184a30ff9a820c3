// Clipboard sharing between two computers on one LAN, each engine on the test platform in its
// own network namespace: what is copied on one arrives on the other and does not come back;
// copied files are offered, fetched on paste and pasted again without traffic.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "core/files.hpp"
#include "core/testing/file_tree.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

void write_bytes(const fs::path& path, const std::string& bytes) {
  ASSERT_TRUE(write_file_atomic(path, bytes)) << path;
}

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

std::string png_of_size(std::size_t size, unsigned seed) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + random_text(size - 8, seed);
}

std::size_t log_count(const RigHost& host, const std::string& part) {
  return host.box().log_count(part);
}

TEST(ClipboardSharing, CopiesTravelBetweenTwoTrustedComputersAndFilesArriveOnPaste) {
  auto rig = Rig::create(2);
  ASSERT_TRUE(rig) << rig.error();
  RigHost& a = (*rig)->host(0);
  RigHost& b = (*rig)->host(1);
  const fs::path a_dir = a.box().home() / "clip";
  const fs::path b_dir = b.box().home() / "clip";
  for (RigHost* host : {&a, &b}) {
    const fs::path dir = host->box().home() / "clip";
    host->box().set_env("VELDRUNE_TEST_CLIP_TEXT", (dir / "copy.txt").string());
    host->box().set_env("VELDRUNE_TEST_CLIP_HTML", (dir / "copy.html").string());
    host->box().set_env("VELDRUNE_TEST_CLIP_IMAGE", (dir / "copy.png").string());
    host->box().set_env("VELDRUNE_TEST_CLIP_FILES_FROM", (dir / "files.txt").string());
    host->box().set_env("VELDRUNE_TEST_CLIP_OUT", (dir / "out").string());
    host->box().set_env("VELDRUNE_TEST_AUTOPASTE", "2");
  }
  auto started = start_engines_that_meet(**rig);
  ASSERT_TRUE(started) << started.error();
  std::vector<Child> engines = std::move(*started);
  // Until the computers trust each other, neither is a clipboard peer of the other.
  EXPECT_EQ(log_count(a, "[ClipboardSync] Peer list updated: 1 peer(s)."), 0u);
  // Clipboard peers are the computers at this monitor (or in its screen layout) that the user
  // trusted: each accepts the other as sharing its monitor.
  auto allowed = allow_each_other(a, b, "monitor");
  ASSERT_TRUE(allowed) << allowed.error();
  for (RigHost* host : {&a, &b}) {
    ASSERT_TRUE(host->box().wait_for_log("[ClipboardSync] Peer list updated: 1 peer(s).", 15s))
        << host->box().log_text();
  }

  // Text with its formatting.
  write_bytes(a_dir / "copy.html", "<p>Hello <b>B</b></p>");
  write_bytes(a_dir / "copy.txt", "Hello B");
  ASSERT_TRUE(eventually([&] { return read_text(b_dir / "out" / "text") == "Hello B"; }, 10s))
      << a.box().log_text();
  EXPECT_EQ(read_text(b_dir / "out" / "html"), "<p>Hello <b>B</b></p>");
  EXPECT_TRUE(b.box().wait_for_log(
      "[ClipboardSync] Applied text to clipboard (7 chars with formatting).", 5s));
  // B's own next copy reaches A as the only thing A ever received: "Hello B" never came back.
  write_bytes(b_dir / "copy.txt", "Reply from B");
  ASSERT_TRUE(eventually([&] { return read_text(a_dir / "out" / "text") == "Reply from B"; }, 10s));
  EXPECT_EQ(log_count(a, "[ClipboardSync] Received ("), 1u) << a.box().log_text();

  // An image: a 1 MiB one arrives whole, a 40 MiB one is never sent and said once.
  fs::remove(a_dir / "copy.txt");
  const std::string small = png_of_size(1 << 20, 1);
  write_bytes(a_dir / "copy.png", small);
  ASSERT_TRUE(eventually([&] { return read_text(b_dir / "out" / "image.png") == small; }, 10s));
  write_bytes(a_dir / "copy.png", png_of_size(40 << 20, 2));
  ASSERT_TRUE(
      a.box().wait_for_log("[ClipboardSync] The copied image is too large to share (40 MB).", 10s))
      << a.box().log_text() << read_text(a.box().engine_err());
  write_bytes(a_dir / "copy.txt", "after the large image");
  ASSERT_TRUE(eventually(
      [&] { return read_text(b_dir / "out" / "text") == "after the large image"; }, 10s));
  EXPECT_EQ(log_count(a, "too large to share"), 1u);
  EXPECT_EQ(log_count(b, "[ClipboardSync] Received (fmt=2"), 1u);

  // A folder tree and a file: offered on B, pasted there twice, fetched once.
  const fs::path tree_root = a.box().home() / "Tree";
  write_bytes(tree_root / "a" / "b" / "data.bin", random_text(300 << 10, 3));
  write_bytes(tree_root / "a" / "note.txt", "note");
  write_bytes(tree_root / "bad:name.txt", "not portable");
  fs::create_directories(tree_root / "empty");
  fs::create_symlink(tree_root / "a", tree_root / "link");
  const fs::path top = a.box().home() / "top.txt";
  write_bytes(top, "top");
  EXPECT_TRUE(set_mtime(tree_root / "a" / "b" / "data.bin", 1600000000));
  EXPECT_TRUE(set_mtime(top, 1500000000));
  write_bytes(a_dir / "files.txt", tree_root.string() + "\n" + top.string() + "\n");

  ASSERT_TRUE(
      b.box().wait_for_log("[FakePlatform] clipboard files offered: 2 items (3 files, ", 10s))
      << a.box().log_text();
  const std::string pasted_line = "[FakePlatform] pasted: ";
  ASSERT_TRUE(eventually([&] { return log_count(b, pasted_line) == 2; }, 20s))
      << b.box().log_text();
  const std::string log = b.box().log_text();
  auto paths_of = [&](std::size_t from) {
    std::size_t start = log.find(pasted_line, from) + pasted_line.size();
    return log.substr(start, log.find('\n', start) - start);
  };
  const std::string first = paths_of(0);
  EXPECT_EQ(paths_of(log.find(pasted_line) + 1), first);
  const fs::path into = fs::path(first.substr(0, first.find(" | "))).parent_path();
  EXPECT_EQ(first, (into / "Tree").string() + " | " + (into / "top.txt").string());
  EXPECT_EQ(into.parent_path(), b.box().data_dir() / "Pasted");
  EXPECT_EQ(file_tree(into),
            (std::vector<std::string>{"Tree/", "Tree/a/", "Tree/a/b/", "Tree/a/b/data.bin",
                                      "Tree/a/note.txt", "Tree/empty/", "top.txt"}));
  EXPECT_EQ(read_text(into / "Tree" / "a" / "b" / "data.bin"),
            read_text(tree_root / "a" / "b" / "data.bin"));
  EXPECT_EQ(mtime_of(into / "Tree" / "a" / "b" / "data.bin"), 1600000000);
  EXPECT_EQ(read_text(into / "top.txt"), "top");
  EXPECT_EQ(mtime_of(into / "top.txt"), 1500000000);
  EXPECT_EQ(log_count(b, "[Clipboard] Fetched 2 items (3 files, "), 1u);

  json transfers;
  ASSERT_TRUE(eventually(
      [&] {
        json doc = json::parse(read_text(b.box().state_path()), nullptr, false);
        if (!doc.is_object() || !doc.contains("transfers")) return false;
        transfers = doc["transfers"];
        return transfers.size() == 1 && transfers[0]["state"] == "done";
      },
      5s));
  EXPECT_EQ(transfers[0]["from"], "computer-1");
  EXPECT_EQ(transfers[0]["title"], "2 items");
  EXPECT_EQ(transfers[0]["files_total"], 3);
  EXPECT_EQ(transfers[0]["files_done"], 3);
  EXPECT_EQ(transfers[0]["bytes_done"], transfers[0]["bytes_total"]);
  EXPECT_EQ(transfers[0]["error"], "");

  // Nothing went back and forth meanwhile: B's next copy reaches A behind a single offer.
  write_bytes(b_dir / "copy.txt", "the end");
  ASSERT_TRUE(eventually([&] { return read_text(a_dir / "out" / "text") == "the end"; }, 10s));
  EXPECT_EQ(log_count(a, "[ClipboardSync] Files copied ("), 1u) << a.box().log_text();
  EXPECT_EQ(log_count(b, "[ClipboardSync] Received (fmt=3"), 1u);

  for (std::size_t i = 0; i < 2; ++i) {
    (*rig)->host(i).client({"send", "quit"});
    EXPECT_EQ(engines[i].wait_for(10s), 0);
  }
}

}  // namespace
}  // namespace veldrune::testing
