#include "core/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::TempDir;

nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// Reads a document and answers the error text, or "" when it reads.
std::string read_error(const std::string& text) {
  auto config = read_config(parse(text));
  return config ? "" : config.error();
}

TEST(ReadConfig, KeyRulesAndTheirErrors) {
  struct Case {
    const char* document;
    const char* error;
  } cases[] = {
      {R"({})", ""},
      {R"([])", "config: not an object"},
      {R"({"DiscoveryPort":"80"})", "DiscoveryPort: not a number"},
      {R"({"DiscoveryPort":3000000000})", "DiscoveryPort: out of range"},
      {R"({"MonitorInputCode":300})", "MonitorInputCode: out of range"},
      {R"({"MonitorInputCode":1.5})", "MonitorInputCode: out of range"},
      {R"({"SignInScreen":null})", "SignInScreen: not a bool"},
      {R"({"Updates":null})", ""},
      {R"({"NodeId":5})", "NodeId: not a string"},
      {R"({"TargetMonitorId":7})", "TargetMonitorId: not a string"},
      {R"({"NodeMonitorInputOverrides":[]})", "NodeMonitorInputOverrides: not an object"},
      {R"({"NodeMonitorInputOverrides":{"a":256}})", "not a byte"},
      {R"({"NodeDisplayNames":{"a":1}})", "not a string"},
      {R"({"AllowedRemoteNodeIds":"x"})", "AllowedRemoteNodeIds: not a list"},
      {R"({"AllowedRemoteNodeIds":[1]})", "AllowedRemoteNodeIds: not a string list"},
      {R"({"MonitorInputMappingObservedUtc":"yesterday"})", "MonitorInputMappingObservedUtc: not a date"},
      {R"({"MonitorInputsEmpty":"anything"})", ""},
      // The first failing key in read order wins.
      {R"({"InputPort":"x","DiscoveryPort":"y"})", "DiscoveryPort: not a number"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.document), c.error) << c.document;
}

TEST(ReadConfig, LenientMembers) {
  auto c = read_config(parse(R"({
    "MonitorInputsEmpty": [0, 17, "x", 300, 18],
    "NodeHotkeys": {"a": "first", "A": "second"},
    "NodeDisplayNames": {"pc": null},
    "OpenSettingsHotkey": "  Ctrl+O  ",
    "Updates": "Auto",
    "TargetMonitorId": "",
    "QuickSwitchHotkey": null,
    "AllowedOutgoingDeviceIds": [null, "d"]
  })")).value();
  EXPECT_EQ(c.MonitorInputsEmpty, (std::vector<std::uint8_t>{17, 18}));
  // In byte order "A" comes first; "a" then replaces its value and keeps its letters.
  EXPECT_EQ(c.NodeHotkeys, (TextPairs{{"A", "first"}}));
  EXPECT_EQ(c.NodeDisplayNames, (TextPairs{{"pc", ""}}));
  EXPECT_EQ(c.OpenSettingsHotkey, "Ctrl+O");
  EXPECT_EQ(c.Updates, "tell");
  EXPECT_EQ(c.TargetMonitorId, std::optional<std::string>(""));
  EXPECT_EQ(c.QuickSwitchHotkey, "");
  EXPECT_EQ(c.AllowedOutgoingDeviceIds, (std::vector<std::string>{"", "d"}));
  EXPECT_EQ(read_config(parse(R"({"OpenSettingsHotkey": 4})")).value().OpenSettingsHotkey,
            "Ctrl+Alt+O");
}

TEST(ReadConfig, MonitorInputConfirmedWhenMissing) {
  EXPECT_TRUE(read_config(parse(R"({"MonitorInputCode":17})"))->MonitorInputConfirmed);
  EXPECT_TRUE(read_config(parse(R"({"MonitorInputCode":15,"IsMonitorInputMappingVerified":true})"))
                  ->MonitorInputConfirmed);
  EXPECT_FALSE(read_config(parse("{}"))->MonitorInputConfirmed);
  EXPECT_FALSE(read_config(parse(R"({"MonitorInputCode":17,"MonitorInputConfirmed":false})"))
                   ->MonitorInputConfirmed);
}

TEST(ConfigJson, KeyOrderAndConditionalKeys) {
  Config c = Config::defaults();
  std::string text = json_to_pretty_text(config_json(c));
  EXPECT_EQ(text.find("SignInScreen"), std::string::npos);
  EXPECT_EQ(text.find("Updates"), std::string::npos);
  EXPECT_LT(text.find("\"NodeId\""), text.find("\"MachineName\""));
  EXPECT_LT(text.find("\"ClipboardPort\""), text.find("\"HideInactivePointer\""));
  EXPECT_NE(text.find("\"TargetMonitorId\": null"), std::string::npos);

  c.SignInScreen = true;
  c.Updates = "auto";
  c.MonitorInputMappingObservedUtc = 621355968000000000;
  c.NodeMonitorInputOverrides = {{"b", 17}, {"a", 18}};
  auto round = read_config(parse(json_to_text(config_json(c)))).value();
  EXPECT_TRUE(round.SignInScreen);
  EXPECT_EQ(round.Updates, "auto");
  EXPECT_EQ(round.MonitorInputMappingObservedUtc, c.MonitorInputMappingObservedUtc);
  // Written in list order; read back in byte order.
  EXPECT_EQ(round.NodeMonitorInputOverrides, (CodePairs{{"a", 18}, {"b", 17}}));
  EXPECT_EQ(json_to_text(config_json(read_config(parse(json_to_text(config_json(round)))).value())),
            json_to_text(config_json(round)));
}

class LoadConfig : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path path = dir / "Veldrune" / "config.json";

  void write(const std::string& bytes) { ASSERT_TRUE(write_file_atomic(path, bytes)); }
  std::vector<fs::path> backups() {
    std::vector<fs::path> found;
    for (auto& entry : fs::directory_iterator(path.parent_path())) {
      if (entry.path().filename().string().starts_with("config.json.corrupt.")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
};

TEST_F(LoadConfig, MissingFileAndNullGiveWrittenDefaults) {
  Config fresh = load_config(path);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(load_config(path).NodeId, fresh.NodeId);

  write("null");
  load_config(path);
  EXPECT_TRUE(read_config(parse(read_file(path).value())).has_value());
  EXPECT_TRUE(backups().empty());
}

TEST_F(LoadConfig, ByteOrderMarks) {
  std::string utf16 = "\xFF\xFE";
  for (char ch : std::string(R"({"MachineName":"Studio","NodeId":"studio-1"})")) {
    utf16 += ch;
    utf16 += '\0';
  }
  write(utf16);
  EXPECT_EQ(load_config(path).MachineName, "Studio");
  write("\xEF\xBB\xBF{\"MachineName\":\"Desk\",\"NodeId\":\"desk-1\"}");
  EXPECT_EQ(load_config(path).MachineName, "Desk");
  EXPECT_TRUE(backups().empty());
}

TEST_F(LoadConfig, BadDocumentsAreMovedAsideAndReplaced) {
  for (std::string bad : {std::string("{\"DiscoveryPort\":\"x\"}"), std::string("{not json"),
                          std::string("\xC3\x28"), std::string(100000, '['), std::string("[]")}) {
    write(bad);
    ::testing::internal::CaptureStdout();
    Config c = load_config(path);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.DiscoveryPort, 54321);
    ASSERT_EQ(backups().size(), 1u) << bad.substr(0, 20);
    EXPECT_EQ(read_file(backups()[0]).value(), bad);
    EXPECT_TRUE(printed.starts_with("[Config] Corrupted config backed up to: " +
                                    backups()[0].string() + ". Reason: "))
        << printed;
    EXPECT_TRUE(read_config(parse(read_file(path).value())).has_value());
    fs::remove(backups()[0]);
  }
}

TEST_F(LoadConfig, AFileThatCannotBeMovedAsideIsNeverOverwritten) {
  write("{\"DiscoveryPort\":\"x\"}");
  // Root may rename anywhere, so the load runs as an unprivileged user in a child.
  pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0) {
      if (::chown(dir.path().c_str(), 65534, 65534) != 0 ||
          ::chown(path.parent_path().c_str(), 65534, 65534) != 0 ||
          ::chown(path.c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 ||
          ::setuid(65534) != 0) {
        ::_exit(3);
      }
    }
    fs::permissions(path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    Config c = load_config(path);
    fs::permissions(path.parent_path(), fs::perms::owner_all);
    ::_exit(c.DiscoveryPort == 54321 ? 0 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path).value(), "{\"DiscoveryPort\":\"x\"}");
  EXPECT_TRUE(backups().empty());
}

// The line always names where the file was to go, also when the move failed after a parse
// error and the old file has gone (someone else removed it meanwhile).
TEST(CorruptConfigLine, NamesTheNewPath) {
  const fs::path backup = "/c/config.json.corrupt.20250101120000";
  const std::string line =
      "[Config] Corrupted config backed up to: /c/config.json.corrupt.20250101120000. Reason: "
      "bad\n";
  struct Case {
    bool moved, after_parse_error, old_gone, printed;
  } cases[] = {
      {true, false, true, true},   {true, true, true, true},    {false, true, true, true},
      {false, true, false, false}, {false, false, true, false}, {false, false, false, false},
  };
  for (const Case& c : cases) {
    auto printed = corrupt_config_line(backup, "bad", c.moved, c.after_parse_error, c.old_gone);
    EXPECT_EQ(printed, c.printed ? std::optional(line) : std::nullopt)
        << c.moved << c.after_parse_error << c.old_gone;
  }
}

TEST_F(LoadConfig, Repairs) {
  write(R"({"NodeId":"keep-1","DiscoveryPort":80,"InputPort":70000,"QuickSwitchHotkey":" "})");
  std::string before = read_file(path).value();
  Config c = load_config(path);
  EXPECT_EQ(c.DiscoveryPort, 54321);
  EXPECT_EQ(c.InputPort, 54322);
  EXPECT_EQ(c.QuickSwitchHotkey, "Ctrl+Alt+S");
  EXPECT_EQ(read_file(path).value(), before);  // these repairs alone do not write

  std::string long_name(65, 'n');
  write(R"({"NodeId":")" + long_name + R"(","MachineName":")" + long_name + R"("})");
  c = load_config(path);
  EXPECT_NE(c.NodeId, long_name);
  EXPECT_NE(c.MachineName, long_name);
  auto saved = read_config(parse(read_file(path).value())).value();
  EXPECT_EQ(saved.NodeId, c.NodeId);         // written at once
  EXPECT_EQ(saved.MachineName, long_name);   // carried by the next save only
}

TEST(NodeId, FitsAndIsLowerCase) {
  std::string id = new_node_id("Studio");
  EXPECT_TRUE(id.starts_with("studio-"));
  ASSERT_EQ(id.size(), 13u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  // A very long machine name still gives an id that survives the next start.
  EXPECT_LE(utf16_len(new_node_id(std::string(300, 'X'))), 64u);
  EXPECT_LE(utf16_len(new_node_id(std::string(40, 'a') + "\xF0\x9F\x98\x80" + std::string(40, 'b'))), 64u);
}

TEST(Pairs, FirstMatchIgnoringCase) {
  CodePairs codes;
  set_code_pair(codes, "Mac-Mini", 15);
  set_code_pair(codes, "mac-MINI", 17);
  EXPECT_EQ(codes, (CodePairs{{"Mac-Mini", 17}}));
  EXPECT_TRUE(remove_code_pair(codes, "MAC-mini"));
  EXPECT_FALSE(remove_code_pair(codes, "MAC-mini"));
  EXPECT_TRUE(read_flag(parse(R"({"a":true})"), "a", false));
  EXPECT_TRUE(read_flag(parse(R"({"a":"false"})"), "a", true));
}

// A writer killed at any moment leaves the old file or the new one, never a broken one.
TEST(SaveConfig, KillDuringAStreamOfWritesNeverLeavesABrokenFile) {
  TempDir dir;
  fs::path path = dir / "config.json";
  Config c = Config::defaults();
  ASSERT_TRUE(save_config(c, path));
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      Config mine = c;
      for (int i = 0;; ++i) {
        mine.MachineName = std::string(static_cast<std::size_t>(i % 5000), 'x');
        save_config(mine, path);
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1500));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto text = read_file(path);
    ASSERT_TRUE(text);
    ASSERT_TRUE(read_config(parse(*text)).has_value()) << "round " << round;
  }
}

}  // namespace
}  // namespace veldrune
