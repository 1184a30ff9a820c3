#include "daemon/engine/engine_services.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/testing/services_computer.hpp"
#include "daemon/fake_platform.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Computer;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

// The generation of a running folder's index.
std::int64_t gen_of(EngineServices& services, const std::string& id) {
  auto folder = find_folder(services.folder_sync(), id);
  if (!folder) return -1;
  std::lock_guard lock(folder->index_lock);
  return folder->index.gen;
}

std::string sha_prefix(const std::string& text) {
  auto digest = sha256(text);
  std::string hex;
  for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST(FoldersGeneration, IsEmptyWithoutFoldersAndHashesIdsWithGenerations) {
  EXPECT_EQ(folders_generation({}), "");
  EXPECT_EQ(folders_generation({{"a", "A", "", 3}, {"b", "B", "", 5}}), sha_prefix("a:3,b:5"));
  EXPECT_EQ(sha_prefix("a:3,b:5").size(), 16u);
}

TEST(EngineServicesFolders, RefusalsChangeNothing) {
  Computer c("A1");
  const fs::path file = c.home.path() / "notes.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string id;
    std::string expected;
  } joins[] = {
      {"", "Unknown folder."},
      {"ab-cd", "Unknown folder."},
      {std::string(65, 'a'), "Unknown folder."},
      {"caf\xc3\xa9", "Unknown folder."},
  };
  for (const auto& [id, expected] : joins) {
    EXPECT_EQ(c.services->join_folder(id, "L", "", (c.home.path() / "x").string()), expected) << id;
  }
  EXPECT_EQ(c.services->share_folder((c.home.path() / "missing").string()),
            "That folder does not exist.");
  EXPECT_EQ(c.services->share_folder("relative/path"), "The folder must be a full path.");
  EXPECT_TRUE(c.services->share_folder(c.home.path().string()).has_value());
  EXPECT_FALSE(fs::exists(folders_json_path(sync_dir(c.data.path()))));
  EXPECT_EQ(json_to_text(c.services->folders_json()), "[]");
}

TEST(EngineServicesFolders, ShareShowsLeaveRemovesAndLoadRestarts) {
  const fs::path docs_name = "Docs";
  TempDir data;
  std::string id;
  {
    Computer c("A1");
    const fs::path docs = c.home.path() / docs_name;
    fs::create_directories(docs);
    ASSERT_EQ(c.services->share_folder(docs.string() + "/"), std::nullopt);
    J view = c.services->folders_json();
    auto parsed = parse_json(json_to_text(view));
    ASSERT_TRUE(parsed && parsed->size() == 1);
    const auto& row = (*parsed)[0];
    id = row["id"].get<std::string>();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(row["label"], "Docs");
    EXPECT_EQ(row["path"], docs.string());
    EXPECT_EQ(row["status"], "Not synced anywhere else yet");
    EXPECT_EQ(json_to_text(view).find("\"files\":0,\"folders\":0,\"bytes\":0,\"peers\":[]") !=
                  std::string::npos,
              true);
    EXPECT_GE(c.state_changes->load(), 1);
    EXPECT_EQ(c.log->count("[Sync] Now syncing \"Docs\" at " + docs.string()), 1u);
    EXPECT_EQ(c.services->join_folder(id, "Docs", "", (c.home.path() / "Other").string()),
              "This folder is already synced here.");
    // The announcement carries the generation of the one folder.
    PeerInfo announced;
    c.services->fill_announcement(announced);
    EXPECT_EQ(announced.folders_gen, sha_prefix(fmt::format("{}:{}", id, gen_of(*c.services, id))));

    // A folder whose path went away stays listed as not found.
    fs::remove_all(docs);
    EXPECT_NE(json_to_text(c.services->folders_json()).find("Folder not found"), std::string::npos);

    c.services->leave_folder(id);
    EXPECT_EQ(json_to_text(c.services->folders_json()), "[]");
    auto saved = read_file(folders_json_path(sync_dir(c.data.path())));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, "[]");
  }
}

TEST(EngineServicesFolders, LoadFoldersStartsSavedFoldersAndKeepsABrokenFileAside) {
  Computer c("A1");
  const fs::path sync = sync_dir(c.data.path());
  const fs::path docs = c.home.path() / "Docs";
  fs::create_directories(docs);
  ASSERT_TRUE(save_folders_json(sync, {{"abc123", "Docs", docs.string(), "Docs"}}));
  c.services->load_folders();
  PeerInfo announced;
  c.services->fill_announcement(announced);
  EXPECT_EQ(announced.folders_gen,
            sha_prefix(fmt::format("abc123:{}", gen_of(*c.services, "abc123"))));
  EXPECT_GT(gen_of(*c.services, "abc123"), 0) << "a fresh index starts at the current time";
  EXPECT_NE(json_to_text(c.services->folders_json()).find("\"id\":\"abc123\""), std::string::npos);

  Computer broken("B1");
  const fs::path file = folders_json_path(sync_dir(broken.data.path()));
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"id":"x"})";
  broken.services->load_folders();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(file.string() + ".broken"));
  EXPECT_EQ(broken.log->count(
                "[Sync] folders.json unreadable, kept as folders.json.broken: not an array"),
            1u);
  EXPECT_EQ(json_to_text(broken.services->folders_json()), "[]");
}

// Counts in `asked` each reading of the computer's folder list.
void count_folder_readings(Computer& computer, std::atomic<int>& asked) {
  auto original = computer.peers->find_handler("folders");
  ASSERT_TRUE(original);
  computer.peers->register_handler(
      "folders", kAccessTools,
      [&asked, handler = original->handler](PeerSession& s, const WireMessage& m) {
        ++asked;
        return (*handler)(s, m);
      });
}

// Two computers on loopback: B reads A's folder list when it first sees A, shows the folder
// as offered, and does not ask again within a minute for the same generation.
TEST(EngineServicesFolders, PeerSeenReadsTheOtherComputersListOncePerGeneration) {
  Computer a("A1");
  Computer b("B1");
  a.listen();
  const fs::path docs = a.home.path() / "Projects";
  fs::create_directories(docs);
  ASSERT_EQ(a.services->share_folder(docs.string()), std::nullopt);

  std::atomic<int> asked{0};
  count_folder_readings(a, asked);

  PeerInfo seen = a.as_seen();
  b.services->peer_seen(seen);
  ASSERT_TRUE(eventually([&] {
    return json_to_text(b.services->offered_folders_json()).find("Projects") != std::string::npos;
  }));
  auto offered = parse_json(json_to_text(b.services->offered_folders_json()));
  ASSERT_TRUE(offered && offered->size() == 1);
  EXPECT_EQ((*offered)[0]["label"], "Projects");
  EXPECT_EQ((*offered)[0]["rel"], "Projects");
  EXPECT_EQ((*offered)[0]["from"], "Computer A1");
  EXPECT_EQ((*offered)[0]["default_path"], (b.home.path() / "Projects").string());
  EXPECT_EQ(b.log->count("[Sync] Peer Computer A1 at 127.0.0.1:"), 1u);

  b.services->peer_seen(seen);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(asked.load(), 1);

  // A new generation is read again; once B syncs the folder, A is listed with it.
  seen.folders_gen = "0000000000000001";
  b.services->peer_seen(seen);
  ASSERT_TRUE(eventually([&] { return asked.load() == 2; }));
  const std::string id = (*offered)[0]["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(b.services->folder_sync().mutex);
    auto& peer = b.services->folder_sync().peers.begin()->second;
    return !peer.running && peer.gen_at_contact == "0000000000000001";
  }));
  ASSERT_EQ(
      b.services->join_folder(id, "Projects", "Projects", (b.home.path() / "Projects").string()),
      std::nullopt);
  EXPECT_EQ(json_to_text(b.services->offered_folders_json()), "[]");
  auto folders = parse_json(json_to_text(b.services->folders_json()));
  ASSERT_TRUE(folders && folders->size() == 1);
  EXPECT_EQ((*folders)[0]["peers"], nlohmann::json::array({"Computer A1"}));
  EXPECT_EQ((*folders)[0]["status"], "Up to date");

  // Forgetting A drops what B knew of it.
  b.services->sync_forget_peer("a1");
  EXPECT_EQ((*parse_json(json_to_text(b.services->folders_json())))[0]["status"],
            "Not synced anywhere else yet");
}

// A renewal (the same heartbeat again, with nothing judged anew) still reads an accepted
// computer's folder list once the last reading is a minute old; a computer the user did not
// accept is never read.
TEST(EngineServicesFolders, ARenewalReadsAnAcceptedComputerWhenItsListIsDue) {
  struct Case {
    const char* what;
    bool accepted;
    bool aged;  // the last reading made a minute old before the renewal
    int asked;  // readings of A's list in all
  };
  const Case cases[] = {
      {"accepted, read a moment ago", true, false, 1},
      {"accepted, read a minute ago", true, true, 2},
      {"not accepted", false, true, 0},
  };
  for (const Case& c : cases) {
    Computer a("A1");
    a.listen();
    std::atomic<int> asked{0};
    count_folder_readings(a, asked);
    Computer b("B1", false, kAccessTools, [&](ServicesContext& context) {
      context.accepted = [accepted = c.accepted](const std::string&, const std::string&) {
        return accepted;
      };
    });
    auto with_peers = [&](auto look) {
      std::lock_guard lock(b.services->folder_sync().mutex);
      return look(b.services->folder_sync().peers);
    };
    // A reading is marked running before peer_seen or peer_renewed returns: once none runs,
    // every reading started has been answered.
    auto none_running = [&] {
      return with_peers([](auto& peers) {
        return std::ranges::none_of(peers, [](const auto& entry) { return entry.second.running; });
      });
    };
    const PeerInfo seen = a.as_seen();
    b.services->peer_seen(seen);
    ASSERT_TRUE(eventually([&] { return none_running() && asked.load() == (c.accepted ? 1 : 0); }))
        << c.what;
    if (c.aged) {
      with_peers([](auto& peers) {
        for (auto& entry : peers)
          entry.second.last_contact = std::chrono::steady_clock::now() - 61s;
        return true;
      });
    }
    b.services->peer_renewed(seen);
    ASSERT_TRUE(eventually(none_running)) << c.what;
    EXPECT_EQ(asked.load(), c.asked) << c.what;
  }
}

TEST(EngineServicesFolders, AComputerWithoutAServicesPortIsNeverAsked) {
  Computer a("A1");
  Computer b("B1");
  PeerInfo helper = a.as_seen();
  helper.services_port = 0;  // how the login-window helper announces itself
  b.services->peer_seen(helper);
  b.services->peer_seen(helper);
  std::lock_guard lock(b.services->folder_sync().mutex);
  EXPECT_TRUE(b.services->folder_sync().peers.empty());
  EXPECT_EQ(b.log->count("[Sync] Peer"), 0u);
}

TEST(FolderReadingRetry, DoublesFromTenSecondsUpToFiveMinutes) {
  const std::vector<std::pair<int, int>> cases = {{1, 10},  {2, 20},  {3, 40},  {4, 80},
                                                  {5, 160}, {6, 300}, {7, 300}, {1000, 300}};
  for (auto [failures, seconds] : cases) {
    EXPECT_EQ(folder_reading_retry_delay(failures).count(), seconds) << failures;
  }
}

// A computer that refuses this one's readings is asked less and less often, until it has
// news: a new folder generation or address.
TEST(EngineServicesFolders, RefusedReadingsBackOffUntilTheComputerHasNews) {
  Computer a("A2", false, /*grant=*/0);
  Computer b("B2");
  a.listen();
  const std::string refused = "Computer A2 does not allow folder sync";
  auto entry = [&](auto look) {
    std::lock_guard lock(b.services->folder_sync().mutex);
    return look(b.services->folder_sync().peers.begin()->second);
  };
  auto seconds_to_retry = [&] {
    return entry([](const FolderPeer& p) {
      return p.retry_at ? std::chrono::ceil<std::chrono::seconds>(*p.retry_at -
                                                                  std::chrono::steady_clock::now())
                              .count()
                        : -1;
    });
  };
  auto settled = [&](std::size_t refusals) {
    return eventually([&] {
      return b.log->count(refused) == refusals &&
             !entry([](const FolderPeer& p) { return p.running; });
    });
  };

  PeerInfo seen = a.as_seen();
  b.services->peer_seen(seen);
  ASSERT_TRUE(settled(1));
  EXPECT_EQ(seconds_to_retry(), 10);
  b.services->peer_seen(seen);  // the same heartbeat again: nothing to ask yet
  ASSERT_TRUE(settled(1));

  entry([](FolderPeer& p) { return p.retry_at = std::chrono::steady_clock::now(); });
  b.services->peer_seen(seen);
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(seconds_to_retry(), 20);

  seen.folders_gen = "0000000000000001";  // news: asked at once, and the wait grows on
  b.services->peer_seen(seen);
  ASSERT_TRUE(settled(3));
  EXPECT_EQ(seconds_to_retry(), 40);
}

TEST(EngineServicesClipboard, AnnouncesOnlyAnOtherThanUsualPortAndRestartsOnlyOnChange) {
  Computer c("A1");
  c.services->start_clipboard_sync(0);
  ASSERT_EQ(c.log->count("[ClipboardSync] Started. Listening on TCP port "), 1u);
  PeerInfo announced;
  c.services->fill_announcement(announced);
  EXPECT_NE(announced.clip_port, 0);
  const std::uint16_t first = announced.clip_port;

  // The same port again changes nothing.
  c.services->start_clipboard_sync(0);
  EXPECT_EQ(c.log->count("[ClipboardSync] Started."), 1u);

  // Another port: the old service stops before the new one listens.
  c.services->start_clipboard_sync(first);
  ASSERT_EQ(c.log->count("[ClipboardSync] Started."), 1u) << "same port as the running one";
  c.services->start_clipboard_sync(kClipboardPort);
  EXPECT_EQ(c.log->count("[ClipboardSync] Started."), 2u);
  EXPECT_LT(c.log->last("[ClipboardSync] Stopped."), c.log->last("[ClipboardSync] Started."));
  c.services->fill_announcement(announced);
  // 54323 is announced as 0; a fallback port is announced as itself.
  EXPECT_TRUE(announced.clip_port == 0 || announced.clip_port == 54327 ||
              announced.clip_port == 54328);

  // Peers handed over before or after the start reach the service once per change.
  ClipboardPeer peer{"B1", "key-B1", {IpAddress::v4(10, 0, 0, 2), 54323}};
  c.services->set_clipboard_peers({peer});
  c.services->set_clipboard_peers({peer});
  EXPECT_EQ(c.log->count("[ClipboardSync] Peer list updated: 1 peer(s)."), 1u);

  c.services->stop_clipboard_sync();
  c.services->fill_announcement(announced);
  EXPECT_EQ(announced.clip_port, 0);
}

TEST(EngineServicesSound, ReceiverListensWhenPlayingHereAndTheSenderFollowsThePlan) {
  EXPECT_EQ(Computer("A0").services->sound_receiver(), nullptr);
  Computer c("A1", true);
  ASSERT_NE(c.services->sound_receiver(), nullptr);
  SoundPlan play;
  play.play_here = true;
  play.senders = {IpAddress::v4(10, 0, 0, 7), IpAddress::v4(10, 0, 0, 8)};
  c.services->start_audio(play);
  SoundReceiver& receiver = *c.services->sound_receiver();
  ASSERT_TRUE(receiver.running());
  EXPECT_EQ(c.log->count("[Audio] Playing sound from the computer on screen through this "
                         "computer's speakers (UDP "),
            1u);
  EXPECT_TRUE(receiver.playback().stats().playing);
  EXPECT_EQ(receiver.playback().stats().source, IpAddress::v4(10, 0, 0, 7));
  PeerInfo announced;
  c.services->fill_announcement(announced);
  EXPECT_EQ(announced.audio_port, receiver.port());

  SoundPlan send;
  send.send_to = SocketAddress{IpAddress::loopback_v4(), 9};
  c.services->start_audio(send);
  EXPECT_FALSE(receiver.running());
  EXPECT_EQ(c.log->count("capture start"), 1u);
  c.services->fill_announcement(announced);
  EXPECT_EQ(announced.audio_port, 0);
  c.services->start_audio(send);  // the same plan again leaves the sender alone
  EXPECT_EQ(c.log->count("capture start"), 1u);

  // Back to playing: capture stops before the receiver listens again.
  c.services->start_audio(play);
  EXPECT_TRUE(receiver.running());
  EXPECT_GE(c.log->last("capture stop"), 0);
  EXPECT_LT(c.log->last("capture stop"), c.log->last("[Audio] Playing sound"));
  EXPECT_EQ(c.log->count("[Audio] Stopped sending sound (0 packets, 0.00 MB since start)."), 1u);

  c.services->shutdown();
  EXPECT_FALSE(receiver.running());
}

TEST(EngineServicesInstallPage, StartsOnceAndIsNamedByTheResponderOrElseByThisComputer) {
  struct NamedResponder final : MdnsResponder {
    std::string name_ = "veldrune.local";
    const std::string& name() const override { return name_; }
  };
  using Started = std::expected<std::unique_ptr<MdnsResponder>, std::string>;
  struct Case {
    const char* what;
    bool responder_works;
    std::string host;
  };
  const Case cases[] = {
      {"no responder", false, "veldrune-desk-one.local"},
      {"the responder's name", true, "veldrune.local"},
  };
  for (const Case& c : cases) {
    // A responder of the test's own: no multicast leaves this process.
    Computer computer("A1", false, kAccessTools, [&](ServicesContext& context) {
      context.start_name_responder = [works = c.responder_works](const std::string&,
                                                                 MdnsResponder::Log) -> Started {
        if (!works) return std::unexpected("The name responder is not built yet.");
        return std::make_unique<NamedResponder>();
      };
    });
    auto& services = computer.services;
    auto address = services->set_install_page(true, "Desk One");
    ASSERT_TRUE(address) << c.what;
    EXPECT_TRUE(address->starts_with("http://" + c.host + ":")) << c.what << ": " << *address;
    EXPECT_EQ(services->set_install_page(true, "Desk One"), address) << c.what;
    EXPECT_EQ(computer.log->count("[Rollout] Install page on port "), 1u) << c.what;
    EXPECT_EQ(computer.log->count(
                  "[Rollout] Could not start the install page: The name responder is not built yet."),
              c.responder_works ? 0u : 1u)
        << c.what;
    EXPECT_EQ(services->set_install_page(false, ""), std::nullopt);
    EXPECT_EQ(services->set_install_page(false, ""), std::nullopt);
  }
}

TEST(EngineServicesMonitorCheck, FollowsThePlatformsDisplaysAndCannotTellYet) {
  Computer c("A1");
  EXPECT_TRUE(c.services->monitor_check_available()) << "the test platform has displays";
  EXPECT_FALSE(c.services->monitor_check_running());
  PeerInfo other;
  other.machine_name = "Other";
  EXPECT_EQ(c.services->run_monitor_check(other), kCheckUnknown);
}

}  // namespace
}  // namespace veldrune

namespace veldrune {
namespace {

TEST(EngineServicesSsh, EnableAnnouncesDisableForgetsEveryPeer) {
  if (!std::filesystem::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "no ssh-keygen";
  Computer c("A1");
  ASSERT_EQ(c.services->ssh_enable(), std::nullopt);
  EXPECT_EQ(c.announcements->load(), 1);
  PeerInfo announced;
  c.services->fill_announcement(announced);
  EXPECT_TRUE(announced.ssh);

  SshPeer peer;
  peer.machine = "Other";
  peer.alias = "other";
  peer.address = "10.0.0.5";
  {
    std::lock_guard lock(c.services->ssh().mutex);
    upsert_ssh_peer(c.services->ssh().peers, "B1", peer);
    upsert_ssh_peer(c.services->ssh().peers, "C1", peer);
    c.services->ssh().status[ssh_node_key("B1")] = "unreachable";
  }
  c.services->ssh_forget_peer("b1");
  {
    std::lock_guard lock(c.services->ssh().mutex);
    EXPECT_EQ(c.services->ssh().peers.size(), 1u);
    EXPECT_TRUE(c.services->ssh().status.empty());
  }

  c.services->ssh_disable();
  EXPECT_EQ(c.announcements->load(), 2);
  {
    std::lock_guard lock(c.services->ssh().mutex);
    EXPECT_FALSE(c.services->ssh().enabled);
    EXPECT_TRUE(c.services->ssh().peers.empty());
  }
  PeerInfo listed;
  listed.node_id = "C1";
  listed.machine_name = "Other";
  listed.services_port = 54324;
  auto view = c.services->ssh_state_json({listed});
  ASSERT_TRUE(view);
  EXPECT_NE(json_to_text(*view).find("\"state\":\"SSH is off here\""), std::string::npos);
}

// Trading SSH keys authorises the other computer to log in here, and a folder list read from
// it may be joined: only a computer this one's user accepted is contacted for either, whatever
// the other side allows. Others are not even remembered.
TEST(EngineServicesSsh, ExchangesKeysOnlyWithComputersThisOneSharesToolsWith) {
  if (!std::filesystem::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "no ssh-keygen";
  for (AccessBits grant : {AccessBits{0}, kAccessTools}) {
    Computer c("A1", false, grant);
    ASSERT_EQ(c.services->ssh_enable(), std::nullopt);
    PeerInfo other;
    other.node_id = "B1";
    other.machine_name = "Other";
    other.address = SocketAddress{IpAddress::loopback_v4(), 54321};
    other.services_port = 1;  // nothing listens: the exchange fails at once
    other.ssh = true;
    c.services->peer_seen(other);
    {
      std::lock_guard lock(c.services->ssh().mutex);
      EXPECT_EQ(c.services->ssh().attempts.contains(ssh_node_key("B1")), grant != 0) << grant;
    }
    {
      std::lock_guard lock(c.services->folder_sync().mutex);
      EXPECT_EQ(c.services->folder_sync().peers.contains(peer_key("B1")), grant != 0) << grant;
    }
    EXPECT_EQ(c.log->count("[Sync] Peer Other"), grant != 0 ? 1u : 0u) << grant;
    // The exchange writes into this computer's home folder: let it end first.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(c.services->ssh().mutex);
      return c.services->ssh().in_progress.empty();
    }));
  }
}

}  // namespace
}  // namespace veldrune
