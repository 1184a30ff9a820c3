// Changes made on two computers that sync a folder, each engine in its own namespace on the
// bridge: edits of one file made on both sides at once, with the link up or down, a copy
// restored with its old time, and edits racing deletions and renames all end with the same
// bytes on both sides, every version anyone wrote kept (in place or in Recovered files), and
// both saying "Up to date". A file that grows for a while arrives soon after its last write;
// a transfer cut off by a killed engine leaves no temporary file; a file only its owner may
// read arrives the same.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/testing/files.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::optional<std::string> content_of(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return read_text(path);
}

// The files under a folder, recursively, by path relative to it.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

// Whether the host's engine hears the other computer now (it lists trusted computers it does
// not hear as offline).
bool hears(const RigHost& host, const std::string& node_id) {
  for (const json& computer : member_or_empty(state_document(host.box()), "computers")) {
    if (computer.value("node_id", "") == node_id) return computer.value("online", false);
  }
  return false;
}

bool has_temp_files(const fs::path& root) {
  for (const std::string& path : files_under(root)) {
    if (fs::path(path).filename().string().starts_with(".veldrune-tmp-")) return true;
  }
  return false;
}

// Two computers syncing the folder "Work" of A's home, joined by B at the same place.
class SyncedPair {
 public:
  static std::expected<std::unique_ptr<SyncedPair>, std::string> make(
      const std::function<void(const fs::path&)>& fill) {
    auto rig = Rig::create(2);
    if (!rig) return std::unexpected(rig.error());
    auto pair = std::unique_ptr<SyncedPair>(new SyncedPair(std::move(*rig)));
    auto started = start_engines_that_meet(*pair->rig_);
    if (!started) return std::unexpected(started.error());
    pair->engines_ = std::move(*started);
    if (auto allowed = allow_each_other(pair->a(), pair->b(), "tools"); !allowed) {
      return std::unexpected(allowed.error());
    }
    fs::create_directories(pair->root(0));
    fill(pair->root(0));
    if (pair->a().client({"share", pair->root(0).string()}).status != 0) {
      return std::unexpected("share failed");
    }
    std::string id;
    if (!eventually(
            [&] {
              json offered = member_or_empty(state_document(pair->b().box()), "network_folders");
              if (offered.size() != 1) return false;
              id = offered[0]["id"].get<std::string>();
              return true;
            },
            30s)) {
      return std::unexpected("B never saw the folder:\n" + pair->b().box().log_text());
    }
    if (auto joined = pair->b().client({"join", id}); joined.status != 0) {
      return std::unexpected("join failed: " + joined.err);
    }
    if (!eventually([&] { return pair->in_step(); }, 60s)) {
      return std::unexpected("the first sync did not end:\n" + pair->b().box().log_text());
    }
    return pair;
  }

  ~SyncedPair() {
    for (std::size_t i = 0; i < engines_.size(); ++i) {
      if (!engines_[i].running()) continue;
      rig_->host(i).client({"send", "quit"});
      engines_[i].wait_for(20s);
    }
  }

  Rig& rig() { return *rig_; }
  RigHost& a() { return rig_->host(0); }
  RigHost& b() { return rig_->host(1); }
  RigHost& host(std::size_t i) { return rig_->host(i); }
  Child& engine(std::size_t i) { return engines_.at(i); }
  fs::path root(std::size_t i) const { return rig_->host(i).box().home() / "Work"; }
  fs::path recovered(std::size_t i) const {
    return rig_->host(i).box().data_dir() / "Recovered files" / "Work";
  }
  std::string status(std::size_t i) {
    json folders = member_or_empty(state_document(rig_->host(i).box()), "folders");
    return folders.size() == 1 ? folders[0].value("status", "") : "";
  }
  // Both sides hold the same files with the same bytes, nothing half-received, and both say
  // they are up to date.
  bool in_step() {
    const auto files = files_under(root(0));
    if (files != files_under(root(1)) || has_temp_files(root(0)) || has_temp_files(root(1))) {
      return false;
    }
    for (const std::string& path : files) {
      if (content_of(root(0) / path) != content_of(root(1) / path)) return false;
    }
    return status(0) == "Up to date" && status(1) == "Up to date";
  }
  // Whether the bytes are kept somewhere: at the path on either side, or in either side's
  // recovered copies of that path.
  bool kept_anywhere(const std::string& path, const std::string& bytes) {
    const std::string stem = fs::path(path).stem().string() + " (";
    for (std::size_t i = 0; i < 2; ++i) {
      if (content_of(root(i) / path) == bytes) return true;
      const fs::path folder = recovered(i) / fs::path(path).parent_path();
      for (const std::string& copy : files_under(folder)) {
        if (copy.find('/') == std::string::npos && copy.starts_with(stem) &&
            content_of(folder / copy) == bytes) {
          return true;
        }
      }
    }
    return false;
  }
  // The index entry of `path` as side i saved it last matches the file on its disk: the
  // change there is recorded.
  bool recorded(std::size_t i, const std::string& path) {
    const fs::path index_dir = rig_->host(i).box().data_dir() / "Sync" / "index";
    struct stat st {};
    if (::stat((root(i) / path).c_str(), &st) != 0) return false;
    const std::int64_t mtime =
        (st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec) / 100 * 100;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(index_dir, ec)) {
      if (entry.path().extension() != ".json") continue;
      auto doc = json::parse(read_text(entry.path()), nullptr, false);
      if (!doc.is_object() || !doc["files"].contains(path)) continue;
      const json& e = doc["files"][path];
      return e.value("s", -1) == st.st_size && e.value("m", std::int64_t{0}) == mtime;
    }
    return false;
  }

 private:
  explicit SyncedPair(std::unique_ptr<Rig> rig) : rig_(std::move(rig)) {}
  std::unique_ptr<Rig> rig_;
  std::vector<Child> engines_;
};

// One case: what the people at the two computers do to the folder (returning when the change
// is complete: for a change made offline, when the link is back), and every version of a file
// one of them wrote, which must survive (at its path or as a recovered copy).
struct Row {
  const char* what;
  std::function<void(SyncedPair&)> act;
  std::vector<std::pair<std::string, std::string>> kept;  // path, bytes
};

TEST(FolderChanges, ConcurrentChangesEndTheSameOnBothSidesWithEveryVersionKept) {
  auto pair = SyncedPair::make([](const fs::path& root) {
    for (const char* name : {"both.txt", "offline.txt", "restored.txt", "edit-delete.txt",
                             "delete-edit.txt", "rename-edit.txt", "deleted-twice.txt"}) {
      write_aged_file(root / name, fmt::format("first version of {}", name), 120s);
    }
  });
  ASSERT_TRUE(pair) << pair.error();
  SyncedPair& p = **pair;
  const fs::path a = p.root(0), b = p.root(1);

  const Row rows[] = {
      {"same-size edits on both sides within the settle wait",
       [&](SyncedPair&) {
         write_aged_file(a / "both.txt", "edited on A", 0s);
         write_aged_file(b / "both.txt", "edited on B", 0s);
       },
       {{"both.txt", "edited on A"}, {"both.txt", "edited on B"}}},
      {"same-size edits on both sides while the link is down",
       [&](SyncedPair& s) {
         ASSERT_TRUE(s.rig().set_link(1, false));
         write_aged_file(a / "offline.txt", "offline on A", 0s);
         write_aged_file(b / "offline.txt", "offline on B", 0s);
         // Each side records its own edit and forgets the other computer before the link
         // comes back.
         ASSERT_TRUE(eventually([&] { return s.recorded(0, "offline.txt"); }, 20s));
         ASSERT_TRUE(eventually([&] { return s.recorded(1, "offline.txt"); }, 20s));
         ASSERT_TRUE(eventually(
             [&] { return !hears(s.a(), node_id_of(s.b())) && !hears(s.b(), node_id_of(s.a())); },
             30s));
         ASSERT_TRUE(s.rig().set_link(1, true));
       },
       {{"offline.txt", "offline on A"}, {"offline.txt", "offline on B"}}},
      {"a copy restored on B with its old time",
       [&](SyncedPair& s) {
         write_aged_file(a / "restored.txt", "second version", 30s);
         ASSERT_TRUE(eventually(
             [&] { return content_of(b / "restored.txt") == "second version" && s.in_step(); },
             30s));
         write_aged_file(b / "restored.txt", "first version, restored", 3600s);
       },
       {{"restored.txt", "first version, restored"}, {"restored.txt", "second version"}}},
      {"an edit on A racing a deletion on B",
       [&](SyncedPair&) {
         write_aged_file(a / "edit-delete.txt", "edited on A before the deletion", 0s);
         fs::remove(b / "edit-delete.txt");
       },
       {{"edit-delete.txt", "edited on A before the deletion"}}},
      {"a deletion on A racing an edit on B",
       [&](SyncedPair&) {
         fs::remove(a / "delete-edit.txt");
         write_aged_file(b / "delete-edit.txt", "edited on B after the deletion", 0s);
       },
       {{"delete-edit.txt", "edited on B after the deletion"}}},
      {"a rename on A racing a same-size edit on B",
       [&](SyncedPair&) {
         fs::rename(a / "rename-edit.txt", a / "renamed.txt");
         write_aged_file(b / "rename-edit.txt", "first version of rename-edit.tx!", 0s);
       },
       {{"renamed.txt", "first version of rename-edit.txt"},
        {"rename-edit.txt", "first version of rename-edit.tx!"}}},
      {"the same file deleted on both sides",
       [&](SyncedPair&) {
         fs::remove(a / "deleted-twice.txt");
         fs::remove(b / "deleted-twice.txt");
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.act(p);
    if (::testing::Test::HasFatalFailure()) return;
    const auto started = Clock::now();
    const bool settled = eventually(
        [&] {
          if (!p.in_step()) return false;
          for (const auto& [path, bytes] : row.kept) {
            if (!p.kept_anywhere(path, bytes)) return false;
          }
          return true;
        },
        60s);
    EXPECT_TRUE(settled) << "A: " << p.status(0) << "\nB: " << p.status(1) << "\n"
                         << p.b().box().log_text();
    std::printf("[ figures  ] %s: in step %.1f s later\n", row.what,
                std::chrono::duration<double>(Clock::now() - started).count());
  }
  EXPECT_FALSE(fs::exists(a / "deleted-twice.txt"));
  EXPECT_EQ(content_of(a / "restored.txt"), "first version, restored")
      << "the restored copy travels";
}

// A log file written for a while: its final bytes are on the other computer within 4 s of
// the last write (1.5 s for it to settle, then one look and the copy).
TEST(FolderChanges, AGrowingFileArrivesSoonAfterItsLastWrite) {
  auto pair =
      SyncedPair::make([](const fs::path& root) { write_aged_file(root / "a.txt", "a", 60s); });
  ASSERT_TRUE(pair) << pair.error();
  SyncedPair& p = **pair;
  const fs::path grown = p.root(0) / "logs" / "build.log";
  fs::create_directories(grown.parent_path());
  std::string written;
  {
    std::ofstream log(grown, std::ios::binary);
    // A line every half second, slower than the 0.4 s of quiet a look waits for: the folder
    // is looked at again and again while the file grows.
    for (int i = 0; i < 24; ++i) {
      if (i > 0) std::this_thread::sleep_for(500ms);  // the pace of the writer being imitated
      const std::string line = fmt::format("line {:04} of the build\n", i);
      log << line << std::flush;
      written += line;
    }
  }
  const auto last_write = Clock::now();
  const fs::path copy = p.root(1) / "logs" / "build.log";
  EXPECT_TRUE(eventually([&] { return content_of(copy) == written; }, 4s))
      << content_of(copy).value_or("(none)").size() << " of " << written.size() << " bytes\n"
      << p.a().box().log_text();
  std::printf("[ figures  ] the grown file arrived %.2f s after its last write\n",
              std::chrono::duration<double>(Clock::now() - last_write).count());
}

// Permission bits travel as far as they narrow: a file only its owner may read stays so.
TEST(FolderChanges, AFileOnlyItsOwnerMayReadArrivesTheSame) {
  struct Case {
    const char* name;
    mode_t sent, arrived;  // under the engines' umask 022
  };
  const Case cases[] = {
      {"secret.txt", 0600, 0600},
      {"group.txt", 0640, 0640},
      {"script.sh", 0755, 0644},
      {"plain.txt", 0644, 0644},
  };
  auto pair = SyncedPair::make([&](const fs::path& root) {
    for (const Case& c : cases) {
      write_aged_file(root / c.name, c.name, 60s);
      fs::permissions(root / c.name, static_cast<fs::perms>(c.sent));
    }
  });
  ASSERT_TRUE(pair) << pair.error();
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat(((*pair)->root(1) / c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.arrived) << c.name;
  }
}

// The receiving engine killed in the middle of a large file: once it runs again, its next scan
// removes what it had received, and the file then arrives whole.
TEST(FolderChanges, AKilledTransferLeavesNoTemporaryFileBehind) {
  auto pair =
      SyncedPair::make([](const fs::path& root) { write_aged_file(root / "a.txt", "a", 60s); });
  ASSERT_TRUE(pair) << pair.error();
  SyncedPair& p = **pair;
  // Large enough to be caught half-way; dated in the past, so that A records it at once.
  const fs::path big = p.root(0) / "media" / "big.bin";
  constexpr std::uintmax_t kBig = std::uintmax_t{768} << 20;
  fs::create_directories(big.parent_path());
  {
    std::ofstream out(big, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::uintmax_t mib = 0; mib < (kBig >> 20); ++mib) {
      for (std::size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>(mib + i);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  timespec past{};
  ::clock_gettime(CLOCK_REALTIME, &past);
  past.tv_sec -= 60;
  const timespec times[2] = {past, past};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  std::string partial;
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& path : files_under(p.root(1))) {
          if (fs::path(path).filename().string().starts_with(".veldrune-tmp-") &&
              fs::file_size(p.root(1) / path) > 0) {
            partial = path;
            return true;
          }
        }
        return false;
      },
      60s))
      << p.b().box().log_text();
  p.engine(1).signal(SIGKILL);
  ASSERT_TRUE(p.engine(1).wait_for(10s));
  ASSERT_TRUE(fs::exists(p.root(1) / partial)) << "left behind by the killed engine";

  p.engine(1) = p.b().start_engine();
  ASSERT_TRUE(p.b().box().wait_until_listening());
  EXPECT_TRUE(eventually([&] { return !fs::exists(p.root(1) / partial); }, 30s))
      << p.b().box().log_text();
  const fs::path copy = p.root(1) / "media" / "big.bin";
  EXPECT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(copy, ec) == kBig && !has_temp_files(p.root(1)) &&
               p.status(1) == "Up to date";
      },
      60s))
      << p.b().box().log_text();
  EXPECT_TRUE(same_file_contents(big, copy));
}

}  // namespace
}  // namespace veldrune::testing
