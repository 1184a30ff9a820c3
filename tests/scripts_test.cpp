// The scripts a person runs by hand: one engine in a private network namespace, the
// three-computer demo, and the namespace tool itself. Each fails at once and says why when no
// namespace can be made, and a stop by signal ends every engine without waiting on dead ones.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/testing/temp_dir.hpp"
#include "tests/harness/agent.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

std::string script(const std::string& name) {
  return (std::filesystem::path(VELDRUNE_SOURCE_DIR) / "scripts" / name).string();
}

// The text after the first `mark`, or empty.
std::string after(const std::string& text, const std::string& mark) {
  auto at = text.find(mark);
  return at == std::string::npos ? std::string() : text.substr(at + mark.size());
}

class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(network_namespaces_work(&why)) << why;
  }
  Env env() const {
    Env env = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
               {"HOME", dir.path().string()},
               {"VELDRUNE_AGENT", agent_path()}};
    for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(passed)) env[passed] = value;
    }
    return env;
  }
  // The same command as a user who may not make namespaces.
  static std::vector<std::string> as_nobody(std::vector<std::string> command) {
    std::vector<std::string> argv = {"setpriv", "--reuid", "65534",
                                     "--regid", "65534",   "--clear-groups"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
  std::string out() const { return read_text(dir / "out"); }
  // The demo's folder as it names it ("...: /tmp/veldrune-demo-XXXXXX (...)"), or empty.
  std::filesystem::path demo_folder() const {
    std::string named = after(out(), "The demo's files (settings, state documents, logs): ");
    return named.substr(0, named.find(' '));
  }
  std::string err() const { return read_text(dir / "err"); }

  TempDir dir;
};

TEST_F(Scripts, WithoutNamespacesTheyFailAtOnceAndSayWhy) {
  const std::string marker = (dir / "ran").string();
  auto tool = run_command(as_nobody({script("netns-run"), "touch", marker}), env(), 10s);
  EXPECT_EQ(tool.status, 1);
  EXPECT_NE(tool.err.find("netns-run: cannot create a private network namespace here"),
            std::string::npos)
      << tool.err;
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the command ran on the machine's network";

  auto one = run_command(as_nobody({script("run-one-engine")}), env(), 20s);
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.out.find("Engine running"), std::string::npos) << one.out;
  EXPECT_NE(one.err.find("the engine did not start"), std::string::npos) << one.err;
  EXPECT_NE(one.err.find("cannot create a private network namespace"), std::string::npos)
      << one.err;
}

TEST_F(Scripts, NetnsRunGivesOnlyLoopbackAndItIsUp) {
  auto links = run_command({script("netns-run"), "ip", "-o", "link"}, env(), 10s);
  ASSERT_EQ(links.status, 0) << links.err;
  EXPECT_TRUE(links.out.starts_with("1: lo: <")) << links.out;
  EXPECT_EQ(std::count(links.out.begin(), links.out.end(), '\n'), 1) << links.out;
  auto flags = links.out.substr(0, links.out.find('>'));
  EXPECT_NE((flags + ",").find(",UP,"), std::string::npos) << links.out;
}

// Through sudo, only the namespace is root's: the command runs as the caller, in the caller's
// home, unless the caller chose a home of their own for it.
TEST_F(Scripts, NetnsRunThroughSudoRunsTheCommandAsTheCaller) {
  struct Case {
    const char* home;
    std::string expected;  // "uid home"
  } cases[] = {{"/root", "65534 /nonexistent\n"}, {"/tmp/chosen", "0 /tmp/chosen\n"}};
  for (const auto& c : cases) {
    Env sudo = env();
    sudo["SUDO_UID"] = sudo["SUDO_GID"] = "65534";
    sudo["SUDO_USER"] = "nobody";
    sudo["HOME"] = c.home;
    auto ran = run_command({script("netns-run"), "sh", "-c", "echo $(id -u) $HOME"}, sudo, 10s);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, c.expected) << c.home;
  }
}

TEST_F(Scripts, RunOneEnginePrintsTheWholeDocumentAndStopsOnSignal) {
  Child one({script("run-one-engine")}, env(), dir / "out", dir / "err");
  ASSERT_TRUE(eventually([&] { return out().find("\n}\n") != std::string::npos; }, 30s))
      << out() << err();
  // The first document printed, from its heading to its closing brace, reads as JSON.
  std::string text = out();
  auto heading = text.find("state document:\n");
  ASSERT_NE(heading, std::string::npos) << text;
  auto begin = heading + std::string("state document:\n").size();
  auto end = text.find("\n}\n", begin) + 2;
  auto doc = nlohmann::json::parse(text.substr(begin, end - begin), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << text.substr(begin, end - begin);
  EXPECT_TRUE(doc.contains("results"));

  one.signal(SIGINT);
  EXPECT_EQ(one.wait_for(15s), 0) << out() << err();
  EXPECT_NE(out().find("Stopping the engine (SIGTERM to pid"), std::string::npos) << out();
  EXPECT_NE(out().find("Engine stopped, its files deleted"), std::string::npos) << out();
  std::string folder = after(out(), "The engine's files (settings, state document, log): ");
  folder = folder.substr(0, folder.find(' '));
  ASSERT_FALSE(folder.empty()) << out();
  EXPECT_FALSE(std::filesystem::exists(folder)) << "left behind without --keep";
}

TEST_F(Scripts, DemoStopsLiveAndDeadEnginesBySignalAndRemovesItsNetwork) {
  Child demo({script("demo")}, env(), dir / "out", dir / "err");
  // "computer-2: 10.231.1.2 in namespace vr-...-2, engine pid N", printed once all listen.
  ASSERT_TRUE(eventually([&] { return out().find("computer-3: 10.231.1.3") != std::string::npos; },
                         60s))
      << out() << err();
  std::string dead = after(out(), "computer-2: ");
  dead = after(dead, "engine pid ");
  dead = dead.substr(0, dead.find('\n'));
  ASSERT_FALSE(dead.empty()) << out();
  ::kill(std::stoi(dead), SIGKILL);  // an engine that died on its own
  ASSERT_TRUE(eventually([&] { return ::kill(std::stoi(dead), 0) != 0; }, 10s));

  demo.signal(SIGINT);
  EXPECT_EQ(demo.wait_for(20s), 0) << out() << err();
  // Only the two live engines are signalled; the dead one is not waited for.
  std::string signalled = after(out(), "Stopping the engines (SIGTERM to pid ");
  signalled = signalled.substr(0, signalled.find(')'));
  std::istringstream pids(signalled);
  std::vector<std::string> listed{std::istream_iterator<std::string>(pids), {}};
  EXPECT_EQ(listed.size(), 2u) << out();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), dead), 0) << signalled;
  EXPECT_EQ(out().find("did not stop within 10 s"), std::string::npos) << out();
  EXPECT_NE(out().find("Engines stopped, network removed"), std::string::npos) << out();
  const std::string prefix = "vr-" + std::to_string(demo.pid()) + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(prefix)) << entry.path();
  }
  EXPECT_FALSE(demo_folder().empty()) << out();
  EXPECT_FALSE(std::filesystem::exists(demo_folder())) << "left behind without --keep";
}

// The demo's story: each thing Veldrune does is one line as it happens, and nothing failed.
TEST_F(Scripts, DemoShowsAKeyAClipboardCopyAndAMonitorSwitchCrossing) {
  Child demo({script("demo"), "--keep"}, env(), dir / "out", dir / "err");
  ASSERT_TRUE(eventually([&] { return out().find("That is the job") != std::string::npos; }, 240s))
      << out() << err();
  demo.signal(SIGINT);
  EXPECT_EQ(demo.wait_for(20s), 0) << out() << err();
  const std::string story = out();
  for (const char* line :
       {"The three computers found each other by broadcast.",
        "Monitor check: computer-1 and computer-2 proved to each other that they share a monitor.",
        "Pointer: crossed from computer-1 to computer-2",
        "Key: A typed on computer-1's keyboard arrived on computer-2.",
        "copied on computer-1 is on computer-2's clipboard.",
        "copied on computer-1 is on computer-3's clipboard.",
        "Pointer: crossed from computer-2 to computer-3",
        "Pointer: back home on computer-1.",
        "Shared monitor: switched to HDMI 1, showing computer-2.",
        "Shared monitor: switched to DP 1, showing computer-1."}) {
    EXPECT_NE(story.find(line), std::string::npos) << line << "\n" << story << err();
  }
  EXPECT_EQ(err().find("demo:"), std::string::npos) << err();
  const std::filesystem::path kept = demo_folder();
  ASSERT_FALSE(kept.empty()) << story;
  EXPECT_TRUE(std::filesystem::exists(kept / "computer-2" / "data"));
  std::filesystem::remove_all(kept);
}

}  // namespace
}  // namespace veldrune::testing
