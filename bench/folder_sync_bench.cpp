// Figures of folder sync, each beside a baseline from the same run. Prints figures; asserts
// nothing.
//
// Between two engines, each in a network namespace of its own on one bridge, for a tree of
// 10,000 files of 1-100 KiB in 200 folders and one 1 GiB file: the first full sync (from
// joining to the whole tree with its times on the other computer), the time until one changed
// file shows on the other side, and the time from the last write to a file that grows for a
// few seconds until its final bytes show there; each beside rsync copying the same between the
// same two namespaces (an rsync daemon in one, `rsync -a` from the other, started by hand for
// the edit and the grown file). Then, in this process, the scan and the index save of a folder
// of 100,000 files, beside a plain walk of the same tree.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/sync/folder_index.hpp"
#include "core/sync/folder_list.hpp"
#include "core/sync/folder_scan.hpp"
#include "engine_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace veldrune::bench;

constexpr int kSmallFiles = 10'000;
constexpr int kFolders = 200;
constexpr std::int64_t kBigFile = std::int64_t{1} << 30;
constexpr int kScanFiles = 100'000;
constexpr const char* kRsyncPort = "8730";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A small deterministic random source, so every run measures the same tree.
struct Lcg {
  std::uint64_t state = 88172645463325252ull;
  std::uint64_t next() { return state = state * 6364136223846793005ull + 1442695040888963407ull; }
};

struct Expected {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

std::int64_t mtime_of(const struct stat& st) {
  return (st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec) / 100;
}

// The tree: kSmallFiles files of 1-100 KiB in kFolders folders, and big.bin of 1 GiB.
std::map<std::string, Expected> make_tree(const fs::path& root) {
  Lcg random;
  std::string data(100 << 10, '\0');
  for (char& c : data) c = static_cast<char>(random.next() >> 56);
  for (int i = 0; i < kSmallFiles; ++i) {
    const fs::path path = root / fmt::format("d{:03}", i % kFolders) / fmt::format("f{:05}.dat", i);
    fs::create_directories(path.parent_path());
    const std::size_t size = 1024 + random.next() % (99 << 10);
    std::ofstream(path, std::ios::binary).write(data.data() + i % 1000, static_cast<long>(size));
  }
  std::ofstream big(root / "big.bin", std::ios::binary);
  std::string chunk(4 << 20, '\0');
  for (std::int64_t written = 0; written < kBigFile; written += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); i += 4096)
      chunk[i] = static_cast<char>(random.next());
    big.write(chunk.data(), static_cast<long>(chunk.size()));
  }
  big.close();
  std::map<std::string, Expected> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    if (S_ISREG(st.st_mode)) {
      out[entry.path().lexically_relative(root).string()] = {st.st_size, mtime_of(st)};
    }
  }
  return out;
}

// How many files of `expected` are at `root` with their size and time.
std::size_t arrived(const fs::path& root, const std::map<std::string, Expected>& expected) {
  std::size_t n = 0;
  for (const auto& [path, want] : expected) {
    struct stat st {};
    if (::lstat((root / path).c_str(), &st) == 0 && st.st_size == want.size &&
        mtime_of(st) == want.mtime) {
      ++n;
    }
  }
  return n;
}

int client(const Sandbox& box, std::vector<std::string> args) {
  args.insert(args.begin(), VELDRUNE_BENCH_AGENT);
  return run(args, box.env);
}

nlohmann::json state_of(const Sandbox& box) {
  return nlohmann::json::parse(read_all(box.data() / "peer-features-state.json"), nullptr, false);
}

// Indexed entries in a folder's saved index, or -1.
long indexed(const Sandbox& box, const std::string& id) {
  auto doc = nlohmann::json::parse(read_all(box.data() / "Sync" / "index" / (id + ".json")),
                                   nullptr, false);
  if (!doc.is_object() || !doc["files"].is_object()) return -1;
  return static_cast<long>(doc["files"].size());
}

// rsync from the daemon in host 0 into `target`, run in host 1; seconds, or -1.
double time_rsync(const Lan& lan, const fs::path& target) {
  auto start = Clock::now();
  pid_t pid =
      spawn({"ip", "netns", "exec", lan.host_namespaces()[1], "rsync", "-a",
             fmt::format("rsync://10.231.1.1:{}/bench/", kRsyncPort), target.string() + "/"},
            {{"PATH", tool_path()}});
  return pid > 0 && reap(pid, 600s) == 0 ? seconds_since(start) : -1;
}

bool sync_between_engines(const fs::path& work) {
  Lan lan(work / "lan");
  if (!lan.build(2)) {
    std::fprintf(stderr, "cannot build network namespaces (needs root and iproute2)\n");
    return false;
  }
  if (!lan.start_engines(2) || !lan.all_listening(60s)) {
    std::fprintf(stderr, "the engines did not start\n");
    return false;
  }
  const Sandbox& a = lan.engines()[0].box;
  const Sandbox& b = lan.engines()[1].box;
  const std::string a_id = a.node_id(), b_id = b.node_id();
  if (!poll_until([&] { return a.listed().contains(b_id) && b.listed().contains(a_id); }, 30s) ||
      client(a, {"allow", b_id, "tools"}) != 0 || client(b, {"allow", a_id, "tools"}) != 0) {
    std::fprintf(stderr, "the engines did not meet\n");
    return false;
  }

  const fs::path source = a.root / "home" / "Bench";
  std::printf("making the tree: %d files of 1-100 KiB and one of 1 GiB ...\n", kSmallFiles);
  const auto expected = make_tree(source);

  // The baseline: an rsync daemon in A's namespace, rsync -a from B's.
  const fs::path conf = work / "rsyncd.conf";
  // No name server answers inside the namespaces: a reverse lookup of each client would stall
  // every connection for seconds and flatter the figures beside it.
  std::ofstream(conf) << fmt::format(
      "use chroot = no\nuid = root\ngid = root\nreverse lookup = no\n[bench]\npath = {}\n"
      "read only = yes\n",
      source.string());
  pid_t daemon = spawn(
      {"ip", "netns", "exec", lan.host_namespaces()[0], "rsync", "--daemon", "--no-detach",
       "--config=" + conf.string(), std::string("--port=") + kRsyncPort, "--address=10.231.1.1"},
      {{"PATH", tool_path()}}, work / "rsyncd.log");
  if (!poll_until(
          [&] {
            return run({"ip", "netns", "exec", lan.host_namespaces()[1], "rsync",
                        fmt::format("rsync://10.231.1.1:{}/", kRsyncPort)},
                       {{"PATH", tool_path()}}) == 0;
          },
          20s)) {
    std::fprintf(stderr, "the rsync daemon did not start (is rsync installed?)\n");
    ::kill(daemon, SIGKILL);
    reap(daemon, 5s);
    return false;
  }
  const fs::path rsync_copy = work / "rsync-copy";
  fs::create_directories(rsync_copy);
  const double rsync_first = time_rsync(lan, rsync_copy);

  // Folder sync: A shares the tree and has scanned it; B joins and waits for all of it.
  client(a, {"share", source.string()});
  std::string id;
  poll_until(
      [&] {
        auto folders = state_of(a)["folders"];
        if (!folders.is_array() || folders.empty()) return false;
        id = folders[0]["id"].get<std::string>();
        return indexed(a, id) >= static_cast<long>(expected.size());
      },
      120s);
  poll_until([&] { return state_of(b)["network_folders"].size() == 1; }, 30s);
  const fs::path target = b.root / "home" / "Bench";
  const auto joined = Clock::now();
  client(b, {"join", id});
  // Files arrive in path order: the last one is watched alone, so that looking does not take
  // the engines' time (a look at all of them reads 10,000 statuses), then all are checked.
  const auto last = std::prev(expected.end());
  const std::map<std::string, Expected> last_only(last, expected.end());
  const bool complete =
      poll_until([&] { return arrived(target, last_only) == 1; }, 600s) &&
      poll_until([&] { return arrived(target, expected) == expected.size(); }, 600s);
  const double first = seconds_since(joined);
  if (!complete) {
    std::fprintf(stderr, "folder sync did not complete: %zu of %zu files\n",
                 arrived(target, expected), expected.size());
  }

  // One changed file: written on A, timed until its bytes are on B.
  const fs::path changed = fs::path("d042") / "f00042.dat";
  const std::string text = fmt::format("changed at {}", Clock::now().time_since_epoch().count());
  const auto edited = Clock::now();
  std::ofstream(source / changed, std::ios::binary) << text;
  const bool seen = poll_until([&] { return read_all(target / changed) == text; }, 60s);
  const double one = seconds_since(edited);
  const double rsync_one = time_rsync(lan, rsync_copy);

  // A growing file: 4 KiB appended every half second for 20 s, as a log is written (slower
  // than the 0.4 s of quiet a scan waits for, so the folder is looked at while it grows); timed
  // from the last write until B holds all of it.
  const fs::path grown = fs::path("d007") / "growing.log";
  std::string grown_text;
  {
    std::ofstream log(source / grown, std::ios::binary);
    for (int i = 0; i < 40; ++i) {
      if (i > 0) std::this_thread::sleep_for(500ms);
      const std::string piece = fmt::format("{:04095}\n", i);
      log << piece << std::flush;
      grown_text += piece;
    }
  }
  const auto last_write = Clock::now();
  const bool grown_seen = poll_until([&] { return read_all(target / grown) == grown_text; }, 120s);
  const double grow = seconds_since(last_write);
  const double rsync_grow = time_rsync(lan, rsync_copy);

  ::kill(daemon, SIGTERM);
  reap(daemon, 5s);
  lan.stop_engines();

  double total = 0;
  for (const auto& [path, want] : expected) total += double(want.size);
  std::printf("\nbetween two namespaces, %zu files in %d folders (%.2f GiB)\n", expected.size(),
              kFolders, total / (1 << 30));
  std::printf(
      "  first full sync:   folder sync %7.2f s   rsync -a %7.2f s   ratio %.2f (goal <= 1.5)\n",
      first, rsync_first, rsync_first > 0 ? first / rsync_first : 0.0);
  std::printf(
      "  one changed file:  folder sync %7.2f s%s  rsync -a %7.2f s (a run started by hand)\n", one,
      seen ? "" : " (not seen)", rsync_one);
  std::printf(
      "  growing file:      folder sync %7.2f s%s  rsync -a %7.2f s (a run started by hand)\n"
      "                     (from the last write; folder sync waits until a file is 1.5 s old)\n",
      grow, grown_seen ? "" : " (not seen)", rsync_grow);
  return complete && seen && grown_seen;
}

// A plain walk: list every folder and read every entry's status, nothing else.
std::size_t plain_walk(const fs::path& folder) {
  std::size_t n = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
    ++n;
    if (S_ISDIR(st.st_mode)) n += plain_walk(folder / e->d_name);
  }
  ::closedir(dir);
  return n;
}

void scan_and_save(const fs::path& work) {
  const fs::path root = work / "scan";
  for (int i = 0; i < kScanFiles; ++i) {
    const fs::path path = root / fmt::format("d{:03}", i % 1000) / fmt::format("file-{:06}.txt", i);
    if (i < 1000) fs::create_directories(path.parent_path());
    std::ofstream(path) << i;
  }
  // Old enough to be recorded at once.
  const timespec past[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::utimensat(AT_FDCWD, entry.path().c_str(), past, AT_SYMLINK_NOFOLLOW);
  }
  auto start = Clock::now();
  const std::size_t walked = plain_walk(root);
  const double walk = seconds_since(start);

  veldrune::FolderIndex index;
  veldrune::WatchPassInput input;
  input.path = root.string();
  input.node_id = "bench";
  input.place = {work / "Sync", "bench", "Bench", {}};
  start = Clock::now();
  auto first = veldrune::watch_pass(index, input);  // records every entry and saves once
  const double first_pass = seconds_since(start);
  index.dirty = true;
  start = Clock::now();
  veldrune::save_folder_index(index, input.place);
  const double save = seconds_since(start);
  start = Clock::now();
  veldrune::watch_pass(index, input);
  const double rescan = seconds_since(start);
  std::printf("\nfolder of %d files in 1,000 folders (%zu entries walked)\n", kScanFiles, walked);
  std::printf("  plain walk (readdir + lstat):        %6.3f s\n", walk);
  std::printf("  first scan, recording every entry:   %6.3f s%s (includes one index save)\n",
              first_pass, first.changed ? "" : " (nothing recorded?)");
  std::printf("  rescan, nothing changed:             %6.3f s\n", rescan);
  std::printf("  index save (%zu entries, %.1f MiB):  %6.3f s\n", index.files.size(),
              double(fs::file_size(veldrune::index_json_path(work / "Sync", "bench"))) / (1 << 20),
              save);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  catch_interrupts();
  RunFolder work("folder-bench");
  if (!work.ok()) return 1;
  int result = sync_between_engines(work.path()) ? 0 : 1;
  scan_and_save(work.path());
  return result;
}
