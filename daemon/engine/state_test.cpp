#include "daemon/engine/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/testing/test_engine.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr Ticks kStateNow = kUnixEpochTicks + 1'700'000'000LL * kTicksPerSecond;

std::vector<std::string> keys_of(const J& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.members()) keys.push_back(member.key);
  return keys;
}

// The writer's text form of these characters: it escapes "+" and "'".
std::string as_written(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '+')
      out += "\\u002B";
    else if (c == '\'')
      out += "\\u0027";
    else
      out += c;
  }
  return out;
}

StateSources plain_sources() {
  StateSources s;
  s.config.NodeId = "me";
  s.config.MachineName = "Me";
  s.os = "linux";
  s.now = kStateNow;
  s.recovered_path = "/d/Recovered files";
  s.folders = J::array();
  s.network_folders = J::array();
  s.screen_layout = J::object();
  s.version = "1.7.10";
  return s;
}

TEST(StateDocument, TopLevelKeysInOrder) {
  const std::vector<std::string> expected = {
      "node_id",         "machine_name",  "os",
      "identity",        "monitor",       "monitor_identified",
      "monitor_check",   "services_port", "updated_utc",
      "recovered_path",  "computers",     "folders",
      "network_folders", "peers",         "ssh",
      "account",         "site",          "network",
      "settings_policy", "settings_sync", "flash",
      "signin",          "update",        "shortcuts",
      "clipboard_sync",  "input_sharing", "monitor_group_override",
      "screen_layout",   "setup",         "sound",
      "transfers",       "results"};
  StateSources s = plain_sources();
  EXPECT_EQ(keys_of(build_state_document(s)), expected);
  s.permissions = PermissionsView{true, false, true};
  J with = build_state_document(s);
  auto keys = keys_of(with);
  ASSERT_EQ(keys.size(), expected.size() + 1);
  EXPECT_EQ(keys.back(), "permissions");
  EXPECT_EQ(json_to_text(*with.find("permissions")),
            R"({"accessibility":true,"input_monitoring":false,"post_events":true})");
}

TEST(StateDocument, MissingSourcesGiveTheDefaults) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv real("SNAP_REAL_HOME", nullptr);
  ScopedEnv snap("SNAP_NAME", nullptr);
  std::string lockable;
  for (const auto& row : kLockableSettings) {
    lockable += std::string(lockable.empty() ? "" : ",") + R"({"key":")" + std::string(row.key) +
                R"(","label":")" + std::string(row.label) + R"("})";
  }
  const std::string expected =
      R"({"node_id":"me","machine_name":"Me","os":"linux","identity":"","monitor":"",)"
      R"("monitor_identified":false,"monitor_check":false,"services_port":54324,)"
      R"("updated_utc":")" +
      format_ticks_utc(kStateNow) +
      R"(","recovered_path":"/d/Recovered files","computers":[],"folders":[],)"
      R"("network_folders":[],"peers":[],"ssh":{"enabled":false,"problem":null,)"
      R"("needs_setup":false,"key_path":"/home/u/.ssh/veldrune_ed25519",)"
      R"("config_path":"/home/u/.ssh/config","peers":[]},"account":{"signed_in":false,)"
      R"("email":"","provider":"","busy":"","code_sent_to":"","message":"",)"
      R"("update_emails":null,"update_emails_text":"Email me about major updates to )"
      R"(Veldrune"},"site":{"office":false,"desk":"","members":[],"pending":[],)"
      R"("locked":false,"admin":null,"admin_change":null},"network":{"public":[]},"settings_policy":)"
      R"({"settings":{},"lockable":[)" +
      lockable +
      R"(],"machine":false,"directory":{"user":"","groups":[],"desks_by_user":false}},)"
      R"("settings_sync":{"on":true,"changed":0},"flash":{"seq":0,"x":0,"y":0,"w":0,)"
      R"("h":0},"signin":{"available":true,"on":false,"helper":"","may_type":null,)"
      R"("released":false},"update":{"current":"1.7.10","newest":"","from":"",)"
      R"("available":false,"channel":"","mode":"","settable":false},"shortcuts":)"
      R"({"enabled":true,"quick":"Ctrl+Alt+S","nodes":{}},"clipboard_sync":true,)"
      R"("input_sharing":{"share":true,"accept_mouse":true,"accept_keyboard":true,)"
      R"("hide_pointer":true},"monitor_group_override":"","screen_layout":{},"setup":)"
      R"({"done":false,"show":false,"stage":"network-first","others":[],)"
      R"("permission_missing":"","install_url":""},"sound":{"speakers":"",)"
      R"("play_shared_here":false,"choices":[{"node_id":"me","machine_name":"Me",)"
      R"("this":true}],"multi_paired_keyboard":false},"transfers":[],"results":{}})";
  EXPECT_EQ(json_to_text(build_state_document(plain_sources())), as_written(expected));
}

TEST(StateDocument, ConfigurationMembers) {
  StateSources s = plain_sources();
  s.config.MonitorGroupOverride = "  desk-7 ";
  s.config.DetectedMonitorFingerprint = "FP";
  s.config.NodeHotkeys = {{"b", "Ctrl+2"}, {"a", "Ctrl+1"}};
  s.config.SignInScreen = true;
  J doc = build_state_document(s);
  EXPECT_EQ(doc.find("monitor")->text(), "desk-7");
  EXPECT_TRUE(doc.find("monitor_identified")->as_bool());
  EXPECT_EQ(doc.find("monitor_group_override")->text(), "  desk-7 ");
  EXPECT_EQ(json_to_text(*doc.find("shortcuts")->find("nodes")),
            as_written(R"({"b":"Ctrl+2","a":"Ctrl+1"})"));
  EXPECT_TRUE(doc.find("signin")->find("on")->as_bool());
  s.config.MonitorGroupOverride = " ";
  EXPECT_EQ(build_state_document(s).find("monitor")->text(), "FP");
}

// A steady clock the test moves by hand.
struct FakeSteady {
  std::shared_ptr<SteadyTime> now = std::make_shared<SteadyTime>();
  StateWriter::SteadyNow clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds by) { *now += by; }
};

// A short burst is written 200 ms after its last request; requests that keep coming, as a
// transfer's progress does, are written every 500 ms while they last.
TEST(StateWriterDeadline, WritesAfterABurstAndEveryHalfSecondWhileRequestsGoOn) {
  struct Case {
    const char* what;
    int every_ms;  // a request this often ...
    int until_ms;  // ... up to here
    std::vector<int> writes_at;
  } cases[] = {
      {"one request", 2000, 0, {200}},
      {"a burst", 50, 250, {450}},
      {"a long run", 50, 1950, {500, 1050, 1600, 2150}},
  };
  for (const Case& c : cases) {
    FakeSteady steady;
    StateWriter writer("/nonexistent/state.json", steady.clock());
    std::vector<int> writes_at;
    for (int ms = 0; ms <= 3000; ms += 10) {
      if (ms <= c.until_ms && ms % c.every_ms == 0) writer.schedule();
      if (writer.take_due_write()) writes_at.push_back(ms);
      steady.advance(10ms);
    }
    EXPECT_EQ(writes_at, c.writes_at) << c.what;
    EXPECT_FALSE(writer.deadline()) << c.what;
  }
}

TEST(StateWriterDeadline, WaitReturnsWriteOnlyOnceTheDeadlinePassed) {
  FakeSteady steady;
  StateWriter writer("/nonexistent/state.json", steady.clock());
  bool stop = false;
  auto stopping = [&] { return stop; };
  writer.schedule();
  steady.advance(200ms);
  EXPECT_EQ(writer.wait_for_work(stopping), StateWriter::Wait::write);
  EXPECT_FALSE(writer.deadline());
  writer.schedule();
  stop = true;
  EXPECT_EQ(writer.wait_for_work(stopping), StateWriter::Wait::stop);
  EXPECT_TRUE(writer.deadline());  // a deadline set during shutdown is not honoured
}

TEST(CommandResults, KeepTheTwentyMostRecentNewestFirst) {
  auto ticks = std::make_shared<Ticks>(kStateNow);
  StateWriter writer("/nonexistent/state.json", {}, [ticks] { return *ticks += 10; });
  for (int i = 0; i < 25; ++i) writer.record_result("r" + std::to_string(i), i % 2 == 0, "m");
  auto results = writer.results();
  ASSERT_EQ(results.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].id, "r" + std::to_string(24 - i));

  writer.record_result("r10", false, "again");
  results = writer.results();
  ASSERT_EQ(results.size(), 20u);
  EXPECT_EQ(results[0].id, "r10");
  EXPECT_EQ(results[0].message, "again");
  EXPECT_EQ(results[0].at, *ticks);
  EXPECT_EQ(std::count_if(results.begin(), results.end(),
                          [](const CommandOutcome& o) { return o.id == "r10"; }),
            1);
  writer.record_result("R10", true, "other case");  // ids compare exactly
  EXPECT_EQ(writer.results()[1].id, "r10");
}

TEST(CommandResults, AClockStepBackDoesNotLoseTheNewest) {
  auto ticks = std::make_shared<Ticks>(kStateNow);
  StateWriter writer("/nonexistent/state.json", {}, [ticks] { return *ticks; });
  for (int i = 0; i < 20; ++i) writer.record_result("r" + std::to_string(i), true, "m");
  *ticks -= kTicksPerSecond * 3600;  // the wall clock is set back an hour
  writer.record_result("latest", true, "answer");
  auto results = writer.results();
  ASSERT_EQ(results.size(), 20u);
  EXPECT_EQ(results[0].id, "latest");
  StateSources s = plain_sources();
  s.results = results;
  J doc = build_state_document(s);
  EXPECT_EQ(json_to_text(*doc.find("results")->find("latest")),
            R"({"ok":true,"message":"answer","at_utc":")" + format_ticks_utc(*ticks) + R"("})");
  EXPECT_EQ(doc.find("results")->members()[0].key, "latest");
}

TEST(NumberedBuilds, AnOlderBuildNeverReplacesANewerFile) {
  TempDir dir;
  StateWriter writer(dir / "state.json");
  const auto first = writer.begin_build();
  const auto second = writer.begin_build();
  EXPECT_LT(first, second);
  EXPECT_EQ(writer.land(second, "new"), StateWriter::Landing::written);
  EXPECT_EQ(writer.land(first, "old"), StateWriter::Landing::superseded);
  EXPECT_EQ(read_file(dir / "state.json"), "new");
  const auto third = writer.begin_build();
  EXPECT_EQ(writer.land(third, "newer"), StateWriter::Landing::written);
  EXPECT_EQ(read_file(dir / "state.json"), "newer");
}

class StateEngineTest : public ::testing::Test {
 protected:
  StateEngineTest() {
    EngineParts parts = testing::test_engine_parts(dir.path());
    parts.config->value.MachineName = "Me";
    engine = std::make_shared<Engine>(std::move(parts));
    *engine->log_sink = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log_lines.push_back(line);
    };
    writer = engine->state;  // the writer the engine's stop and end reach
  }

  nlohmann::json read_document() {
    auto text = read_file(engine->state_path);
    if (!text) return nullptr;
    return parse_json(*text).value_or(nullptr);
  }

  TempDir dir;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<StateWriter> writer;
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
};

TEST_F(StateEngineTest, ASlowOlderBuildDoesNotHideANewerResult) {
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<int> calls{0};
  writer->update_inputs([&](StateInputs& in) {
    in.transfers = [&, gate = release.get_future().share()] {
      if (calls.fetch_add(1) == 0) {  // only the first build waits
        entered.set_value();
        gate.wait();
      }
      return std::vector<TransferView>{};
    };
  });
  std::thread slow([&] { write_state_file(*engine, *writer); });
  entered.get_future().wait();
  record_command_result(*writer, "rid-1", true, "Done.");
  write_state_file(*engine, *writer);
  release.set_value();
  slow.join();
  auto doc = read_document();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["results"]["rid-1"]["message"], "Done.");
}

TEST_F(StateEngineTest, GathersSourcesAndLeavesPermissionsOutOnTheTestPlatform) {
  std::ofstream(dir / "signin.log") << "lets this helper post keys and clicks: true\n";
  std::vector<std::string> ssh_asked;
  writer->update_inputs([&](StateInputs& in) {
    in.signin_log_path = dir / "signin.log";
    in.peer_tables = [] {
      StatePeerTables t;
      StatePeer known;
      known.node_id = "k";
      known.machine_name = "Known";
      known.known_key = true;
      StatePeer unknown;
      unknown.node_id = "u";
      unknown.machine_name = "Unknown";
      t.other = {unknown, known};
      return t;
    };
    in.ssh_state = [&](const std::vector<StatePeer>& known) {
      for (const auto& p : known) ssh_asked.push_back(p.node_id);
      return std::optional<J>(J::object().f("enabled", true));
    };
  });
  record_command_result(*writer, "x", false, "Failed.");
  J doc = build_state_document(gather_state_sources(*engine, *writer));
  EXPECT_EQ(ssh_asked, (std::vector<std::string>{"k"}));
  EXPECT_EQ(json_to_text(*doc.find("ssh")), R"({"enabled":true})");
  EXPECT_TRUE(doc.find("signin")->find("may_type")->as_bool());
  EXPECT_EQ(doc.find("setup")->find("stage")->text(), "join");
  EXPECT_EQ(doc.find("results")->find("x")->find("message")->text(), "Failed.");
  EXPECT_EQ(doc.find("recovered_path")->text(), (dir / "data" / "Recovered files").string());
  EXPECT_EQ(doc.find("permissions"), nullptr);
}

TEST_F(StateEngineTest, WriteFailureIsLoggedAndSendsNoRefresh) {
  std::ofstream(dir / "data") << "a file where the data folder should be";
  bool refreshed = false;
  writer->update_inputs([&](StateInputs& in) { in.refresh_features = [&] { refreshed = true; }; });
  write_state_file(*engine, *writer);
  EXPECT_FALSE(refreshed);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_TRUE(log_lines[0].starts_with("[PeerFeatures] Could not write state: ")) << log_lines[0];
  EXPECT_GT(log_lines[0].size(), std::string("[PeerFeatures] Could not write state: ").size());

  std::filesystem::remove(dir / "data");
  write_state_file(*engine, *writer);
  EXPECT_TRUE(refreshed);
  EXPECT_TRUE(read_document().is_object());
}

TEST_F(StateEngineTest, WriterThreadWritesAfterARequestAndEndsAtStop) {
  std::thread thread(state_writer_loop, std::weak_ptr<Engine>(engine), writer);
  record_command_result(*writer, "rid", true, "ok");
  schedule_state_write(*writer);
  nlohmann::json doc;
  for (int i = 0; i < 200 && !doc.is_object(); ++i) {
    std::this_thread::sleep_for(50ms);
    doc = read_document();
  }
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["results"]["rid"]["ok"], true);
  engine->request_stop(kStopQuit);
  writer->wake();
  thread.join();  // ends without waiting for a slice
}

TEST_F(StateEngineTest, WriterThreadEndsWhenTheEngineIsGone) {
  std::thread thread(state_writer_loop, std::weak_ptr<Engine>(engine), writer);
  engine.reset();
  thread.join();  // the engine's end wakes the writer
  SUCCEED();
}

}  // namespace
}  // namespace veldrune
