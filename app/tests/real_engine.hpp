// The real engine on the test platform for the application's tests: started by the model's
// engine process in a network namespace of its own (it broadcasts; the host network is never
// used), with a private HOME, config, data and pipe folder.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/model/model.hpp"
#include "app/testing/fakes.hpp"

namespace veldrune::app::testing {

inline constexpr auto kLimit = std::chrono::seconds(30);

inline bool network_namespaces_work(std::string* why) {
  QProcess probe;
  probe.start("unshare", {"--net", "--", "sh", "-c", "ip link set lo up"});
  if (probe.waitForFinished(10'000) && probe.exitStatus() == QProcess::NormalExit &&
      probe.exitCode() == 0) {
    return true;
  }
  *why = "cannot create a private network namespace (unshare --net): " +
         probe.readAllStandardError().toStdString();
  return false;
}

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(network_namespaces_work(&why)) << why;
    for (const char* folder : {"home", "config", "data", "tmp"}) {
      std::filesystem::create_directories(root() / folder);
    }
    qputenv("HOME", path("home"));
    qputenv("XDG_CONFIG_HOME", path("config"));
    qputenv("XDG_DATA_HOME", path("data"));
    qputenv("TMPDIR", path("tmp"));
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("VELDRUNE_INSTANCE");
    qputenv("VELDRUNE_TEST_PLATFORM", "fake");
    qputenv("VELDRUNE_NO_WATCHDOG", "1");
    // `run` goes into a network namespace of its own; `send` only needs the pipe's folder.
    program_ = root() / "veldrune-agent";
    std::ofstream(program_) << "#!/bin/sh\n"
                               "if [ \"$1\" = run ]; then\n"
                               "  exec unshare --net -- sh -c 'ip link set lo up || exit 99; "
                               "exec \"$@\"' netns " VELDRUNE_AGENT_PATH
                               " \"$@\"\n"
                               "fi\n"
                               "exec " VELDRUNE_AGENT_PATH " \"$@\"\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  std::filesystem::path root() const { return dir_.path().toStdString(); }
  QByteArray path(const char* folder) const {
    return QByteArray::fromStdString((root() / folder).string());
  }
  std::string config_text() const {
    std::ifstream in(root() / "config" / "Veldrune" / "config.json");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  QTemporaryDir dir_;
  std::filesystem::path program_;
};

// A model that starts its own engine from the test's program, with the desktop recorded.
struct ModelWithEngine {
  explicit ModelWithEngine(const std::filesystem::path& program)
      : commands(program),
        agent(program, clock, [this] { return file_lock_held(paths.engine_lock); }),
        model({paths, &commands, &hooks, &clock, &agent}) {}

  QtClock clock;
  AppPaths paths = AppPaths::from_environment({});
  AgentClientQueue commands;
  RecordingHooks hooks;
  AgentProcess agent;
  Model model;
};

// A model with its engine started, that stops the engine when it goes.
struct EngineModel : ModelWithEngine {
  explicit EngineModel(const std::filesystem::path& program) : ModelWithEngine(program) {
    model.start(true);
  }
  ~EngineModel() {
    agent.stop();
    EXPECT_TRUE(wait_until([&] { return !file_lock_held(paths.engine_lock); }, kLimit));
  }
  // Waits for the engine's first state document.
  bool started() {
    return wait_until([&] { return !model.state().node_id.empty(); }, kLimit);
  }
};

}  // namespace veldrune::app::testing
