// The engine as a process: single instance, stop and restart, signals, the client commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/harness/agent.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

class EngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(network_namespaces_work(&why)) << why;
  }

  // Starts the engine and waits until it takes commands.
  Child start(AgentSandbox& box, const std::vector<std::string>& args = {}) {
    Child engine = box.start_engine(args);
    EXPECT_TRUE(box.wait_until_listening()) << box.log_text() << read_text(box.engine_err());
    return engine;
  }

  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
  }
};

TEST_F(EngineProcess, OnlyOneEnginePerUserAndInstance) {
  AgentSandbox box;
  Child first = start(box);

  Child second = box.start_engine();
  EXPECT_EQ(second.wait_for(10s), 3);
  EXPECT_NE(read_text(box.engine_err()).find("Veldrune is already running.\n"), std::string::npos);

  Env first_env = box.env();
  box.set_env("VELDRUNE_INSTANCE", "2");
  Child other = box.start_engine();
  EXPECT_TRUE(eventually([&] { return count(box.log_text(), "Listening for commands on pipe veldrune_ipc_2") == 1; }, 15s))
      << box.log_text();
  EXPECT_TRUE(other.running());
  EXPECT_EQ(box.client({"send", "quit"}).status, 0);
  EXPECT_EQ(other.wait_for(10s), 0);

  box.set_env("VELDRUNE_INSTANCE", "");
  EXPECT_EQ(box.client({"send", "quit"}).status, 0);
  EXPECT_EQ(first.wait_for(10s), 0);
}

// The line comes as arguments or, with "-", on the client's standard input (how lines that
// carry a secret travel); the engine sees the same line either way.
TEST_F(EngineProcess, QuitStopsInOrderWithStatusZero) {
  for (bool on_input : {false, true}) {
    SCOPED_TRACE(on_input ? "send -" : "send quit");
    AgentSandbox box;
    Child engine = start(box);
    auto sent =
        on_input ? box.client_with_input({"send", "-"}, "quit\n") : box.client({"send", "quit"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(engine.wait_for(10s), 0);
    EXPECT_NE(box.log_text().find("] Stopping\n"), std::string::npos);
  }
}

TEST_F(EngineProcess, StartLinesComeInTheirOrder) {
  AgentSandbox box;
  Child engine = start(box);
  const std::string log = box.log_text();
  std::size_t previous = 0;
  for (const char* line :
       {"] Veldrune agent ", "] [PeerFeatures] This computer's identity key: ",
        "] [PeerServices] Listening on TCP ", "] Listening for commands on pipe "}) {
    const std::size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    EXPECT_GT(at, previous) << line << " comes after the line before\n" << log;
    previous = at;
  }
  EXPECT_EQ(box.client({"send", "quit"}).status, 0);
  EXPECT_EQ(engine.wait_for(10s), 0);
}

TEST_F(EngineProcess, SignalsStopTheEngine) {
  for (int sig : {SIGTERM, SIGINT}) {
    AgentSandbox box;
    Child engine = start(box);
    engine.signal(sig);
    EXPECT_EQ(engine.wait_for(10s), 0) << "signal " << sig;
    EXPECT_NE(box.log_text().find("Stopping"), std::string::npos);
  }
}

// Every listener must wake without the network: with loopback down, a stop that connects to
// this computer to wake a thread would wait forever.
TEST_F(EngineProcess, StopsWithLoopbackDown) {
  for (int sig : {0, SIGTERM}) {
    SCOPED_TRACE(sig == 0 ? "quit" : "SIGTERM");
    AgentSandbox box;
    Child engine = box.start_engine({}, AgentSandbox::Loopback::down);
    ASSERT_TRUE(box.wait_until_listening()) << box.log_text() << read_text(box.engine_err());
    ASSERT_TRUE(box.wait_for_log("[ClipboardSync] Started.", 10s)) << box.log_text();
    if (sig == 0) {
      EXPECT_EQ(box.client({"send", "quit"}).status, 0);
    } else {
      engine.signal(sig);
    }
    EXPECT_EQ(engine.wait_for(10s), 0) << box.log_text();
    EXPECT_NE(box.log_text().find("[ClipboardSync] Stopped."), std::string::npos);
  }
}

// The engine's own threads carry "veldrune-" and their worker name (cut to Linux's 15 bytes),
// the test platform's script player too.
TEST_F(EngineProcess, ThreadsAreNamedAfterTheirWorkers) {
  AgentSandbox box;
  std::ofstream(box.home() / "capture.txt") << "";
  box.set_env("VELDRUNE_TEST_CAPTURE_FILE", (box.home() / "capture.txt").string());
  Child engine = start(box);
  auto names = [&] {
    std::set<std::string> found;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(engine.pid()) / "task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::string name = read_text(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      found.insert(name);
    }
    return found;
  };
  const std::set<std::string> wanted = {"veldrune-state",  "veldrune-period", "veldrune-crash-",
                                        "veldrune-monito", "veldrune-discov", "veldrune-peer-a",
                                        "veldrune-replay"};
  EXPECT_TRUE(eventually([&] { return std::ranges::includes(names(), wanted); }, 10s))
      << ::testing::PrintToString(names());
  EXPECT_EQ(box.client({"send", "quit"}).status, 0);
  EXPECT_EQ(engine.wait_for(10s), 0);
}

TEST_F(EngineProcess, RestartBringsUpAFreshEngine) {
  AgentSandbox box;
  Child engine = start(box);
  EXPECT_EQ(box.client({"send", "restart_app"}).status, 0);
  EXPECT_EQ(engine.wait_for(10s), 0);
  // The replacement runs in the old engine's namespace and takes the lock again.
  EXPECT_TRUE(eventually([&] { return count(box.log_text(), "Listening for commands on pipe") == 2; }, 15s))
      << box.log_text();
  EXPECT_EQ(box.client({"send", "quit"}).status, 0);
  EXPECT_TRUE(eventually([&] { return count(box.log_text(), "] Stopping\n") == 2; }, 10s));
  // Once it has stopped, the lock is free for a new engine.
  EXPECT_TRUE(eventually([&] {
    Child probe = box.start_engine();
    if (probe.wait_for(500ms) == 3) return false;
    box.client({"send", "quit"});
    probe.wait_for(10s);
    return true;
  }, 10s));
}

TEST_F(EngineProcess, AfterPidWaitsForALiveProcess) {
  AgentSandbox box;
  Child sleeper({"sleep", "30"}, box.env(), "/dev/null", "/dev/null");
  Child engine = box.start_engine({"--after-pid", std::to_string(sleeper.pid())});
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(box.log_text().find("Listening for commands"), std::string::npos);
  sleeper.signal(SIGKILL);
  sleeper.wait_for(5s);
  EXPECT_TRUE(box.wait_until_listening());
  box.client({"send", "quit"});
  EXPECT_EQ(engine.wait_for(10s), 0);
}

TEST_F(EngineProcess, ASocketLeftByAKilledEngineDoesNotBlockTheNext) {
  AgentSandbox box;
  {
    Child engine = start(box);
    engine.signal(SIGKILL);
    EXPECT_EQ(engine.wait_for(5s), 128 + SIGKILL);
  }
  Child engine = box.start_engine();
  EXPECT_TRUE(eventually([&] { return count(box.log_text(), "Listening for commands on pipe") == 2; }, 15s))
      << box.log_text();
  box.client({"send", "quit"});
  EXPECT_EQ(engine.wait_for(10s), 0);
}

TEST_F(EngineProcess, GarbageOnThePipeIsLoggedAndDropped) {
  AgentSandbox box;
  Child engine = start(box);
  EXPECT_EQ(box.client({"send", "no_such_word:{\"rid\":1}"}).status, 0);
  EXPECT_EQ(box.client({"send", std::string("quit:") + "\x01\xff\xfe"}).status, 0);
  EXPECT_EQ(box.client({"send", std::string(70000, 'x')}).status, 0);
  EXPECT_TRUE(box.wait_for_log("Unknown command: no_such_word", 5s)) << box.log_text();
  // "quit" with an argument, even garbage, is no quit.
  EXPECT_TRUE(box.wait_for_log("Unknown command: quit", 5s)) << box.log_text();
  EXPECT_TRUE(engine.running());
  box.client({"send", "quit"});
  EXPECT_EQ(engine.wait_for(10s), 0);
}

TEST_F(EngineProcess, BadPortIsRefusedBeforeAnythingIsMade) {
  for (std::string port : {"70000", "abc", "-1", ""}) {
    AgentSandbox box;
    Child engine = box.start_engine({"--port", port});
    EXPECT_EQ(engine.wait_for(10s), 1) << port;
    EXPECT_EQ(read_text(box.engine_err()),
              "The --port option takes a port number from 0 to 65535, not '" + port + "'.\n");
    EXPECT_FALSE(std::filesystem::exists(box.data_dir())) << port;
  }
}

TEST_F(EngineProcess, IdentityKeyIsMadeOnceKeptPrivateAndReplacedWhenGarbage) {
  AgentSandbox box;
  auto run_once = [&] {
    Child engine = start(box);
    box.client({"send", "quit"});
    EXPECT_EQ(engine.wait_for(10s), 0);
    return read_text(box.data_dir() / "identity.key");
  };
  std::string first = run_once();
  EXPECT_EQ(first.size(), 184u);
  EXPECT_EQ(std::filesystem::status(box.data_dir() / "identity.key").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(run_once(), first);
  std::ofstream(box.data_dir() / "identity.key") << "garbage";
  std::string replaced = run_once();
  EXPECT_NE(replaced, first);
  EXPECT_EQ(replaced.size(), 184u);
}

// Under the usual umask, everything the engine makes in its folders is for its user alone:
// the folders 0700, the files 0600 (its command socket and lock included).
TEST_F(EngineProcess, EverythingTheEngineMakesIsPrivateUnderTheUsualUmask) {
  const mode_t was = ::umask(022);
  AgentSandbox box;
  Child engine = start(box);
  EXPECT_EQ(box.client({"send", "set_clipboard_sync:false"}).status, 0);
  EXPECT_EQ(box.client({"send", "claim_focus"}).status, 0);
  EXPECT_EQ(box.client({"send", "quit"}).status, 0);
  EXPECT_EQ(engine.wait_for(10s), 0);
  ::umask(was);
  ASSERT_TRUE(std::filesystem::exists(box.data_dir() / "agent.quit"));
  ASSERT_TRUE(std::filesystem::exists(box.config_path()));
  namespace fs = std::filesystem;
  for (const fs::path& top : {box.config_dir(), box.data_dir()}) {
    std::vector<fs::path> all = {top.parent_path(), top};
    for (const auto& entry : fs::recursive_directory_iterator(top)) all.push_back(entry.path());
    for (const fs::path& path : all) {
      const auto status = fs::symlink_status(path);
      const auto mode = status.permissions() & fs::perms::all;
      const bool folder = status.type() == fs::file_type::directory;
      EXPECT_EQ(mode,
                folder ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write)
          << path;
    }
  }
}

TEST(Client, WithoutAnEngine) {
  AgentSandbox box;
  for (auto sent : {box.client({"send", "quit"}), box.client_with_input({"send", "-"}, "quit")}) {
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(sent.err, "Veldrune is not running.\n");
  }

  for (auto args : std::vector<std::vector<std::string>>{
           {"status"}, {"computers"}, {"join", "folder-1"}}) {
    auto before_first_run = box.client(args);
    EXPECT_EQ(before_first_run.status, 1) << args[0];
    EXPECT_EQ(before_first_run.err, "Veldrune has not run yet.\n") << args[0];
  }

  // Help goes to standard output; asking the engine's role for it starts no engine.
  for (auto [args, first_line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--help"}, "usage: veldrune-agent run | status"},
           {{"help"}, "usage: veldrune-agent run | status"},
           {{"run", "--help"}, "usage: veldrune-agent run [--port N]"},
           {{"run", "--port", "54324", "-h"}, "usage: veldrune-agent run [--port N]"}}) {
    auto help = box.client(args, 5s);
    EXPECT_EQ(help.status, 0) << args.back();
    EXPECT_TRUE(help.out.starts_with(first_line)) << help.out;
    EXPECT_EQ(help.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(box.data_dir()));

  auto version = box.client({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "veldrune-agent 1.7.10\n");

  auto paths = box.client({"paths"});
  ASSERT_EQ(paths.status, 0);
  auto json = nlohmann::json::parse(paths.out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << paths.out;
  EXPECT_EQ(json["state"], box.state_path().string());
  EXPECT_EQ(json["config"], box.config_path().string());
  EXPECT_EQ(json["pipe"], "veldrune_ipc");
  EXPECT_EQ(paths.out.find("\"state\""), 1u);  // keys in their fixed order, state first

  for (auto args : std::vector<std::vector<std::string>>{
           {"share"}, {"leave"}, {"ssh", "maybe"}, {"allow", "x", "all"}, {"frobnicate"}}) {
    auto usage = box.client(args);
    EXPECT_EQ(usage.status, 2) << args[0];
    EXPECT_TRUE(usage.err.starts_with("usage: veldrune-agent run | status")) << usage.err;
  }
}

// The settings application starts the client for every command, so a client call loads none
// of what only the engine needs. The dynamic loader's trace names every library a call
// loads; the self-test role, which is the engine's, shows that the trace sees them.
TEST(Client, LoadsNoneOfTheEnginesLibraries) {
  AgentSandbox box;
  box.set_env("LD_DEBUG", "files");
  const std::vector<std::string> engine_only = {"veldrune-engine.so", "libX11"};
  // Loaded by neither: the sound library and ICU wait for their first use (sound; a character
  // beyond ASCII), the cryptography is linked into the engine module without the shared
  // library's dependencies, and each half carries the formatting library's compiled part.
  const std::vector<std::string> not_at_start = {"libpulse", "libicuuc", "libbotan", "libcrypto",
                                                 "libsqlite3", "libfmt"};
  for (auto args : std::vector<std::vector<std::string>>{
           {"--version"}, {"status"}, {"paths"}, {"computers"}, {"frobnicate"},
           {"run", "--help"}}) {
    auto call = box.client(args);
    ASSERT_NE(call.err.find("file=libc.so"), std::string::npos) << "no loader trace";
    for (const auto& library : engine_only) {
      EXPECT_EQ(call.err.find(library), std::string::npos) << args[0] << " loads " << library;
    }
    for (const auto& library : not_at_start) {
      EXPECT_EQ(call.err.find(library), std::string::npos) << args[0] << " loads " << library;
    }
  }
  auto engine_role = box.client({"debug-macos"});
  EXPECT_EQ(engine_role.status, 2);
  for (const auto& library : engine_only) {
    EXPECT_NE(engine_role.err.find(library), std::string::npos) << library;
  }
  for (const auto& library : not_at_start) {
    EXPECT_EQ(engine_role.err.find(library), std::string::npos) << library;
  }
}

}  // namespace
}  // namespace veldrune::testing
