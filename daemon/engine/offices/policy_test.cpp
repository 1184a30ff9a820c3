// The administrator's policy file and who may replace it, and the engine keeping the policy
// it applied: what it logs, the starting values it remembers, the file-transfer permission.
#include "daemon/engine/offices/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/testing/test_engine.hpp"
#include "daemon/platform/proxies.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kPolicy = R"({"Locked": {"EnableSmartClipboard": false},
  "Recommended": {"ShareLocalInput": false}, "AllowSsh": false})";

void write(const fs::path& path, std::string_view text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(MachinePolicyFile, OnlyARootOwnedFileNobodyElseMayWrite) {
  TempDir dir;
  const fs::path file = dir.path() / "policy.json";
  const std::string unreadable = file.string() + " couldn't be read as a policy file";

  EXPECT_EQ(read_machine_policy_file(dir.path() / "missing.json"), MachinePolicy{});

  write(file, kPolicy, 0644);
  MachinePolicy policy = read_machine_policy_file(file);
  if (::geteuid() == 0) {
    EXPECT_EQ(policy.error, "");
    EXPECT_EQ(policy.locked, (SettingMap{{"AllowSsh", false}, {"EnableSmartClipboard", false}}));
    EXPECT_EQ(policy.recommended, (SettingMap{{"ShareLocalInput", false}}));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  // Owned by someone other than root (the test user, or nobody).
  EXPECT_EQ(read_machine_policy_file(file).error, unreadable);
  if (::geteuid() != 0) return;  // the cases below need a root-owned file
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);

  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
  } cases[] = {
      {"group may write", kPolicy, 0664},
      {"others may write", kPolicy, 0646},
      {"not JSON", "{\"Locked\": ", 0644},
      {"too large", std::string(kMachinePolicyLimit + 1, ' ') + "{}", 0644},
      {"nested too deep", std::string(600, '[') + std::string(600, ']'), 0644},
  };
  for (const auto& c : cases) {
    write(file, c.text, c.mode);
    MachinePolicy read = read_machine_policy_file(file);
    EXPECT_EQ(read.error, unreadable) << c.what;
    EXPECT_TRUE(read.locked.empty() && read.group_rules.empty()) << c.what;
  }
  write(file, kPolicy, 0644);
  const fs::path link = dir.path() / "link.json";
  fs::create_symlink(file, link);
  EXPECT_EQ(read_machine_policy_file(link).error,
            link.string() + " couldn't be read as a policy file");
  EXPECT_EQ(read_machine_policy_file(dir.path()).error,
            dir.path().string() + " couldn't be read as a policy file");
}

TEST(MachinePolicyFile, TheTestSwitchCountsOnlyOnTheTestPlatform) {
  TempDir dir;
  const fs::path file = dir.path() / "policy.json";
  std::ofstream(file) << kPolicy;
  ScopedEnv env("VELDRUNE_POLICY_FILE", file.c_str());
  MachinePolicy test = read_machine_policy(true);
  EXPECT_EQ(test.locked, (SettingMap{{"EnableSmartClipboard", false}}))
      << "a test file's top-level settings are no locks";
  if (!fs::exists(kMachinePolicyPath)) {
    EXPECT_EQ(read_machine_policy(false), MachinePolicy{});
  }
  std::ofstream(file) << "not json";
  EXPECT_EQ(read_machine_policy(true), MachinePolicy{});
  ScopedEnv missing("VELDRUNE_POLICY_FILE", (dir.path() / "none.json").c_str());
  EXPECT_EQ(read_machine_policy(true), MachinePolicy{});
}

class PolicyEngineTest : public ::testing::Test {
 protected:
  PolicyEngineTest() {
    EngineParts parts = testing::test_engine_parts(dir.path());
    engine = std::make_shared<Engine>(std::move(parts));
    policy_file = dir.path() / "policy.json";
    set_log_file(dir.path() / "agent.log");
  }
  ~PolicyEngineTest() override {
    set_log_file({});
    file_transfer_flag() = true;
  }

  std::string log() const { return read_file(dir.path() / "agent.log").value_or(""); }

  TempDir dir;
  fs::path policy_file;
  std::shared_ptr<Engine> engine;
};

TEST_F(PolicyEngineTest, LoadsLogsAndAppliesThePolicyForThePersonsGroups) {
  std::ofstream(policy_file) << R"({
    "Locked": {"AllowFileTransfers": false},
    "GroupRules": "Designers: EnableSmartClipboard=Off, bogus, AllowSsh=On (default)\nSales: SignInScreen=on",
    "DesksByUser": true})";
  ScopedEnv file("VELDRUNE_POLICY_FILE", policy_file.c_str());
  ScopedEnv directory("VELDRUNE_TEST_DIRECTORY",
                      R"( {"user": "ann", "domain": "corp.example", "groups": ["CORP\\Staff"]})");
  ScopedEnv cloud("VELDRUNE_TEST_ENTRA_GROUPS", "Designers, ,Other");
  load_machine_policy(*engine);

  std::string text = log();
  EXPECT_NE(
      text.find("[Policy] In the rules for Designers, ignored: \"bogus\" (write one group per "
                "line, \"Group: Setting=On, Setting=Off (default)\")"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("[Policy] Machine policy: 1 locked, 0 defaults, rules for 2 groups, desks by "
                      "person."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Policy] Signed in as ann; group rules that apply: Designers."),
            std::string::npos)
      << text;
  EXPECT_FALSE(file_transfer_flag().load());
  EXPECT_EQ(current_directory_identity(*engine).groups,
            (std::vector<std::string>{"CORP\\Staff", "Designers", "Other"}));

  EffectivePolicy policy = effective_policy(*engine);
  EXPECT_EQ(policy.at("EnableSmartClipboard"), (PolicyEntry{"Designers", "group", false, true}));
  EXPECT_EQ(policy.at("AllowSsh"), (PolicyEntry{"Designers", "group", true, false}));
  EXPECT_FALSE(policy.contains("SignInScreen"));
  EXPECT_FALSE(policy_allows(*engine, "AllowFileTransfers"));
  EXPECT_TRUE(policy_allows(*engine, "AllowSsh"));

  Config config;
  EXPECT_TRUE(enforce_policy(*engine, config));
  EXPECT_FALSE(config.EnableSmartClipboard);
  // Only starting values of configuration fields are remembered; here there are none.
  EXPECT_FALSE(fs::exists(policy_defaults_path(engine->paths.data_dir)));

  PolicyView view = policy_view(*engine);
  EXPECT_EQ(view.matched_groups, (std::vector<std::string>{"Designers"}));
  EXPECT_TRUE(view.machine_has_settings);

  // The same reading again changes and logs nothing.
  std::size_t before = log().size();
  load_machine_policy(*engine);
  EXPECT_EQ(log().size(), before);
}

TEST_F(PolicyEngineTest, StartingValuesAreRememberedInTheDataFolder) {
  std::ofstream(policy_file) << R"({"Recommended": {"ShareLocalInput": false, "AllowSsh": false}})";
  ScopedEnv file("VELDRUNE_POLICY_FILE", policy_file.c_str());
  load_machine_policy(*engine);
  Config config;
  EXPECT_TRUE(enforce_policy(*engine, config));
  EXPECT_FALSE(config.ShareLocalInput);
  EXPECT_EQ(read_file(policy_defaults_path(engine->paths.data_dir)).value_or(""),
            R"({"ShareLocalInput":false})");
  config.ShareLocalInput = true;
  EXPECT_FALSE(enforce_policy(*engine, config));
  EXPECT_TRUE(config.ShareLocalInput);

  std::ofstream(policy_file) << R"({})";
  load_machine_policy(*engine);
  EXPECT_FALSE(enforce_policy(*engine, config));
  EXPECT_EQ(read_file(policy_defaults_path(engine->paths.data_dir)).value_or(""), "{}");
}

TEST_F(PolicyEngineTest, AnUnreadablePolicyGovernsNothing) {
  MachinePolicy broken;
  broken.error = "/etc/veldrune/policy.json couldn't be read as a policy file";
  {
    std::lock_guard lock(engine->policy.machine_lock);
    engine->policy.machine = broken;
  }
  EXPECT_TRUE(effective_policy(*engine).empty());
  EXPECT_TRUE(policy_allows(*engine, "AllowSsh"));
}

TEST(PolicyPoll, IntervalFromTheEnvironment) {
  struct Case {
    const char* value;
    long seconds;
  } cases[] = {{nullptr, 30}, {"1", 1}, {" 7 ", 7}, {"0", 30}, {"-1", 30}, {"1.5", 30}, {"x", 30}};
  for (const auto& c : cases) {
    ScopedEnv env("VELDRUNE_POLICY_POLL_SECS", c.value);
    EXPECT_EQ(policy_poll_interval().count(), c.seconds) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace veldrune
