// Folder sync between computers on loopback: real sessions, real folders, real watchers.
#include "daemon/sharing/folder_sync.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/peers/wire.hpp"
#include "core/sync/folder_index.hpp"
#include "core/testing/files.hpp"
#include "daemon/engine/testing/services_computer.hpp"
#include "daemon/sharing/folder_exchange.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Computer;
using testing::eventually;

// A file whose time lies `age` in the past, so that it is settled at once.
void write_file(const fs::path& path, std::string_view text, std::chrono::seconds age = 100s) {
  testing::write_aged_file(path, text, age);
}

struct Item {
  bool folder = false;
  std::string bytes;
  std::int64_t mtime = 0;  // index unit
  bool operator==(const Item&) const = default;
};

// Everything under a folder by relative path.
std::map<std::string, Item> tree_of(const fs::path& root) {
  std::map<std::string, Item> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    Item item;
    item.folder = S_ISDIR(st.st_mode);
    if (!item.folder) {
      item.bytes = read_file(it->path()).value_or("?");
      item.mtime = modified_ns100(st);
    }
    out[it->path().lexically_relative(root).string()] = item;
  }
  return out;
}

bool has_temp_files(const fs::path& root) {
  for (const auto& [path, item] : tree_of(root)) {
    if (fs::path(path).filename().string().starts_with(".veldrune-tmp-")) return true;
  }
  return false;
}

std::string status_of(Computer& c, const std::string& id) {
  auto view = parse_json(json_to_text(c.services->folders_json()));
  if (!view) return "";
  for (const auto& row : *view) {
    if (row["id"] == id) return row["status"].get<std::string>();
  }
  return "";
}

// The first folder in a computer's folder list.
std::string first_folder_id(Computer& c) {
  auto view = parse_json(json_to_text(c.services->folders_json()));
  return view && !view->empty() ? (*view)[0]["id"].get<std::string>() : "";
}

bool scanned(Computer& c, const std::string& id) {
  auto folder = find_folder(c.services->folder_sync(), id);
  if (!folder) return false;
  std::lock_guard lock(folder->index_lock);
  return folder->index.last_scan.has_value();
}

// A shares a folder of its home, B joins it at the same place in its own home.
struct Pair {
  Pair() {
    a.listen();
    b.listen();
  }

  void share_and_join(const std::string& name) {
    a_root = a.home.path() / name;
    b_root = b.home.path() / name;
    fs::create_directories(a_root);
    ASSERT_EQ(a.services->share_folder(a_root.string()), std::nullopt);
    id = first_folder_id(a);
    ASSERT_TRUE(eventually([&] { return scanned(a, id); }));
    b.services->peer_seen(a.as_seen());
    ASSERT_TRUE(eventually([&] {
      return json_to_text(b.services->offered_folders_json()).find(id) != std::string::npos;
    }));
    ASSERT_EQ(b.services->join_folder(id, name, name, b_root.string()), std::nullopt);
  }

  // The next heartbeats each side hears from the other.
  void heartbeats() {
    b.services->peer_seen(a.as_seen());
    a.services->peer_seen(b.as_seen());
  }

  // Waits until both trees are the same, hearing heartbeats meanwhile.
  bool converge(std::chrono::milliseconds limit = 15s) {
    return eventually(
        [&] {
          heartbeats();
          return tree_of(a_root) == tree_of(b_root);
        },
        limit);
  }

  Computer a{"A1"};
  Computer b{"B1"};
  std::string id;
  fs::path a_root;
  fs::path b_root;
};

TEST(FolderSyncPair, FirstSyncCopiesTheTreeWithTimes) {
  Pair pair;
  const fs::path root = pair.a.home.path() / "Projects";
  write_file(root / "readme.txt", "hello");
  // Names that differ only in case are two files here, and stay two files there.
  write_file(root / "README.txt", "HELLO");
  write_file(root / "Src" / "x.txt", "capital");
  write_file(root / "empty.txt", "");
  write_file(root / "src" / "deep" / "main.cpp", "int main() {}");
  fs::create_directories(root / "empty-folder");
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  write_file(root / "big.bin", big);
  write_file(root / ".DS_Store", "litter");
  write_file(root / ".git" / "config", "never synced");
  pair.share_and_join("Projects");

  ASSERT_TRUE(eventually(
      [&] {
        auto b = tree_of(pair.b_root);
        return b.contains("big.bin") && b.at("big.bin").bytes.size() == big.size();
      },
      15s))
      << pair.b.log->all().size();
  auto a_tree = tree_of(pair.a_root);
  a_tree.erase(".DS_Store");
  a_tree.erase(".git");
  a_tree.erase(".git/config");
  EXPECT_EQ(tree_of(pair.b_root), a_tree);
  EXPECT_FALSE(has_temp_files(pair.b_root));
  ASSERT_TRUE(eventually([&] { return status_of(pair.b, pair.id) == "Up to date"; }));
  EXPECT_EQ(
      pair.b.log->count(fmt::format("[Sync] [Projects] applied 10 change(s) from Computer A1")),
      1u);
}

TEST(FolderSyncPair, EditsDeletionsAndConflictsKeepEveryonesWork) {
  Pair pair;
  const fs::path root = pair.a.home.path() / "Docs";
  write_file(root / "notes.txt", "v1");
  write_file(root / "old.txt", "to be deleted");
  write_file(root / "shared.txt", "base");
  pair.share_and_join("Docs");
  ASSERT_TRUE(pair.converge());

  // An edit on A reaches B.
  write_file(pair.a_root / "notes.txt", "v2 longer", 50s);
  ASSERT_TRUE(pair.converge()) << "edit";
  EXPECT_EQ(read_file(pair.b_root / "notes.txt").value_or(""), "v2 longer");

  // A deletion on A moves B's copy into Recovered files.
  fs::remove(pair.a_root / "old.txt");
  ASSERT_TRUE(pair.converge()) << "delete";
  EXPECT_FALSE(fs::exists(pair.b_root / "old.txt"));
  const fs::path b_recovered = pair.b.data.path() / "Recovered files" / "Docs";
  auto kept = tree_of(b_recovered);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.begin()->first.starts_with("old (")) << kept.begin()->first;
  EXPECT_EQ(kept.begin()->second.bytes, "to be deleted");

  // Both edit the same file: the newer version wins everywhere and the other is kept.
  write_file(pair.a_root / "shared.txt", "from A", 40s);
  write_file(pair.b_root / "shared.txt", "from B", 20s);
  ASSERT_TRUE(pair.converge()) << "conflict";
  EXPECT_EQ(read_file(pair.a_root / "shared.txt").value_or(""), "from B");
  bool a_kept_its_version = false;
  for (const auto& [path, item] : tree_of(pair.a.data.path() / "Recovered files" / "Docs")) {
    a_kept_its_version |= path.starts_with("shared (") && item.bytes == "from A";
  }
  EXPECT_TRUE(a_kept_its_version);
  EXPECT_FALSE(has_temp_files(pair.a_root));
  EXPECT_FALSE(has_temp_files(pair.b_root));
}

// A file of B stands where A has a folder: that one entry is skipped and shown, the rest syncs.
TEST(FolderSyncPair, AnEntryThatCannotBeAppliedIsSkippedAndShown) {
  Pair pair;
  const fs::path root = pair.a.home.path() / "Work";
  write_file(root / "blocker" / "inner.txt", "in a folder");
  write_file(root / "later.txt", "after it");
  write_file(pair.b.home.path() / "Work" / "blocker", "a file here", 200s);
  pair.share_and_join("Work");
  const std::string expected =
      "Problem syncing with Computer A1: blocker/inner.txt: a file named \"blocker\" is in the way";
  ASSERT_TRUE(eventually([&] { return status_of(pair.b, pair.id) == expected; }, 10s))
      << status_of(pair.b, pair.id);
  EXPECT_EQ(read_file(pair.b_root / "later.txt").value_or(""), "after it");
  EXPECT_EQ(read_file(pair.b_root / "blocker").value_or(""), "a file here");
  EXPECT_EQ(pair.b.log->count("[Sync] [Work] 1 item(s) from Computer A1 could not be synced: "
                              "blocker/inner.txt: a file named \"blocker\" is in the way"),
            1u);
  EXPECT_EQ(pair.b.log->count("[Sync] [Work] with Computer A1 failed: blocker/inner.txt: "
                              "a file named \"blocker\" is in the way (retry in 10 s)"),
            1u);
  EXPECT_FALSE(has_temp_files(pair.b_root));
}

TEST(FolderSyncPair, LeavingDuringATransferLeavesNoTemporaryFile) {
  Pair pair;
  const fs::path root = pair.a.home.path() / "Slow";
  write_file(root / "a.txt", "first");
  write_file(root / "b.txt", "second");
  // A's "get" waits until the test lets it go.
  std::mutex gate_lock;
  std::condition_variable gate_changed;
  bool open = false;
  auto original = pair.a.peers->find_handler("get");
  ASSERT_TRUE(original);
  std::atomic<int> asked{0};
  pair.a.peers->register_handler(
      "get", kAccessTools, [&, handler = original->handler](PeerSession& s, const WireMessage& m) {
        ++asked;
        std::unique_lock lock(gate_lock);
        gate_changed.wait_for(lock, 10s, [&] { return open; });
        return (*handler)(s, m);
      });
  pair.share_and_join("Slow");
  ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
  pair.b.services->leave_folder(pair.id);
  {
    std::lock_guard lock(gate_lock);
    open = true;
  }
  gate_changed.notify_all();
  ASSERT_TRUE(eventually([&] {
    return pair.b.log->count(
               "[Sync] [Slow] 1 item(s) from Computer A1 could not be synced: "
               "a.txt: this folder is no longer synced") == 1;
  }));
  EXPECT_FALSE(has_temp_files(pair.b_root));
  EXPECT_FALSE(fs::exists(pair.b_root / "a.txt"));
  EXPECT_FALSE(fs::exists(pair.b_root / "b.txt")) << "the list ends with the folder";
}

// When a heartbeat starts a reading of the computer's folder list: news or an old list, no
// wait after a failure, and while something fails no more than every 10 s.
TEST(FolderReading, DueOnNewsOrAgeAndAtMostEveryTenSecondsWhileSomethingFails) {
  const SteadyTime now = std::chrono::steady_clock::now();
  auto ago = [&](std::chrono::seconds s) { return std::optional<SteadyTime>(now - s); };
  auto in = [&](std::chrono::seconds s) { return std::optional<SteadyTime>(now + s); };
  FolderPeer read_now;
  read_now.address = FolderPeerAddress{"n1", "N", IpAddress::loopback_v4(), 1, "k"};
  read_now.gen_at_contact = "g1";
  read_now.last_contact = ago(3s);
  struct Case {
    const char* what;
    std::function<void(FolderPeer&)> change;
    std::string gen;
    bool due;
  };
  const Case cases[] = {
      {"the same list, read a moment ago", [](FolderPeer&) {}, "g1", false},
      {"news", [](FolderPeer&) {}, "g2", true},
      {"a list a minute old", [&](FolderPeer& p) { p.last_contact = ago(61s); }, "g1", true},
      {"never read", [](FolderPeer& p) { p.last_contact.reset(); }, "g1", true},
      {"a reading running", [](FolderPeer& p) { p.running = true; }, "g2", false},
      {"no address", [](FolderPeer& p) { p.address.reset(); }, "g2", false},
      {"waiting after a failure, no news",
       [&](FolderPeer& p) {
         p.failed_at = ago(11s);
         p.retry_at = in(9s);
         p.gen_at_failure = "g2";
       },
       "g2", false},
      {"news within 10 s of a failure",
       [&](FolderPeer& p) {
         p.failed_at = ago(5s);
         p.retry_at = in(15s);
         p.gen_at_failure = "g1";
       },
       "g2", false},
      {"news 10 s after a failure",
       [&](FolderPeer& p) {
         p.failed_at = ago(11s);
         p.retry_at = in(9s);
         p.gen_at_failure = "g1";
       },
       "g2", true},
      {"news while exchanges fail, read 3 s ago", [&](FolderPeer& p) { p.failures = 2; }, "g2",
       false},
      {"news while exchanges fail, read 11 s ago",
       [&](FolderPeer& p) {
         p.failures = 2;
         p.last_contact = ago(11s);
       },
       "g2", true},
  };
  for (const Case& c : cases) {
    FolderPeer peer = read_now;
    c.change(peer);
    EXPECT_EQ(folder_reading_due(peer, c.gen, now), c.due) << c.what;
  }
}

// ---- a hostile computer ----

// A computer that offers one folder and answers "index" and "get" as a test scripts them.
struct Hostile {
  using Answer = std::function<IoResult<>(PeerSession&, const std::string& path)>;

  Hostile() {
    h.listen();
    h.peers->register_handler("folders", kAccessTools, [](PeerSession& s, const WireMessage&) {
      WireMessage reply = WireMessage::create("folders");
      reply.folders = j_from_json(*parse_json(R"([{"id":"evil1","label":"Evil","gen":5}])"));
      return s.send(reply);
    });
    h.peers->register_handler("index", kAccessTools, [this](PeerSession& s, const WireMessage&) {
      return send_frame_text(s, index_text);
    });
    h.peers->register_handler("get", kAccessTools, [this](PeerSession& s, const WireMessage& m) {
      return answer(s, m.p.value_or(""));
    });
  }

  static IoResult<> send_frame_text(PeerSession& s, const std::string& text) {
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size());
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    frame += text;
    if (auto w = s.write_raw({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
        !w) {
      return w;
    }
    return s.flush();
  }

  // {"t":"file","size":N,...} followed by `bytes` (which may be more or fewer than N).
  static IoResult<> file(PeerSession& s, std::int64_t size, std::string_view bytes) {
    WireMessage reply = WireMessage::create("file");
    reply.size = size;
    reply.mtime = 1'000'000'000'000'000'000;
    if (auto sent = s.send(reply); !sent) return sent;
    if (auto w = s.write_raw({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        !w) {
      return w;
    }
    return s.flush();
  }

  IoResult<> answer(PeerSession& s, const std::string& path) {
    {
      std::lock_guard lock(asked_lock);
      asked.push_back(path);
    }
    if (path == "short.bin") {
      (void)file(s, 100, std::string(50, 's'));
      return std::unexpected(IoError::other("stopped mid-file"));
    }
    if (path == "long.txt") return file(s, 4, "1234EXTRA");
    if (path == "huge.bin") return file(s, (std::int64_t{1} << 40) + 1, "");
    if (path == "odd.txt") return s.send(WireMessage::create("folders"));
    if (path == "refused.txt") return s.send(WireMessage::error("cannot read file"));
    return file(s, 4, "good");
  }

  // B sees H and joins its folder; returns B's folder root.
  fs::path join(Computer& b) {
    b.services->peer_seen(h.as_seen());
    EXPECT_TRUE(eventually([&] {
      return json_to_text(b.services->offered_folders_json()).find("evil1") != std::string::npos;
    }));
    const fs::path root = b.home.path() / "Evil";
    EXPECT_EQ(b.services->join_folder("evil1", "Evil", "", root.string()), std::nullopt);
    return root;
  }

  std::string index_text;
  std::mutex asked_lock;
  std::vector<std::string> asked;
  // Last, so that it ends first: its sessions' handlers read the members above until it has.
  Computer h{"H1"};
};

std::string entry_text(std::int64_t size) {
  return fmt::format(R"({{"s":{},"m":1000000000000000000,"o":"H1"}})", size);
}

// Bad paths from the peer never reach the disk and are never asked for.
TEST(FolderSyncHostile, PathsOutsideTheFolderOrIntoIgnoredPlacesAreNeverTouched) {
  Computer b("B1");
  b.listen();
  Hostile hostile;
  std::string files;
  for (const char* bad : {"../x", "/abs", "a//b", "a/", ".git/hooks/post-commit", "src/.git/config",
                          "node_modules/x.js", "ok/../../y", "x\\u0000y", "c:x", "a\\\\b",
                          ".veldrune-tmp-0123456789ab", "trap.part"}) {
    files += fmt::format(R"("{}":{},)", bad, entry_text(4));
  }
  // Many more entries, all unsafe, each as long as a plain entry of an index (an index denser
  // than that is refused whole by the frame decoder): some 3 MB, so the index is a large frame
  // read within the frame budget, and a cost per skipped entry beyond the linear would show.
  // (How dense an index the decoder admits at the frame limit is the wire tests' to check.)
  for (int i = 0; i < 50'000; ++i) {
    files += fmt::format(R"("../many/unsafe-{:07}.txt":{{"s":4,"m":1000000000000000000}},)", i);
  }
  files += fmt::format(R"("good.txt":{})", entry_text(4));
  hostile.index_text = fmt::format(R"({{"t":"index","files":{{{}}}}})", files);
  const fs::path root = hostile.join(b);
  ASSERT_TRUE(eventually(
      [&] { return b.log->count("[Sync] [Evil] applied 1 change(s) from Computer H1") == 1; }, 60s))
      << status_of(b, "evil1");
  EXPECT_EQ(status_of(b, "evil1"), "Up to date");
  {
    std::lock_guard lock(hostile.asked_lock);
    EXPECT_EQ(hostile.asked, std::vector<std::string>{"good.txt"});
  }
  auto tree = tree_of(b.home.path());
  std::vector<std::string> names;
  for (const auto& [path, item] : tree) names.push_back(path);
  EXPECT_EQ(names, (std::vector<std::string>{"Evil", "Evil/good.txt"}));
}

// Each answer that breaks the protocol ends or spoils the exchange as a problem that is
// retried later; what was fetched correctly stays, nothing half-written is left.
TEST(FolderSyncHostile, BrokenAnswersEndAsProblemsAndLeaveNothingHalfWritten) {
  struct Case {
    const char* what;
    std::vector<std::string> paths;  // in the index, 4 bytes each
    std::string problem;             // the status after "Problem syncing with Computer H1: "
    std::vector<std::string> present;
  } cases[] = {
      {"a file larger than 2^40 bytes",
       {"a.txt", "huge.bin", "z.txt"},
       "huge.bin: bad file size",
       {"a.txt"}},
      {"a peer that stops mid-file",
       {"a.txt", "short.bin", "z.txt"},
       "short.bin: transfer of short.bin stopped",
       {"a.txt"}},
      {"an answer longer than announced", {"long.txt", "z.txt"}, "z.txt: ", {"long.txt"}},
      {"a reply of the wrong kind", {"odd.txt", "z.txt"}, "odd.txt: unexpected reply", {"z.txt"}},
      {"a refusal", {"refused.txt", "z.txt"}, "refused.txt: cannot read file", {"z.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Computer b("B1");
    b.listen();
    Hostile hostile;
    std::string files;
    for (const auto& path : c.paths) {
      files += fmt::format(R"({}"{}":{})", files.empty() ? "" : ",", path, entry_text(4));
    }
    hostile.index_text = fmt::format(R"({{"t":"index","files":{{{}}}}})", files);
    const fs::path root = hostile.join(b);
    const std::string prefix = "Problem syncing with Computer H1: " + c.problem;
    ASSERT_TRUE(eventually([&] { return status_of(b, "evil1").starts_with(prefix); }, 10s))
        << status_of(b, "evil1");
    EXPECT_EQ(b.log->count("(retry in 10 s)"), 1u);
    EXPECT_FALSE(has_temp_files(root));
    for (const auto& name : c.present) EXPECT_TRUE(fs::exists(root / name)) << name;
    if (fs::exists(root / "long.txt")) {
      EXPECT_EQ(read_file(root / "long.txt").value_or(""), "1234") << "exactly the announced size";
    }
    for (const auto& [path, item] : tree_of(root)) {
      if (!item.folder) {
        EXPECT_EQ(item.bytes.size(), 4u) << path;
      }
    }
  }
}

TEST(FolderSyncHostile, AnIndexThatIsNotTextIsAProblemAndWritesNothing) {
  Computer b("B1");
  b.listen();
  Hostile hostile;
  hostile.index_text = std::string(R"({"t":"index","files":{"bad)") + "\xff" + R"(":{"s":4}}})";
  const fs::path root = hostile.join(b);
  ASSERT_TRUE(eventually(
      [&] { return status_of(b, "evil1").starts_with("Problem syncing with Computer H1: "); },
      10s));
  EXPECT_TRUE(tree_of(root).empty());
}

}  // namespace
}  // namespace veldrune
