#include "daemon/linux/start_at_login.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Reads an Exec= value back the way a desktop session does: string-value escapes first,
// then the quoted-argument rules, then "%%" as "%".
std::vector<std::string> parse_exec(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char c = value[++i];
      unescaped += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (quoted && c == '\\' && i + 1 < unescaped.size()) {
      current += unescaped[++i];
    } else if (c == '"') {
      quoted = !quoted, any = true;
    } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      current += '%', ++i;
    } else if (c == ' ' && !quoted) {
      if (any || !current.empty()) args.push_back(current);
      current.clear(), any = false;
    } else {
      current += c;
    }
  }
  if (any || !current.empty()) args.push_back(current);
  return args;
}

std::string exec_line(const std::string& entry) {
  auto start = entry.find("\nExec=");
  if (start == std::string::npos) return {};
  start += 6;
  return entry.substr(start, entry.find('\n', start) - start);
}

TEST(AutostartEntry, OddExecutablePathsSurviveTheExecLine) {
  for (std::string path :
       {"/opt/Veldrune/veldrune-agent", "/home/a b/it's \"q\"/x\\y/100%/$HOME/`id`",
        "/tmp/tab\there/new\nline/semi;colon&|<>~*?#()"}) {
    SCOPED_TRACE(path);
    auto entry = autostart_entry(path);
    EXPECT_EQ(parse_exec(exec_line(entry)), (std::vector<std::string>{path, "run"}));
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n"));
  }
  EXPECT_EQ(desktop_exec_argument("/a b/c\"d\\e%f"), "\"/a b/c\\\\\"d\\\\\\\\e%%f\"");
}

TEST(StartAtLogin, WrittenAndRemovedIdempotently) {
  TempDir home;
  ScopedEnv config("XDG_CONFIG_HOME", (home / "cfg").c_str());
  LinuxStartAtLogin login("/opt/odd dir/veldrune-agent");
  auto file = home / "cfg" / "autostart" / kAutostartFileName;

  EXPECT_FALSE(login.is_enabled());
  ASSERT_TRUE(login.set_enabled(true));
  ASSERT_TRUE(login.set_enabled(true));
  EXPECT_TRUE(login.is_enabled());
  EXPECT_EQ(read_file(file).value_or(""), autostart_entry("/opt/odd dir/veldrune-agent"));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  ASSERT_TRUE(login.set_enabled(false));
  ASSERT_TRUE(login.set_enabled(false));
  EXPECT_FALSE(login.is_enabled());
  EXPECT_FALSE(fs::exists(file));
}

TEST(StartAtLogin, FolderFallbacksAndTheRunningExecutable) {
  TempDir home;
  ScopedEnv config("XDG_CONFIG_HOME", "");
  ScopedEnv home_env("HOME", home.path().c_str());
  LinuxStartAtLogin login;
  ASSERT_TRUE(login.set_enabled(true));
  auto entry = read_file(home / ".config" / "autostart" / kAutostartFileName);
  ASSERT_TRUE(entry);
  auto args = parse_exec(exec_line(*entry));
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(fs::path(args[0]), fs::read_symlink("/proc/self/exe"));

  ScopedEnv no_home("HOME", nullptr);
  ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(login.set_enabled(true).error(), "No home folder.");
  EXPECT_EQ(login.set_enabled(false).error(), "No home folder.");
  EXPECT_FALSE(login.is_enabled());
}

TEST(StartAtLogin, UnwritableFolderAndStrangeEntriesFailWithTheSystemText) {
  TempDir home;
  // A file where the folder should be fails even for root, who may write anywhere.
  ASSERT_TRUE(write_file_atomic(home / "cfg", "not a folder"));
  {
    ScopedEnv config("XDG_CONFIG_HOME", (home / "cfg").c_str());
    LinuxStartAtLogin login("/usr/bin/veldrune-agent");
    auto on = login.set_enabled(true);
    ASSERT_FALSE(on);
    EXPECT_FALSE(on.error().empty());
    EXPECT_TRUE(login.set_enabled(false)) << "nothing there to remove";
  }
  ScopedEnv config("XDG_CONFIG_HOME", (home / "other").c_str());
  fs::create_directories(home / "other" / "autostart" / kAutostartFileName);
  LinuxStartAtLogin login("/usr/bin/veldrune-agent");
  EXPECT_FALSE(login.is_enabled());
  auto off = login.set_enabled(false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), errno_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(home / "other" / "autostart" / kAutostartFileName));
}

}  // namespace
}  // namespace veldrune
