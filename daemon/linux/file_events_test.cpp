#include "daemon/linux/file_events.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {
namespace {

using testing::TempDir;

std::string encode(int wd, std::uint32_t mask, const std::string& name, std::size_t padded) {
  inotify_event header{};
  header.wd = wd;
  header.mask = mask;
  header.len = static_cast<std::uint32_t>(padded);
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  std::string field = name;
  field.resize(padded, '\0');
  return out + field;
}

TEST(InotifyDecoding, RecordsNamesAndTruncation) {
  std::string bytes = encode(3, IN_CREATE, "a.txt", 16) + encode(-1, IN_Q_OVERFLOW, "", 0) +
                      encode(4, IN_DELETE | IN_ISDIR, "sub", 4);
  auto records = decode_inotify_events(bytes);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].wd, 3);
  EXPECT_EQ(records[0].name, "a.txt");
  EXPECT_EQ(records[1].mask, IN_Q_OVERFLOW);
  EXPECT_EQ(records[1].name, "");
  EXPECT_EQ(records[2].name, "sub");

  // A record whose name runs past the end, and a torn header, are dropped.
  std::string torn = encode(5, IN_MODIFY, "x", 16);
  EXPECT_EQ(decode_inotify_events(bytes + torn.substr(0, torn.size() - 1)).size(), 3u);
  EXPECT_EQ(decode_inotify_events(bytes + torn.substr(0, 5)).size(), 3u);
  EXPECT_TRUE(decode_inotify_events("").empty());
}

TEST(PendingChanges, OncePerPathInOrderAndCollapsingPastTheLimit) {
  PendingChanges changes(3);
  EXPECT_TRUE(changes.empty());
  for (const char* path : {"/a", "/b", "/a", "/c\xff"}) changes.add(path);
  EXPECT_EQ(changes.take(), (std::vector<std::string>{"/a", "/b", "/c\xEF\xBF\xBD"}));
  EXPECT_TRUE(changes.empty());
  for (const char* path : {"/1", "/2", "/3", "/4"}) changes.add(path);
  EXPECT_EQ(changes.take(), std::vector<std::string>{""});
  changes.add("/x");
  changes.rescan();
  changes.add("/y");
  EXPECT_EQ(changes.take(), std::vector<std::string>{""});
}

TEST(WatchTree, OverflowAndRootLossAskForARescan) {
  TempDir dir;
  fs::create_directories(dir / "root" / "sub");
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(fd);
  WatchTree tree(fd.get(), (dir / "root").string() + "/");
  ASSERT_TRUE(tree.start());
  EXPECT_EQ(tree.watch_count(), 2u);

  PendingChanges changes;
  tree.handle({-1, IN_Q_OVERFLOW, 0, ""}, changes);
  EXPECT_EQ(changes.take(), std::vector<std::string>{""});
  tree.handle({12345, IN_CREATE, 0, "unknown"}, changes);
  EXPECT_TRUE(changes.empty());

  fs::remove_all(dir / "root");
  alignas(inotify_event) char buffer[8192];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  for (const auto& record : decode_inotify_events({buffer, static_cast<std::size_t>(n)})) {
    tree.handle(record, changes);
  }
  EXPECT_TRUE(tree.root_gone());
  EXPECT_EQ(tree.watch_count(), 0u);
  EXPECT_EQ(changes.take(), std::vector<std::string>{""});
}

TEST(WatchFolder, OnlyExistingFolders) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "file", "x"));
  for (auto path : {dir / "file", dir / "missing"}) {
    auto watch = watch_folder(path.string(), [](const std::string&) {});
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(), "the folder does not exist");
  }
}

// Collects the callback's texts and waits for expected ones.
class Seen {
 public:
  FolderCallback callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
      changed_.notify_all();
    };
  }
  bool wait_for(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
    });
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

TEST(WatchFolder, ReportsChangesThroughoutTheTree) {
  TempDir dir;
  std::string root = (dir / "root").string();
  fs::create_directories(dir / "root" / "old");
  ASSERT_TRUE(write_file_atomic(dir / "root" / "old" / "kept.txt", "1"));
  Seen seen;
  auto watch = watch_folder(root, seen.callback());
  ASSERT_TRUE(watch) << watch.error();

  ASSERT_TRUE(write_file_atomic(dir / "root" / "a.txt", "hello"));
  EXPECT_TRUE(seen.wait_for(root + "/a.txt"));
  // The writer's temporary file beside it ("a.txt.{random}.tmp") was seen first.
  const auto texts = seen.texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
    return text.starts_with(root + "/a.txt.") && text.ends_with(".tmp");
  }));

  ASSERT_TRUE(write_file_atomic(dir / "root" / "old" / "deep.txt", "x"));
  EXPECT_TRUE(seen.wait_for(root + "/old/deep.txt"));

  fs::rename(dir / "root" / "a.txt", dir / "root" / "b.txt");
  EXPECT_TRUE(seen.wait_for(root + "/b.txt"));
  fs::remove(dir / "root" / "b.txt");
  seen.clear();
  fs::remove(dir / "root" / "old" / "deep.txt");
  EXPECT_TRUE(seen.wait_for(root + "/old/deep.txt"));

  // A new folder is watched as it appears, and a folder renamed inside the tree is watched
  // under its new name only.
  fs::create_directories(dir / "root" / "new" / "inner");
  ASSERT_TRUE(seen.wait_for(root + "/new"));
  ASSERT_TRUE(write_file_atomic(dir / "root" / "new" / "inner" / "f", "x"));
  EXPECT_TRUE(seen.wait_for(root + "/new/inner/f"));
  seen.clear();
  fs::rename(dir / "root" / "old", dir / "root" / "renamed");
  ASSERT_TRUE(seen.wait_for(root + "/renamed"));
  ASSERT_TRUE(write_file_atomic(dir / "root" / "renamed" / "kept.txt", "2"));
  EXPECT_TRUE(seen.wait_for(root + "/renamed/kept.txt"));
  for (const auto& text : seen.texts()) EXPECT_FALSE(text.starts_with(root + "/old/")) << text;

  // A folder moved out of the tree is no longer reported.
  fs::rename(dir / "root" / "renamed", dir / "outside");
  ASSERT_TRUE(seen.wait_for(root + "/renamed"));
  seen.clear();
  ASSERT_TRUE(write_file_atomic(dir / "outside" / "later", "x"));
  ASSERT_TRUE(write_file_atomic(dir / "root" / "marker", "x"));
  ASSERT_TRUE(seen.wait_for(root + "/marker"));
  for (const auto& text : seen.texts()) EXPECT_EQ(text.find("later"), std::string::npos) << text;
}

TEST(WatchFolder, RemovedOrReplacedRootAsksForRescansAndIsWatchedAgain) {
  TempDir dir;
  std::string root = (dir / "root").string();
  fs::create_directories(root);
  Seen seen;
  auto watch = watch_folder(root, seen.callback());
  ASSERT_TRUE(watch) << watch.error();

  fs::remove_all(root);
  EXPECT_TRUE(seen.wait_for(""));
  seen.clear();

  fs::create_directories(dir / "replacement");
  fs::rename(dir / "replacement", root);
  EXPECT_TRUE(seen.wait_for(""));
  ASSERT_TRUE(write_file_atomic(dir / "root" / "again", "x"));
  EXPECT_TRUE(seen.wait_for(root + "/again"));

  fs::rename(root, dir / "moved-away");
  seen.clear();
  EXPECT_TRUE(seen.wait_for(""));
}

TEST(WatchFolder, DroppingTheWatchFromItsOwnCallbackIsSafe) {
  TempDir dir;
  std::string root = (dir / "root").string();
  fs::create_directories(root);
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::unique_ptr<FolderWatch> watch;
  auto made = watch_folder(root, [&](const std::string&) {
    std::lock_guard lock(mutex);
    watch.reset();
    done = true;
    done_cv.notify_all();
  });
  ASSERT_TRUE(made);
  {
    std::lock_guard lock(mutex);
    watch = std::move(*made);
  }
  ASSERT_TRUE(write_file_atomic(dir / "root" / "x", "x"));
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done_cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
}

}  // namespace
}  // namespace veldrune
