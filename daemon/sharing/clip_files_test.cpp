#include "daemon/sharing/clip_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/peers/peer_client.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_tree;
using testing::mtime_of;
using testing::set_mtime;
using testing::TempDir;

const IpAddress kCopierIp = IpAddress::v4(10, 0, 0, 5);

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, bytes));
  fs::remove(path.string() + ".tmp");
}



std::string bytes_of(const fs::path& path) { return read_file(path).value_or("<missing>"); }

std::string random_bytes_text(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}


using Handler = std::function<IoResult<>(PeerSession&, const WireMessage&)>;

// Two computers: the copier serves its local copy to the paster over a socket pair, as a
// peer session would.
class ClipFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copier_ = ClipFiles::create(parts(copier_dir_, "copier-1", "Copier"));
    paster_ = ClipFiles::create(paster_parts());
    for (const auto& registration : copier_->handlers()) {
      handlers_[registration.name] = registration.handler;
    }
  }
  void TearDown() override {
    for (auto& t : servers_) t.join();
  }

  ClipFilesParts parts(const TempDir& dir, std::string node, std::string machine) {
    ClipFilesParts p;
    p.data_dir = dir / "data";
    p.own_names = [node, machine] { return std::pair(node, machine); };
    p.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    p.notify = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      notices_.push_back(text);
    };
    p.now = [this] { return std::chrono::steady_clock::time_point(clock_.load()); };
    p.before_piece = [this] {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        hook = before_piece_;
      }
      if (hook) hook();
    };
    return p;
  }

  ClipFilesParts paster_parts() {
    ClipFilesParts p = parts(paster_dir_, "paster-2", "Paster");
    p.find_peer = [this](const std::string& node_id) -> std::optional<PeerInfo> {
      std::lock_guard lock(mutex_);
      if (!peer_ || node_id != peer_->node_id) return std::nullopt;
      return peer_;
    };
    p.open_session = [this](const PeerInfo&) { return open_session(); };
    p.free_bytes = [this](const fs::path& folder) -> std::optional<std::uint64_t> {
      EXPECT_TRUE(fs::is_directory(folder));
      return free_bytes_;
    };
    return p;
  }

  // A client session whose server side runs the copier's handlers (or `serve_`) on a thread.
  std::expected<std::unique_ptr<PeerSession>, std::string> open_session() {
    ++sessions_opened_;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected("");
    auto client = PeerSession::over_socket(UniqueFd(fds[0]), IpAddress::loopback_v4(), true);
    auto server = PeerSession::over_socket(UniqueFd(fds[1]), kCopierIp, false);
    if (!client || !server) return std::unexpected(std::string("no session"));
    (*client)->establish("copier-1", "key", kAccessClipboard);
    servers_.emplace_back([this, server = std::shared_ptr<PeerSession>(std::move(*server))] {
      server->establish("paster-2", "key", kAccessClipboard);
      for (;;) {
        auto request = server->receive();
        if (!request || request->t == "bye") break;
        IoResult<> outcome = serve_ ? serve_(*server, *request)
                                    : handlers_.at(request->t)(*server, *request);
        if (!outcome) break;
      }
      server->say_bye();
    });
    return std::move(*client);
  }

  void copier_is_at(IpAddress ip) {
    PeerInfo peer;
    peer.node_id = "copier-1";
    peer.machine_name = "Copier";
    peer.address = SocketAddress{ip, 9};
    std::lock_guard lock(mutex_);
    peer_ = peer;
  }

  FileOffer copy(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    auto offer = copier_->register_local_copy(texts);
    EXPECT_TRUE(offer);
    return offer.value_or(FileOffer{});
  }

  std::expected<std::vector<std::string>, std::string> paste(const FileOffer& offer) {
    return paster_->make_paste_provider(kCopierIp, offer)();
  }

  fs::path pasted(const FileOffer& offer) const {
    return pasted_folder(paster_dir_ / "data") / offer.offer_id;
  }

  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::size_t logged(std::string_view part) {
    std::lock_guard lock(mutex_);
    return std::count_if(log_.begin(), log_.end(),
                         [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  TempDir copier_dir_, paster_dir_;
  std::shared_ptr<ClipFiles> copier_, paster_;
  std::map<std::string, PeerHandler> handlers_;
  Handler serve_;
  std::atomic<int> sessions_opened_{0};
  std::atomic<std::chrono::steady_clock::duration> clock_{std::chrono::hours(1)};
  std::optional<std::uint64_t> free_bytes_;
  std::mutex mutex_;
  std::optional<PeerInfo> peer_;                  // guarded by mutex_
  std::function<void()> before_piece_;            // guarded by mutex_
  std::vector<std::string> log_, notices_;        // guarded by mutex_
  std::vector<std::thread> servers_;
};

// A copied folder tree with what must not travel in it.
fs::path make_project(const TempDir& dir) {
  const fs::path project = dir / "home" / "Project";
  write(project / "src" / "main.c", "int main() { return 0; }\n");
  write(project / "src" / "deep" / "data.bin", random_bytes_text(700 << 10, 1));
  fs::create_directories(project / "docs" / "empty");
  write(project / "bad:name.txt", "not portable");
  fs::create_symlink(project / "src", project / "link");
  fs::create_symlink("/etc/passwd", project / "passwd");
  EXPECT_TRUE(set_mtime(project / "src" / "main.c", 1600000000));
  EXPECT_TRUE(set_mtime(project / "src" / "deep" / "data.bin", 1600000001));
  return project;
}

TEST_F(ClipFilesTest, PastedTreeIsByteIdenticalWithTimesAndWithoutLinksOrBadNames) {
  const fs::path project = make_project(copier_dir_);
  const fs::path notes = copier_dir_ / "home" / "notes.txt";
  write(notes, "notes");
  EXPECT_TRUE(set_mtime(notes, 1500000000));
  FileOffer offer = copy({project, notes});
  EXPECT_EQ(offer.offer_id.size(), 16u);
  EXPECT_EQ(offer.offer_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(offer.node_id, "copier-1");
  EXPECT_EQ(offer.machine, "Copier");
  ASSERT_EQ(offer.items.size(), 2u);
  EXPECT_EQ(offer.items[0].name, "Project");
  EXPECT_TRUE(offer.items[0].is_dir);
  EXPECT_EQ(offer.items[0].files, 2u);
  EXPECT_EQ(offer.items[0].size, 25u + (700 << 10));
  EXPECT_EQ(offer.file_count, 3u);

  copier_is_at(kCopierIp);
  auto paths = paste(offer);
  ASSERT_TRUE(paths) << paths.error();
  const fs::path into = pasted(offer);
  EXPECT_EQ(*paths, (std::vector<std::string>{(into / "Project").string(),
                                              (into / "notes.txt").string()}));
  EXPECT_EQ(file_tree(into), (std::vector<std::string>{"Project/", "Project/docs/",
                                                  "Project/docs/empty/", "Project/src/",
                                                  "Project/src/deep/", "Project/src/deep/data.bin",
                                                  "Project/src/main.c", "notes.txt"}));
  for (const char* rel : {"src/main.c", "src/deep/data.bin"}) {
    EXPECT_EQ(bytes_of(into / "Project" / rel), bytes_of(project / rel)) << rel;
    EXPECT_EQ(mtime_of(into / "Project" / rel), mtime_of(project / rel)) << rel;
  }
  EXPECT_EQ(bytes_of(into / "notes.txt"), "notes");
  EXPECT_EQ(mtime_of(into / "notes.txt"), 1500000000);

  auto records = paster_->transfers();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (TransferRecord{offer.offer_id, "Copier", "2 items", offer.total_bytes,
                                        offer.total_bytes, 3, 3, "done", ""}));
  EXPECT_EQ(logged("[Clipboard] Fetched 2 items (3 files, 716830 bytes) from Copier."), 1u);
  EXPECT_TRUE(notices().empty());

  // Pasting again costs nothing; once a file is gone, everything is fetched anew.
  EXPECT_EQ(paste(offer), paths);
  EXPECT_EQ(sessions_opened_.load(), 1);
  EXPECT_EQ(logged("Fetched"), 1u);
  fs::remove(into / "notes.txt");
  write(into / "Project" / "stray.txt", "left from before");
  EXPECT_EQ(paste(offer), paths);
  EXPECT_EQ(sessions_opened_.load(), 2);
  EXPECT_FALSE(fs::exists(into / "Project" / "stray.txt"));
  EXPECT_EQ(bytes_of(into / "notes.txt"), "notes");
}

// Whatever the sender's files allowed and whatever the umask, a paste is for this user alone.
TEST_F(ClipFilesTest, PastedFilesAndFoldersArePrivate) {
  const fs::path project = make_project(copier_dir_);
  fs::permissions(project / "src" / "main.c", fs::perms::all);
  FileOffer offer = copy({project});
  copier_is_at(kCopierIp);
  const mode_t was = ::umask(022);
  auto paths = paste(offer);
  ::umask(was);
  ASSERT_TRUE(paths) << paths.error();
  const fs::path pasted_root = pasted(offer).parent_path();
  std::vector<fs::path> all = {pasted_root};
  for (const auto& entry : fs::recursive_directory_iterator(pasted_root)) {
    all.push_back(entry.path());
  }
  EXPECT_GT(all.size(), 5u);
  for (const fs::path& path : all) {
    const auto status = fs::symlink_status(path);
    EXPECT_EQ(status.permissions() & fs::perms::all,
              status.type() == fs::file_type::directory
                  ? fs::perms::owner_all
                  : fs::perms::owner_read | fs::perms::owner_write)
        << path;
  }
}

TEST_F(ClipFilesTest, WhatACopyOffers) {
  const fs::path home = copier_dir_ / "home";
  for (const char* dir : {"one", "two", "three"}) write(home / dir / "report.txt", dir);
  fs::rename(home / "three" / "report.txt", home / "three" / "Report.TXT");
  FileOffer named = copy({home / "one" / "report.txt", home / "two" / "report.txt",
                          home / "three" / "Report.TXT", home / "one/"});
  std::vector<std::string> names;
  for (const auto& item : named.items) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"report.txt", "report (2).txt", "Report (3).TXT",
                                             "one"}));

  fs::create_directories(home / "empty");
  FileOffer empty = copy({home / "empty"});
  ASSERT_EQ(empty.items.size(), 1u);
  EXPECT_EQ(empty.items[0].size, 0u);
  EXPECT_EQ(empty.items[0].files, 0u);

  fs::create_symlink(home / "one", home / "linked");
  EXPECT_FALSE(copier_->register_local_copy({(home / "linked").string(), "/", "no/such/file"}));

  // Files pasted here are not offered again on their own, only with something else.
  const fs::path pasted_file = pasted_folder(copier_dir_ / "data") / "abc" / "x.txt";
  write(pasted_file, "pasted");
  EXPECT_FALSE(copier_->register_local_copy({pasted_file.string()}));
  EXPECT_FALSE(copier_->register_local_copy(
      {(copier_dir_ / "data" / "Pasted" / "." / "abc" / ".." / "abc" / "x.txt").string()}));
  EXPECT_EQ(copy({pasted_file, home / "one" / "report.txt"}).items.size(), 2u);
}

// A request on a session to the copier, as the pasting computer sends it.
struct Asked {
  std::string kind;   // the reply's "t"
  std::string error;  // its "err"
  std::string body;   // the bytes after a "file" reply
};

class ClipRequestTest : public ClipFilesTest {
 protected:
  Asked ask(const std::string& kind, std::optional<std::string> id,
            std::optional<std::string> path) {
    auto session = open_session();
    EXPECT_TRUE(session);
    WireMessage request = WireMessage::create(kind);
    request.id = std::move(id);
    request.p = std::move(path);
    EXPECT_TRUE((*session)->send(request));
    auto reply = (*session)->receive();
    EXPECT_TRUE(reply);
    if (!reply) return {};
    Asked out{reply->t, reply->err.value_or(""), ""};
    if (reply->t == "file") {
      out.body.resize(static_cast<std::size_t>(reply->size));
      std::size_t got = 0;
      while (got < out.body.size()) {
        auto n = (*session)->read_raw(
            {reinterpret_cast<std::uint8_t*>(out.body.data()) + got, out.body.size() - got});
        if (!n || *n == 0) break;
        got += *n;
      }
      out.body.resize(got);
    }
    if (kind == "clip_list" && reply->files) out.body = json_to_text(*reply->files);
    return out;
  }
};

TEST_F(ClipRequestTest, OnlyWhatIsInTheCopyIsServed) {
  const fs::path project = make_project(copier_dir_);
  write(copier_dir_ / "home" / "outside.txt", "outside");
  fs::create_symlink(project / "src" / "main.c", copier_dir_ / "home" / "main-link");
  FileOffer offer = copy({project, copier_dir_ / "home" / "main-link"});
  const std::string id = offer.offer_id;

  Asked listed = ask("clip_list", id, std::nullopt);
  ASSERT_EQ(listed.kind, "clip_list");
  auto parsed = parse_json(listed.body);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"Project", "Project/docs", "Project/docs/empty",
                                            "Project/src", "Project/src/deep",
                                            "Project/src/deep/data.bin", "Project/src/main.c"}));
  EXPECT_EQ((*parsed)["Project/src/main.c"]["mtime"], 1600000000);
  EXPECT_EQ((*parsed)["Project/src/main.c"]["size"], 25);

  Asked file = ask("clip_get", id, "Project/src/main.c");
  EXPECT_EQ(file.kind, "file");
  EXPECT_EQ(file.body, "int main() { return 0; }\n");

  struct Case {
    const char* kind;
    std::optional<std::string> id;
    std::optional<std::string> path;
    std::string error;
  };
  const std::string gone = "That copy is no longer available. Copy it again.";
  const std::string not_part = "not part of that copy";
  const std::vector<Case> cases = {
      {"clip_get", id, "Project/../outside.txt", not_part},
      {"clip_get", id, "Project/src/../../outside.txt", not_part},
      {"clip_get", id, (copier_dir_ / "home" / "outside.txt").string(), not_part},
      {"clip_get", id, "Project\\src\\main.c", not_part},
      {"clip_get", id, "Project/link/main.c", not_part},
      {"clip_get", id, "Project/passwd", not_part},
      {"clip_get", id, "Project/bad:name.txt", not_part},
      {"clip_get", id, "Project/src", not_part},
      {"clip_get", id, "Project/src/missing.c", not_part},
      {"clip_get", id, "outside.txt", not_part},
      {"clip_get", id, "main-link", not_part},
      {"clip_get", id, "", not_part},
      {"clip_get", id, std::nullopt, not_part},
      {"clip_get", "0000000000000000", "Project/src/main.c", gone},
      {"clip_get", std::nullopt, "Project/src/main.c", gone},
      {"clip_list", "other", std::nullopt, gone},
  };
  for (const Case& c : cases) {
    Asked answer = ask(c.kind, c.id, c.path);
    EXPECT_EQ(answer.kind, "err") << c.path.value_or("(none)");
    EXPECT_EQ(answer.error, c.error) << c.path.value_or("(none)");
  }

  // A folder swapped for a link after the copy leads nowhere.
  fs::rename(project / "src", copier_dir_ / "home" / "src-moved");
  fs::create_symlink(copier_dir_ / "home" / "src-moved", project / "src");
  EXPECT_EQ(ask("clip_get", id, "Project/src/main.c").error, not_part);
  fs::rename(project, copier_dir_ / "home" / "Project-moved");
  fs::create_symlink(copier_dir_ / "home" / "Project-moved", project);
  EXPECT_EQ(ask("clip_get", id, "Project/docs").error, not_part);
  EXPECT_EQ(ask("clip_list", id, std::nullopt).body, "{}");

  // Eight hours after the copy it is no longer served.
  clock_.store(clock_.load() + std::chrono::hours(8));
  EXPECT_EQ(ask("clip_list", id, std::nullopt).error, gone);
}

TEST_F(ClipFilesTest, AFileThatShrinksWhileSentFailsThePasteAndLeavesNoHalfFile) {
  const fs::path big = copier_dir_ / "home" / "big.bin";
  write(big, random_bytes_text(1 << 20, 2));
  FileOffer offer = copy({big});
  int pieces = 0;
  {
    std::lock_guard lock(mutex_);
    before_piece_ = [&] {
      if (++pieces == 2) fs::resize_file(big, 300 << 10);
    };
  }
  copier_is_at(kCopierIp);
  auto pasted_paths = paste(offer);
  ASSERT_FALSE(pasted_paths);
  EXPECT_TRUE(pasted_paths.error().starts_with("big.bin: the connection broke ("))
      << pasted_paths.error();
  EXPECT_EQ(file_tree(pasted(offer)), std::vector<std::string>{});
  auto records = paster_->transfers();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, "failed");
  EXPECT_EQ(records[0].error, pasted_paths.error());
  EXPECT_EQ(notices(), (std::vector<std::string>{"Could not paste big.bin from Copier: " +
                                                 pasted_paths.error()}));
  EXPECT_EQ(logged("[Clipboard] Paste of big.bin from Copier failed: big.bin: the connection broke"),
            1u);
}

TEST_F(ClipFilesTest, RefusalsBeforeAnythingIsFetched) {
  write(copier_dir_ / "home" / "empty.txt", "");
  FileOffer offer = copy({copier_dir_ / "home" / "empty.txt"});

  // Not on the network, or no longer at the address the offer came from.
  EXPECT_EQ(paste(offer).error(), "Copier isn't on the network.");
  copier_is_at(IpAddress::v4(10, 0, 0, 99));
  EXPECT_EQ(paste(offer).error(), "Copier isn't on the network.");
  EXPECT_EQ(sessions_opened_.load(), 0);

  copier_is_at(kCopierIp);
  free_bytes_ = 15 << 20;
  EXPECT_EQ(paste(offer).error(), "not enough free space (1 MB needed, 15 MB free).");
  EXPECT_FALSE(fs::exists(pasted(offer)));
  EXPECT_TRUE(paster_->transfers().empty());
  EXPECT_EQ(notices().size(), 3u);

  // The copying computer's answer becomes the failure.
  free_bytes_.reset();
  copier_->register_local_copy({(copier_dir_ / "home" / "empty.txt").string()});
  EXPECT_EQ(paste(offer).error(), "That copy is no longer available. Copy it again.");
}

TEST_F(ClipFilesTest, TheNewestTenPastesAreListedAndLargeOnesAreAnnounced) {
  copier_is_at(kCopierIp);
  std::vector<std::string> offers;
  for (int i = 0; i < 11; ++i) {
    const fs::path file = copier_dir_ / "home" / ("f" + std::to_string(i) + ".txt");
    write(file, "x");
    FileOffer offer = copy({file});
    offers.push_back(offer.offer_id);
    ASSERT_TRUE(paste(offer));
  }
  auto records = paster_->transfers();
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records.front().offer, offers.back());
  EXPECT_EQ(records.back().offer, offers[1]);
  EXPECT_TRUE(notices().empty());

  const fs::path large = copier_dir_ / "home" / "large.bin";
  write(large, std::string(20 << 20, 'L'));
  ASSERT_TRUE(paste(copy({large})));
  EXPECT_EQ(notices(), (std::vector<std::string>{"Copying large.bin from Copier…",
                                                 "Copied large.bin from Copier."}));
}

TEST_F(ClipFilesTest, AHostileListWritesNothingOutsideThePasteFolder) {
  copier_is_at(kCopierIp);
  const std::string long_name = std::string(251, 'n') + ".txt";
  FileOffer offer{.items = {{"dir", true}, {long_name}}, .offer_id = "hostile", .machine = "Copier"};
  offer.node_id = "copier-1";
  std::vector<std::string> requested;
  serve_ = [&](PeerSession& session, const WireMessage& request) -> IoResult<> {
    if (request.t == "clip_list") {
      WireMessage reply = WireMessage::create("clip_list");
      reply.files = copy_entries_json({{"dir/inner/f.txt", 2, 1400000000, false},
                                       {"../escape.txt", 1, 0, false},
                                       {"/tmp/absolute.txt", 1, 0, false},
                                       {"dir/../../escape2.txt", 1, 0, false},
                                       {long_name, 3, 0, false},
                                       {"dir", 0, 0, true}});
      return session.send(reply);
    }
    requested.push_back(request.p.value_or(""));
    WireMessage reply = WireMessage::create("file");
    reply.size = request.p == long_name ? 3 : 2;
    if (auto sent = session.send(reply); !sent) return sent;
    const std::string body = request.p == long_name ? "abc" : "ok";
    if (auto sent = session.write_raw(veldrune::as_bytes(body)); !sent) return sent;
    return session.flush();
  };
  auto paths = paste(offer);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(requested, (std::vector<std::string>{"dir/inner/f.txt", long_name}));
  EXPECT_EQ(file_tree(pasted_folder(paster_dir_ / "data")),
            (std::vector<std::string>{"hostile/", "hostile/dir/", "hostile/dir/inner/",
                                      "hostile/dir/inner/f.txt", "hostile/" + long_name}));
  EXPECT_EQ(mtime_of(pasted(offer) / "dir" / "inner" / "f.txt"), 1400000000);
  EXPECT_EQ(file_tree(paster_dir_.path()), (std::vector<std::string>{
                                          "data/", "data/Pasted/", "data/Pasted/hostile/",
                                          "data/Pasted/hostile/dir/",
                                          "data/Pasted/hostile/dir/inner/",
                                          "data/Pasted/hostile/dir/inner/f.txt",
                                          "data/Pasted/hostile/" + long_name}));

  // A file the list puts where a folder is wanted, and one whose bytes stop short.
  serve_ = [&](PeerSession& session, const WireMessage& request) -> IoResult<> {
    if (request.t == "clip_list") {
      WireMessage reply = WireMessage::create("clip_list");
      reply.files = copy_entries_json({{"a", 1, 0, false}, {"a/b", 1, 0, false}});
      return session.send(reply);
    }
    WireMessage reply = WireMessage::create("file");
    reply.size = 1;
    if (auto sent = session.send(reply); !sent) return sent;
    if (auto sent = session.write_raw(veldrune::as_bytes("a")); !sent) return sent;
    return session.flush();
  };
  offer.offer_id = "clash";
  auto clash = paste(offer);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().starts_with("could not make a folder for a/b: ")) << clash.error();

  serve_ = [&](PeerSession& session, const WireMessage& request) -> IoResult<> {
    if (request.t == "clip_list") {
      WireMessage reply = WireMessage::create("clip_list");
      reply.files = copy_entries_json({{"short.bin", 10, 0, false}});
      return session.send(reply);
    }
    WireMessage reply = WireMessage::create("file");
    reply.size = 10;
    if (auto sent = session.send(reply); !sent) return sent;
    if (auto sent = session.write_raw(veldrune::as_bytes("abc")); !sent) return sent;
    (void)session.flush();
    return std::unexpected(IoError::other("gone"));
  };
  offer.offer_id = "short";
  auto cut = paste(offer);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "short.bin: the connection broke (the stream ended)");
  EXPECT_EQ(file_tree(pasted(offer)), std::vector<std::string>{});
}

// What the list announces bounds what is written: sizes that wrap when added up, and a file
// whose reply is longer than its entry, are refused before their bytes land.
TEST_F(ClipFilesTest, SizesThatDoNotAddUpAreRefusedBeforeAnythingIsWritten) {
  copier_is_at(kCopierIp);
  free_bytes_ = std::uint64_t{1} << 30;
  constexpr std::uint64_t kHalf = (std::uint64_t{1} << 63) - 1;  // the largest a list carries
  struct Case {
    const char* name;
    std::vector<CopyEntry> entries;
    std::int64_t reply_size;
    std::string error;
  };
  const Case cases[] = {
      {"a total past 2^64",
       {{"a.bin", kHalf, 0, false}, {"b.bin", kHalf, 0, false}, {"c.bin", 4, 0, false}},
       4,
       "not enough free space (17592186044416 MB needed, 1024 MB free)."},
      {"a reply longer than its entry",
       {{"a.bin", 2, 0, false}},
       1 << 20,
       "a.bin: unexpected reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> files_asked{0};
    serve_ = [&](PeerSession& session, const WireMessage& request) -> IoResult<> {
      if (request.t == "clip_list") {
        WireMessage reply = WireMessage::create("clip_list");
        reply.files = copy_entries_json(c.entries);
        return session.send(reply);
      }
      ++files_asked;
      WireMessage reply = WireMessage::create("file");
      reply.size = c.reply_size;
      if (auto sent = session.send(reply); !sent) return sent;
      const std::string body(static_cast<std::size_t>(c.reply_size), 'x');
      if (auto sent = session.write_raw(veldrune::as_bytes(body)); !sent) return sent;
      return session.flush();
    };
    FileOffer offer{.items = {{"a.bin"}}, .offer_id = "sizes", .machine = "Copier"};
    offer.node_id = "copier-1";
    auto pasted_paths = paste(offer);
    ASSERT_FALSE(pasted_paths);
    EXPECT_EQ(pasted_paths.error(), c.error);
    for (const std::string& left : file_tree(pasted_folder(paster_dir_ / "data"))) {
      EXPECT_TRUE(left.ends_with("/")) << "no file is left: " << left;
    }
  }
}

TEST(RemoveOldPastes, FoldersAndLinksOlderThanADay) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path pasted = pasted_folder(dir.path());
  write(pasted / "old" / "file.txt", "old");
  write(pasted / "new" / "file.txt", "new");
  write(pasted / "plain.txt", "kept");
  write(elsewhere / "target" / "keep.txt", "kept");
  fs::create_symlink(elsewhere / "target", pasted / "old-link");
  const std::int64_t day_and_more = std::time(nullptr) - 86400 - 60;
  EXPECT_TRUE(set_mtime(pasted / "old", day_and_more));
  EXPECT_TRUE(set_mtime(pasted / "plain.txt", day_and_more));
  EXPECT_TRUE(set_mtime(pasted / "old-link", day_and_more));
  remove_old_pastes(dir.path());
  EXPECT_EQ(file_tree(pasted), (std::vector<std::string>{"new/", "new/file.txt", "plain.txt"}));
  EXPECT_EQ(bytes_of(elsewhere / "target" / "keep.txt"), "kept");
  remove_old_pastes(dir / "missing");  // no Pasted folder: nothing to do
}

}  // namespace
}  // namespace veldrune
