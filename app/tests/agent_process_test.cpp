// The engine process rules and the command queue, with a stand-in engine program that keeps
// the real single-instance lock (tests/fake_agent.cpp). Time for restart delays is moved by
// hand; process ends are real.
#include "app/model/agent_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <fstream>

#include "app/model/command_sink.hpp"
#include "app/model/model.hpp"
#include "app/shell/menu_content.hpp"
#include "app/testing/fakes.hpp"

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;
using Phase = EngineStatus::Phase;
using testing::wait_until;

constexpr auto kProcessLimit = 20s;  // real time for a process to start or end on a busy machine

class FakeEngineTest : public ::testing::Test {
 protected:
  FakeEngineTest() {
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root() / "data").string()));
    qputenv("VELDRUNE_FAKE_AGENT_DIR", QByteArray::fromStdString(root().string()));
    qunsetenv("VELDRUNE_FAKE_SEND_MS");
  }
  ~FakeEngineTest() override {
    for (pid_t pid : holders()) ::kill(pid, SIGKILL);
  }

  std::filesystem::path root() const { return dir_.path().toStdString(); }
  std::filesystem::path lock() const { return root() / "data" / "Veldrune" / "agent.lock"; }
  void plan(const std::vector<std::string>& lines) {
    std::ofstream out(root() / "plan");
    for (const auto& line : lines) out << line << "\n";
  }
  std::vector<std::string> lines(const char* file) const {
    std::ifstream in(root() / file);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : lines("runs")) n += line.starts_with(prefix + " ");
    return n;
  }
  // Engines that took the lock and are still alive.
  std::vector<pid_t> holders() const {
    std::vector<pid_t> pids;
    for (const auto& line : lines("runs")) {
      pid_t pid = std::atoi(line.substr(line.find(' ') + 1).c_str());
      if (line.starts_with("holds ") && alive(pid)) pids.push_back(pid);
      if (line.starts_with("stops ")) std::erase(pids, pid);
    }
    return pids;
  }
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto end_of_name = text.rfind(") ");
    return end_of_name != std::string::npos && text[end_of_name + 2] != 'Z';
  }
  bool held_by_one() const { return holders().size() == 1 && file_lock_held(lock()); }

  // A model whose commands go to the stand-in's client through `queue`.
  std::unique_ptr<Model> model_over(AgentClientQueue& queue) {
    return std::make_unique<Model>(
        Model::Seams{{root() / "state.json", root() / "config.json", lock(), root() / "agent.quit"},
                     &queue,
                     &hooks_,
                     &clock_,
                     nullptr});
  }

  std::unique_ptr<AgentProcess> agent(std::filesystem::path program = VELDRUNE_FAKE_AGENT) {
    return std::make_unique<AgentProcess>(program, clock_,
                                          [this] { return file_lock_held(lock()); });
  }
  // Starts `other` as an engine of its own, then this application's engine beside it.
  std::unique_ptr<AgentProcess> started_beside(QProcess& other) {
    other.start(VELDRUNE_FAKE_AGENT, {"run"});
    EXPECT_TRUE(wait_until([&] { return held_by_one(); }, kProcessLimit));
    auto engine = agent();
    engine->start();
    return engine;
  }
  bool phase_becomes(const AgentProcess& engine, Phase phase) {
    return wait_until([&] { return engine.status().phase == phase; }, kProcessLimit);
  }
  // Once the engine's end has arrived, moves the hand clock in lock-check steps until the
  // phase is reached (or the hand clock passed `most`).
  bool phase_after_checks(const AgentProcess& engine, Phase phase, std::chrono::milliseconds most) {
    if (!wait_until([&] { return engine.status().phase != Phase::running; }, kProcessLimit))
      return false;
    for (auto moved = 0ms; moved <= most; moved += AgentProcess::kLockCheck) {
      if (engine.status().phase == phase) return true;
      clock_.advance(AgentProcess::kLockCheck);
    }
    return engine.status().phase == phase;
  }
  bool lock_released() {
    return wait_until([&] { return !file_lock_held(lock()); }, kProcessLimit);
  }

  QTemporaryDir dir_;
  testing::ManualClock clock_;
  testing::RecordingHooks hooks_;
};

TEST_F(FakeEngineTest, StartRunsTheEngineAndQuittingTheApplicationStopsIt) {
  auto engine = agent();
  engine->start();
  ASSERT_TRUE(wait_until([&] { return held_by_one(); }, kProcessLimit));
  EXPECT_EQ(engine->status().phase, Phase::running);
  EXPECT_EQ(count("run"), 1);
  engine->stop();
  EXPECT_EQ(engine->status().phase, Phase::stopped);
  ASSERT_TRUE(wait_until([&] { return count("stops") == 1; }, kProcessLimit));
  clock_.advance(10min);
  engine->start();  // a quitting application starts nothing
  EXPECT_EQ(engine->status().phase, Phase::stopped);
  EXPECT_EQ(count("run"), 1);
}

TEST_F(FakeEngineTest, RepeatedFailuresBackOffUpToAMinute) {
  plan({"exit 1", "exit 2", "signal", "exit 1", "exit 1", "exit 1", "exit 1", "hold"});
  auto engine = agent();
  engine->start();
  const std::chrono::milliseconds delays[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  int failures = 0;
  for (auto delay : delays) {
    ++failures;
    SCOPED_TRACE(failures);
    ASSERT_TRUE(phase_becomes(*engine, Phase::waiting));
    EXPECT_EQ(engine->status().failures, failures);
    EXPECT_EQ(engine->status().retry_in, delay);
    EXPECT_NE(engine->status().text.find(std::to_string(delay / 1s) + " s"), std::string::npos)
        << engine->status().text;
    clock_.advance(delay - 1ms);
    EXPECT_EQ(engine->status().phase, Phase::waiting);  // a launch would be running at once
    clock_.advance(1ms);
    ASSERT_TRUE(wait_until([&] { return count("run") == failures + 1; }, kProcessLimit));
  }
  ASSERT_TRUE(wait_until([&] { return held_by_one(); }, kProcessLimit));
  EXPECT_EQ(engine->status().phase, Phase::running);

  // An engine that ran a minute clears the count: its crash waits only the first delay.
  clock_.advance(AgentProcess::kSteadyRun);
  ::kill(holders().at(0), SIGKILL);
  ASSERT_TRUE(phase_becomes(*engine, Phase::waiting));
  EXPECT_EQ(engine->status().failures, 1);
  EXPECT_EQ(engine->status().retry_in, 2s);
}

TEST_F(FakeEngineTest, AQuitIsNeverUndone) {
  auto engine = agent();
  engine->start();
  ASSERT_TRUE(wait_until([&] { return held_by_one(); }, kProcessLimit));
  ::kill(holders().at(0), SIGTERM);  // as `veldrune-agent send quit` does: status 0
  ASSERT_TRUE(phase_after_checks(*engine, Phase::quit, AgentProcess::kHandOverWait));
  EXPECT_FALSE(engine->status().text.empty());
  clock_.advance(1h);
  EXPECT_EQ(engine->status().phase, Phase::quit);
  EXPECT_EQ(clock_.scheduled(), 0u);
  EXPECT_EQ(count("run"), 1);
}

// The person sees the quit in the model's notice and the tray menu, and starts it again there.
TEST_F(FakeEngineTest, AQuitEngineIsOfferedToStartAgain) {
  auto engine = agent();
  testing::RecordedCommands commands;
  Model model({{root() / "state.json", root() / "config.json", lock(), root() / "agent.quit"},
               &commands,
               &hooks_,
               &clock_,
               engine.get()});
  auto items = [&] {
    std::vector<std::string> titles;
    for (const MenuItem& item : menu_items(model)) titles.push_back(item.title);
    return titles;
  };
  EXPECT_FALSE(model.engineAnswers());  // nothing started yet
  model.start(true);
  ASSERT_TRUE(wait_until([&] { return held_by_one(); }, kProcessLimit));
  clock_.advance(Model::kPollInterval);  // the poll sees the lock taken
  EXPECT_TRUE(model.engineAnswers());
  EXPECT_EQ(items()[1], "");  // the name, then the divider: nothing to say

  ::kill(holders().at(0), SIGTERM);  // a quit: status 0
  ASSERT_TRUE(phase_after_checks(*engine, Phase::quit, AgentProcess::kHandOverWait));
  ASSERT_TRUE(model.engineNotice().has_value());
  EXPECT_TRUE(model.engineNotice()->offer_start);
  const std::vector<std::string> quit = items();
  ASSERT_GE(quit.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(quit.begin() + 1, quit.begin() + 4),
            (std::vector<std::string>{"The engine was stopped from the command line.",
                                      "Start Engine", ""}));

  model.startEngine();
  ASSERT_TRUE(wait_until([&] { return count("run") == 2 && held_by_one(); }, kProcessLimit));
  clock_.advance(Model::kPollInterval);
  EXPECT_TRUE(model.engineAnswers());
  engine->stop();
}

TEST_F(FakeEngineTest, AnEngineAlreadyRunningIsAdoptedAndNotStartedTwice) {
  QProcess other;
  auto engine = started_beside(other);
  ASSERT_TRUE(phase_becomes(*engine, Phase::adopted));
  EXPECT_EQ(count("run"), 2);  // the other engine and the attempt that ended with status 3
  clock_.advance(10min);
  EXPECT_EQ(engine->status().phase, Phase::adopted);
  EXPECT_EQ(count("run"), 2);

  // It is not this application's to stop; when it goes away, this application starts one.
  other.kill();
  other.waitForFinished();
  ASSERT_TRUE(lock_released());
  ASSERT_TRUE(phase_after_checks(*engine, Phase::waiting,
                                 AgentProcess::kAdoptedCheck + AgentProcess::kHandOverWait));
  clock_.advance(engine->status().retry_in);
  ASSERT_TRUE(wait_until([&] { return count("run") == 3 && held_by_one(); }, kProcessLimit));
  EXPECT_EQ(engine->status().phase, Phase::running);
}

TEST_F(FakeEngineTest, AnAdoptedEngineIsLeftRunningAtQuit) {
  QProcess other;
  auto engine = started_beside(other);
  ASSERT_TRUE(phase_becomes(*engine, Phase::adopted));
  engine->stop();
  clock_.advance(10s);
  EXPECT_EQ(engine->status().phase, Phase::stopped);
  EXPECT_TRUE(held_by_one());
  EXPECT_EQ(count("stops"), 0);
}

// The watchdog (70) and a restart command (0) hand over to a new engine they started: it is
// adopted, and no second engine is started beside it.
TEST_F(FakeEngineTest, AHandOverToASuccessorIsAdopted) {
  for (const char* word : {"replace", "restart"}) {
    SCOPED_TRACE(word);
    QTemporaryDir fresh;
    dir_.swap(fresh);
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root() / "data").string()));
    qputenv("VELDRUNE_FAKE_AGENT_DIR", QByteArray::fromStdString(root().string()));
    plan({word});
    auto engine = agent();
    engine->start();
    ASSERT_TRUE(
        wait_until([&] { return count("successor") == 1 && held_by_one(); }, kProcessLimit));
    ASSERT_TRUE(phase_after_checks(*engine, Phase::adopted, AgentProcess::kHandOverWait));
    clock_.advance(10min);
    EXPECT_EQ(engine->status().phase, Phase::adopted);
    EXPECT_EQ(count("run"), 1);
    // The successor crashes: this application starts an engine of its own after the delay.
    ::kill(holders().at(0), SIGKILL);
    ASSERT_TRUE(lock_released());
    ASSERT_TRUE(phase_after_checks(*engine, Phase::waiting,
                                   AgentProcess::kAdoptedCheck + AgentProcess::kHandOverWait));
    clock_.advance(engine->status().retry_in);
    ASSERT_TRUE(wait_until([&] { return count("run") == 2 && held_by_one(); }, kProcessLimit));
    engine->stop();
    ASSERT_TRUE(wait_until([&] { return holders().empty(); }, kProcessLimit));
  }
}

TEST_F(FakeEngineTest, AProgramThatCannotRunIsNotStarted) {
  auto not_executable = root() / "veldrune-agent";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  auto not_a_program = root() / "broken-agent";
  std::ofstream(not_a_program) << "\x7f"
                                  "ELF garbage";
  std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_all);
  struct Case {
    std::filesystem::path program;
    const char* text;
  };
  const Case cases[] = {
      {root() / "missing", "The engine program is missing: "},
      {not_executable, "The engine program can't be run: "},
      {not_a_program, "The engine couldn't be started: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto engine = agent(c.program);
    engine->start();
    ASSERT_TRUE(phase_becomes(*engine, Phase::unavailable));
    EXPECT_TRUE(engine->status().text.starts_with(c.text)) << engine->status().text;
    clock_.advance(10min);
    EXPECT_EQ(engine->status().phase, Phase::unavailable);
    EXPECT_EQ(clock_.scheduled(), 0u);
    engine->stop();  // nothing to end, nothing fails
  }
}

TEST_F(FakeEngineTest, CommandsReachTheClientOneAfterAnotherInOrder) {
  qputenv("VELDRUNE_FAKE_SEND_MS", "40");
  AgentClientQueue queue(VELDRUNE_FAKE_AGENT);
  std::vector<std::string> sent = {"set_clipboard_sync:true", "set_clipboard_sync:false",
                                   "switch_to:desk b", R"(x:{"a":"b c"})", "update_now"};
  // Whoever asks hears of each line once its client has ended, in order.
  std::vector<std::size_t> ended_after;  // clients that had ended when each was told
  auto ends = [&] {
    return static_cast<std::size_t>(std::ranges::count(lines("sent"), std::string("end")));
  };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (i % 2 == 0) {
      queue.send(sent[i]);
    } else {
      queue.send_then(sent[i], [&] { ended_after.push_back(ends()); });
    }
  }
  ASSERT_TRUE(wait_until([&] { return queue.waiting() == 0; }, kProcessLimit));
  std::vector<std::string> expected;
  for (const auto& line : sent) {
    expected.push_back("begin -");
    expected.push_back("input " + line);
    expected.push_back("end");
  }
  EXPECT_EQ(lines("sent"), expected);
  EXPECT_EQ(ended_after, (std::vector<std::size_t>{2, 4}));

  // Without a program a line is given up at once, and that is said too.
  AgentClientQueue nowhere(root() / "missing");
  bool given_up = false;
  nowhere.send("update_now");
  nowhere.send_then("update_now", [&] { given_up = true; });
  EXPECT_EQ(nowhere.waiting(), 0u);
  EXPECT_TRUE(given_up);
}

TEST_F(FakeEngineTest, AModelRequestIsOneClientWithOneLine) {
  AgentClientQueue queue(VELDRUNE_FAKE_AGENT);
  auto model = model_over(queue);
  std::string rid = model->send("sync_share", {{"path", "/x"}});
  ASSERT_TRUE(wait_until([&] { return queue.waiting() == 0; }, kProcessLimit));
  EXPECT_EQ(lines("sent"),
            (std::vector<std::string>{
                "begin -", "input sync_share:{\"path\":\"/x\",\"rid\":\"" + rid + "\"}", "end"}));
  EXPECT_EQ(rid.size(), 12u);
  EXPECT_EQ(rid.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Any local user can read a running program's arguments: the e-mailed code travels on the
// client's standard input only.
TEST_F(FakeEngineTest, ASignInCodeNeverAppearsInTheClientsArguments) {
  AgentClientQueue queue(VELDRUNE_FAKE_AGENT);
  auto model = model_over(queue);
  model->accountEmailSignIn("ann@example.com", "739104");
  ASSERT_TRUE(wait_until([&] { return queue.waiting() == 0; }, kProcessLimit));
  auto sent = lines("sent");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "begin -");  // every argument the client had
  EXPECT_TRUE(sent[1].starts_with("input account_email_signin:{")) << sent[1];
  EXPECT_NE(sent[1].find("\"label\":\"739104\""), std::string::npos) << sent[1];
}

}  // namespace
}  // namespace veldrune::app
