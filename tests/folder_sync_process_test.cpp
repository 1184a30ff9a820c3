// Shared folders between computers on one LAN, each engine in its own namespace on the bridge:
// a tree arrives whole with its times, edits, deletions and conflicts keep everyone's work,
// a folder that looks empty or replaced deletes nothing elsewhere, and a hostile computer
// writes nothing outside the folder and is retried with growing waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/testing/files.hpp"
#include "core/testing/log_lines.hpp"
#include "core/testing/temp_dir.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json state_of(const RigHost& host) { return state_document(host.box()); }

void write_file(const fs::path& path, std::string_view text, std::chrono::seconds age) {
  write_aged_file(path, text, age);
}

struct Meta {
  bool folder = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // 100 ns units, as the index keeps times
  bool operator==(const Meta&) const = default;
};

std::map<std::string, Meta> tree_of(const fs::path& root) {
  std::map<std::string, Meta> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Meta meta;
    meta.folder = S_ISDIR(st.st_mode);
    if (!meta.folder) {
      meta.size = st.st_size;
      meta.mtime = (st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec) / 100;
    }
    out[it->path().lexically_relative(root).string()] = meta;
  }
  return out;
}

std::vector<std::string> temp_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& [path, meta] : tree_of(root)) {
    if (fs::path(path).filename().string().starts_with(".veldrune-tmp-")) out.push_back(path);
  }
  return out;
}

// Deletion records in a folder's saved index.
int deletions_in_index(const RigHost& host, const std::string& id) {
  auto doc = json::parse(read_text(host.box().data_dir() / "Sync" / "index" / (id + ".json")),
                         nullptr, false);
  int count = 0;
  if (!doc.is_object() || !doc.contains("files")) return -1;
  for (const auto& [path, entry] : doc["files"].items()) count += entry.value("d", false);
  return count;
}

std::string folder_status(const RigHost& host) {
  json folders = member_or_empty(state_of(host), "folders");
  return folders.size() == 1 ? folders[0].value("status", "") : "";
}

TEST(FolderSync, TwoComputersKeepASharedTreeTheSame) {
  auto rig = Rig::create(2);
  ASSERT_TRUE(rig) << rig.error();
  RigHost& a = (*rig)->host(0);
  RigHost& b = (*rig)->host(1);
  auto started = start_engines_that_meet(**rig);
  ASSERT_TRUE(started) << started.error();
  std::vector<Child> engines = std::move(*started);
  auto allowed = allow_each_other(a, b, "tools");
  ASSERT_TRUE(allowed) << allowed.error();

  // Nested folders, an empty file and folder, a 200 MiB file and 2,000 small files.
  const fs::path a_root = a.box().home() / "Projects";
  const fs::path b_root = b.box().home() / "Projects";
  write_file(a_root / "docs" / "deep" / "er" / "notes.txt", "first notes", 60s);
  write_file(a_root / "empty.txt", "", 60s);
  fs::create_directories(a_root / "void");
  {
    std::ofstream big(a_root / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int mib = 0; mib < 200; ++mib) {
      for (std::size_t i = 0; i < chunk.size(); i += 512) chunk[i] = static_cast<char>(mib + i);
      big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  for (int i = 0; i < 2000; ++i) {
    write_file(a_root / "many" / std::to_string(i / 100) / ("f" + std::to_string(i) + ".txt"),
               std::string(static_cast<std::size_t>(100 + i), static_cast<char>('a' + i % 26)),
               60s);
  }
  ASSERT_EQ(a.client({"share", a_root.string()}).status, 0);
  std::string id;
  ASSERT_TRUE(eventually(
      [&] {
        json offered = member_or_empty(state_of(b), "network_folders");
        if (offered.size() != 1) return false;
        id = offered[0]["id"].get<std::string>();
        return true;
      },
      30s))
      << b.box().log_text();
  auto joined = b.client({"join", id});
  ASSERT_EQ(joined.status, 0) << joined.err;

  ASSERT_TRUE(eventually([&] { return tree_of(b_root) == tree_of(a_root); }, 180s))
      << tree_of(b_root).size() << " of " << tree_of(a_root).size() << "\n"
      << b.box().log_text();
  for (const auto& [path, meta] : tree_of(a_root)) {
    if (!meta.folder) {
      ASSERT_TRUE(same_file_contents(a_root / path, b_root / path)) << path;
    }
  }
  EXPECT_TRUE(temp_files(b_root).empty());
  ASSERT_TRUE(eventually([&] { return folder_status(b) == "Up to date"; }, 30s));

  // An edit on A reaches B.
  write_file(a_root / "docs" / "deep" / "er" / "notes.txt", "second notes, longer", 30s);
  ASSERT_TRUE(eventually([&] { return tree_of(b_root) == tree_of(a_root); }, 30s)) << "edit";
  EXPECT_EQ(read_text(b_root / "docs" / "deep" / "er" / "notes.txt"), "second notes, longer");

  // A deletion on A moves B's copy into Recovered files.
  fs::remove(a_root / "many" / "0" / "f7.txt");
  ASSERT_TRUE(eventually([&] { return !fs::exists(b_root / "many" / "0" / "f7.txt"); }, 30s));
  const fs::path b_kept = b.box().data_dir() / "Recovered files" / "Projects" / "many" / "0";
  auto kept = tree_of(b_kept);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.begin()->first.starts_with("f7 (")) << kept.begin()->first;

  // Both change one file: the newer version ends up on both, the other in A's Recovered files.
  const fs::path both = fs::path("many") / "1" / "f100.txt";
  write_file(a_root / both, "edited on A", 20s);
  write_file(b_root / both, "edited on B", 5s);
  ASSERT_TRUE(eventually(
      [&] {
        return read_text(a_root / both) == "edited on B" && tree_of(b_root) == tree_of(a_root);
      },
      30s));
  bool a_kept_its_edit = false;
  for (const auto& [path, meta] :
       tree_of(a.box().data_dir() / "Recovered files" / "Projects" / "many" / "1")) {
    a_kept_its_edit |=
        path.starts_with("f100 (") && read_text(a.box().data_dir() / "Recovered files" /
                                                "Projects" / "many" / "1" / path) == "edited on A";
  }
  EXPECT_TRUE(a_kept_its_edit);

  // Another folder at A's path, then an emptied folder: protection lines, nothing deleted.
  const int deletions = deletions_in_index(a, id);
  const auto b_tree = tree_of(b_root);
  fs::rename(a_root, a.box().home() / "Projects.moved");
  fs::create_directories(a_root);
  ASSERT_TRUE(a.box().wait_for_log(
      "[Projects] This is not the folder that was synced (a drive or share that is not there?); "
      "not treating that as deleting ",
      30s));
  fs::remove(a_root);
  fs::rename(a.box().home() / "Projects.moved", a_root);
  const fs::path aside = a.box().home() / "Aside";
  fs::create_directories(aside);
  for (const auto& entry : fs::directory_iterator(a_root)) {
    fs::rename(entry.path(), aside / entry.path().filename());
  }
  ASSERT_TRUE(
      a.box().wait_for_log("[Projects] The folder is empty; not treating that as deleting ", 30s));
  EXPECT_EQ(deletions_in_index(a, id), deletions);
  EXPECT_EQ(tree_of(b_root), b_tree);
  EXPECT_TRUE(temp_files(a_root).empty());
  EXPECT_TRUE(temp_files(b_root).empty());

  for (std::size_t i = 0; i < 2; ++i) {
    (*rig)->host(i).client({"send", "quit"});
    EXPECT_EQ(engines[i].wait_for(20s), 0);
  }
}

// B's engine and a hostile computer (tests/tools/hostile_folder_peer) on one LAN: B allows it
// Tools access and joins the folder it offers, "Evil".
class HostileLan {
 public:
  // `extra`: the hostile program's arguments after its folder and node id.
  static std::expected<std::unique_ptr<HostileLan>, std::string> start(
      std::string node_id, std::vector<std::string> extra = {}) {
    auto rig = Rig::create(2);
    if (!rig) return std::unexpected(rig.error());
    auto lan = std::unique_ptr<HostileLan>(
        new HostileLan(std::move(*rig), std::move(node_id), std::move(extra)));
    RigHost& b = lan->b();
    lan->engine = b.start_engine();
    if (!b.box().wait_until_listening()) return std::unexpected("B did not start");
    lan->hostile = lan->start_hostile();
    if (!eventually([&] { return listed_computers(b).contains(lan->node_id_); }, 15s)) {
      return std::unexpected("B never heard it: " + lan->output(0, "err"));
    }
    if (b.client({"allow", lan->node_id_, "tools"}).status != 0) return std::unexpected("allow");
    if (!eventually([&] { return member_or_empty(state_of(b), "network_folders").size() == 1; },
                    20s)) {
      return std::unexpected("its folder was never offered:\n" + b.box().log_text());
    }
    if (auto joined = b.client({"join", "evil1"}); joined.status != 0) {
      return std::unexpected("join failed: " + joined.err);
    }
    return lan;
  }

  ~HostileLan() {
    hostile.signal(SIGKILL);
    b().client({"send", "quit"});
    EXPECT_EQ(engine.wait_for(20s), 0);
  }

  RigHost& b() { return rig_->host(0); }
  // Another run of the hostile program; run n writes to "out{n}" and "err{n}".
  Child start_hostile() {
    std::vector<std::string> argv = {VELDRUNE_HOSTILE_PEER_PATH, dir_.path().string(), node_id_};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    const std::string n = std::to_string(runs++);
    return rig_->host(1).start_program(argv, dir_.path() / ("out" + n), dir_.path() / ("err" + n));
  }
  std::string output(int run, const char* stream = "out") const {
    return read_text(dir_.path() / (stream + std::to_string(run)));
  }

  Child engine;
  Child hostile;
  int runs = 0;

 private:
  HostileLan(std::unique_ptr<Rig> rig, std::string node_id, std::vector<std::string> extra)
      : rig_(std::move(rig)), node_id_(std::move(node_id)), extra_(std::move(extra)) {}
  std::unique_ptr<Rig> rig_;
  TempDir dir_;
  std::string node_id_;
  std::vector<std::string> extra_;
};

// The hostile computer's index names paths outside the folder, into .git, with NUL, and a
// file of more than 2^40 bytes; it ends itself half-way through its big file every time.
TEST(FolderSync, AHostileComputerWritesNothingOutsideAndIsRetriedLaterEachTime) {
  auto lan = HostileLan::start("hostile-abcdef");
  ASSERT_TRUE(lan) << lan.error();
  RigHost& b = (*lan)->b();
  Child& hostile = (*lan)->hostile;

  // Each attempt ends with the hostile computer gone mid-file; it comes straight back.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(hostile.wait_for(60s).has_value()) << "no attempt " << attempt;
    hostile = (*lan)->start_hostile();
  }
  ASSERT_TRUE(b.box().wait_for_log("(retry in 40 s)", 10s)) << b.box().log_text();
  const std::string log = b.box().log_text();
  // The failures as logged, "[HH:MM:SS.mmm] ...", with their waits.
  std::vector<std::pair<long, std::string>> failures;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[Sync] [Evil] with hostile failed: ") == std::string::npos) continue;
    const long ms = std::stol(line.substr(1, 2)) * 3'600'000 +
                    std::stol(line.substr(4, 2)) * 60'000 + std::stol(line.substr(7, 2)) * 1000 +
                    std::stol(line.substr(10, 3));
    failures.emplace_back(ms, line.substr(line.rfind("(retry in ")));
  }
  ASSERT_EQ(failures.size(), 3u) << log;
  EXPECT_EQ(failures[0].second, "(retry in 10 s)");
  EXPECT_EQ(failures[1].second, "(retry in 20 s)");
  EXPECT_EQ(failures[2].second, "(retry in 40 s)");
  // Each attempt starts only once its wait is over (the log has whole milliseconds).
  const long day = 86'400'000;
  EXPECT_GE((failures[1].first - failures[0].first + day) % day, 10'000);
  EXPECT_GE((failures[2].first - failures[1].first + day) % day, 20'000);

  // Each attempt sums up its unusable entries in one line.
  EXPECT_EQ(occurrences(log,
                        "[Sync] [Evil] 2 item(s) from hostile could not be synced: "
                        "giant.bin: bad file size; zz-big.bin: transfer of zz-big.bin "
                        "stopped\n"),
            failures.size())
      << log;
  // The state document follows the log within half a second, not at once.
  EXPECT_TRUE(eventually(
      [&] { return folder_status(b).starts_with("Problem syncing with hostile: "); }, 5s))
      << folder_status(b);

  // Only the one honest file arrived, inside the folder; nothing was asked for the rest.
  std::vector<std::string> found;
  for (const auto& [path, meta] : tree_of(b.box().home())) found.push_back(path);
  EXPECT_EQ(found, (std::vector<std::string>{"Evil", "Evil/good.txt"}));
  for (int n = 0; n < (*lan)->runs; ++n) {
    const std::string out = (*lan)->output(n);
    EXPECT_EQ(out.find("asked "), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(b.box().home().parent_path() / "outside.txt"));
}

// A hostile computer whose index lists 20,000 files, each in a folder of its own, and refuses
// every one, while its folder generation changes with each heartbeat: no folder is made for a
// file that never came, each pass logs one line about them, and its list is read no more
// than every 10 s.
TEST(FolderSync, ManyFailingFilesMakeNoFoldersAndFewLines) {
  auto lan = HostileLan::start("hostile-many", {"20000"});
  ASSERT_TRUE(lan) << lan.error();
  RigHost& b = (*lan)->b();

  // The readings of its list, by the hostile computer's steady clock.
  auto readings = [&] {
    std::vector<long> at;
    std::istringstream lines((*lan)->output(0));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("listed ")) at.push_back(std::stol(line.substr(7)));
    }
    return at;
  };
  // Before the folder is joined its list is read at every news; once exchanges with it
  // fail, at most every 10 s.
  ASSERT_TRUE(b.box().wait_for_log("[Sync] [Evil] with hostile failed: ", 60s))
      << b.box().log_text();
  const std::size_t failed_at = readings().size();
  ASSERT_TRUE(eventually([&] { return readings().size() >= failed_at + 3; }, 90s))
      << b.box().log_text();
  const std::vector<long> at = readings();
  long shortest = std::numeric_limits<long>::max();
  for (std::size_t i = failed_at + 1; i < at.size(); ++i) {
    shortest = std::min(shortest, at[i] - at[i - 1]);
  }
  const std::string log = b.box().log_text();
  const std::size_t lines = occurrences(log, "[Sync] [Evil] ");
  std::vector<std::string> found;
  for (const auto& [path, meta] : tree_of(b.box().home())) found.push_back(path);
  std::printf(
      "[ figures  ] %zu lines about the folder, %zu bytes of log, %zu folders made, "
      "readings at least %ld ms apart\n",
      lines, log.size(), found.empty() ? 0 : found.size() - 1, shortest);

  EXPECT_GE(shortest, 9'900);
  const std::size_t summaries =
      occurrences(log, "[Sync] [Evil] 20000 item(s) from hostile could not be synced: ");
  EXPECT_GE(summaries, 1u) << log;
  EXPECT_LE(lines, 3 * summaries + 4) << log;
  EXPECT_LT(log.size(), 64u << 10);
  EXPECT_EQ(found, (std::vector<std::string>{"Evil"}));
}

}  // namespace
}  // namespace veldrune::testing
