#include "core/sync/folder_list.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::TempDir;

nlohmann::json parsed_folders(std::string_view text) { return parse_json(text).value(); }

std::string upper_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

TEST(FolderPaths, SyncFolderLayout) {
  EXPECT_EQ(folders_json_path("/d/Sync"), fs::path("/d/Sync/folders.json"));
  EXPECT_EQ(index_json_path("/d/Sync", "ab12"), fs::path("/d/Sync/index/ab12.json"));
  EXPECT_EQ(index_root_path("/d/Sync/", "ab12"), fs::path("/d/Sync/index/ab12.root"));
  // An id read from a hand-edited file must not turn into an absolute path of its own.
  EXPECT_EQ(index_json_path("/d/Sync", "/etc/x"), fs::path("/d/Sync/index//etc/x.json"));
}

TEST(IsSameOrInside, ComparesCleanedPathsIgnoringCase) {
  struct Case {
    std::string outer, inner;
    bool expected;
  };
  const Case cases[] = {
      {"/a", "/a", true},
      {"/a", "/a/b", true},
      {"/a/", "/A/B/./c/..", true},
      {"/a", "/ab", false},
      {"/a/b", "/a", false},
      {"/home/I", "/home/\u0131/x", true},  // dotless i upper-cases to I
      {"/", "/a", true},                    // the root holds everything
      {"", "/a", false},
      {" ", "/a", false},
      {"/a", "\t", false},
      {std::string("/a\0", 3), "/a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_same_or_inside(c.outer, c.inner), c.expected) << c.outer << " / " << c.inner;
  }
}

TEST(RelativePathWithin, GivesTheSafeRestBelowTheBase) {
  struct Case {
    std::string path;
    std::optional<std::string> base, expected;
  };
  const Case cases[] = {
      {"/Users/x/Documents/A", "/Users/x", "Documents/A"},
      {"/users/X/Docs/", "/Users/x/", "Docs"},
      {"/Users/x/../x/Docs", "/Users/x", "Docs"},
      {"/Users/x", "/Users/x", std::nullopt},
      {"/Users/xy", "/Users/x", std::nullopt},
      {"/Users/x/a", std::nullopt, std::nullopt},
      {"/Users/x/a:b", "/Users/x", std::nullopt},
      {"/Users/x/..hidden", "/Users/x", std::nullopt},
      // The base matched case-insensitively is one byte shorter than the path's head.
      {"/home/\u0131/Docs", "/home/I", "Docs"},
      {"/a/b", "/", "a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relative_path_within(c.path, c.base), c.expected) << c.path;
  }
}

class CheckSyncFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path()).string();
    home = root + "/home/User";
    own = root + "/data/Sync";
    fs::create_directories(home);
    write_file_atomic(home + "/notes.txt", "x").value();
  }
  std::optional<std::string> check(std::string_view path) {
    return check_sync_folder(path, own, synced, home);
  }

  TempDir dir;
  std::string root, home, own;
  std::vector<SyncFolder> synced = {{"a1", "Docs", "", ""}, {"b2", "Music", "", ""}};
};

TEST_F(CheckSyncFolderTest, RefusesWithTheFirstRuleThatFails) {
  synced[0].path = home + "/Documents";
  synced[1].path = home + "/Projects/Music";
  synced.push_back({"c3", "Blank", " ", ""});  // a blank path is passed over
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {"  ", "No folder was chosen."},
      {"Documents/x", "The folder must be a full path."},
      {std::string("/a\0b", 4), "That is not a valid folder path."},
      {"/", "A whole drive cannot be synced. Choose a folder inside it."},
      {"/a/..", "A whole drive cannot be synced. Choose a folder inside it."},
      {upper_ascii(home) + "/",
       "The whole user folder cannot be synced. Choose a folder inside it, such as Documents."},
      {root + "/home", "That folder contains the whole user folder and cannot be synced."},
      {root + "/data", "That folder holds Veldrune's own data and cannot be synced."},
      {own + "/index", "That folder holds Veldrune's own data and cannot be synced."},
      {"/Volumes/Disk/x", "System and program folders cannot be synced (/Volumes)."},
      {"/library/Fonts", "System and program folders cannot be synced (/Library)."},
      {home + "/Library/Caches",
       "System and program folders cannot be synced (" + home + "/Library)."},
      {"/etc/x", "System and program folders cannot be synced (/etc)."},
      {"/var/tmp/x", "System and program folders cannot be synced (/var)."},
      {home + "/.config/app",
       "System and program folders cannot be synced (" + home + "/.config)."},
      {home + "/.local", "System and program folders cannot be synced (" + home + "/.local)."},
      {home + "/DOCUMENTS", "That folder is already synced as \"Docs\"."},
      {home + "/Documents/sub", "That folder is inside \"Docs\", which is already synced."},
      {home + "/Projects", "That folder contains \"Music\", which is already synced."},
      {home + "/notes.txt", "That is a file, not a folder."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.path), c.expected) << c.path;
  }
}

TEST_F(CheckSyncFolderTest, AcceptsOrdinaryFolders) {
  synced[0].path = home + "/Documents";
  for (std::string path : {home + "/Pictures", home + "/Documents2/", root + "/elsewhere"}) {
    EXPECT_EQ(check(path), std::nullopt) << path;
  }
  // Names that only begin like a system folder's, and the scratch folder; without a home
  // folder, whatever drive they are on.
  for (std::string path : {"/srv2/x", "/tmp/shared", "/mntx/y"}) {
    EXPECT_EQ(check_sync_folder(path, own, synced, std::nullopt), std::nullopt) << path;
  }
}

// Folders on other drives: under /media and /mnt, and on any other file system than the
// home folder's, named by where that file system is mounted. A file system is mounted for
// the test in a mount namespace of a thread of its own, so nothing shows outside.
TEST_F(CheckSyncFolderTest, FoldersOnOtherDrivesAreRefused) {
  const std::string drive = home + "/Drive";
  fs::create_directories(drive + "/inner");
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  std::thread thread([&] {
    if (::unshare(CLONE_FS | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=1m") != 0) {
      ADD_FAILURE() << "cannot mount a file system for the test: " << std::strerror(errno);
      return;
    }
    for (const std::string& path :
         std::vector<std::string>{drive, drive + "/Photos", drive + "/new/deeper", "/media/usb/x",
                                  "/mnt/disk", home + "/Pictures"}) {
      got.emplace_back(path, check(path));
    }
  });
  thread.join();
  const std::string other = "System and program folders cannot be synced (" + drive + ").";
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {drive, other},
      {drive + "/Photos", other},
      {drive + "/new/deeper", other},
      {"/media/usb/x", "System and program folders cannot be synced (/media)."},
      {"/mnt/disk", "System and program folders cannot be synced (/mnt)."},
      {home + "/Pictures", std::nullopt},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(CheckSyncFolderTest, WithoutHomeOrOwnFolderThoseRulesAreSkipped) {
  EXPECT_EQ(check_sync_folder(home, std::nullopt, {}, std::nullopt), std::nullopt);
  EXPECT_EQ(check_sync_folder(root + "/data", std::nullopt, {}, std::nullopt), std::nullopt);
  // Without a home folder there is no home "Library" to refuse.
  EXPECT_EQ(check_sync_folder(home + "/Library/x", std::nullopt, {}, std::nullopt), std::nullopt);
}

TEST(ReadLocalFolders, MissingAndNullTextsAreEmpty) {
  auto folders =
      read_local_folders(parsed_folders(R"([{"id":"a1","label":"L","path":"/p","rel":null},{"extra":1}])"));
  ASSERT_TRUE(folders) << folders.error();
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0], (SyncFolder{"a1", "L", "/p", ""}));
  EXPECT_EQ((*folders)[1], SyncFolder{});
}

TEST(ReadLocalFolders, FirstBadElementEndsTheRead) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {R"([1])", "folder: not an object"},
      {R"([{"id":"a"},null])", "folder: not an object"},
      {R"([{"id":5}])", "id: not a string"},
      {R"([{"id":"a","label":true}])", "label: not a string"},
      {R"([{"path":["x"]}])", "path: not a string"},
      {R"([{"rel":{}}])", "rel: not a string"},
      {R"({"id":"a"})", "not an array"},
  };
  for (const Case& c : cases) {
    auto folders = read_local_folders(parsed_folders(c.text));
    ASSERT_FALSE(folders) << c.text;
    EXPECT_EQ(folders.error(), c.error) << c.text;
  }
}

TEST(SaveFoldersJson, WritesIndentedKeysInOrder) {
  TempDir dir;
  ASSERT_TRUE(save_folders_json(
      dir.path(), {{"0123abcd", "Docs", "/home/u/Docs", "Docs"}, {"z9", "Srv", "/srv/docs", ""}}));
  EXPECT_EQ(read_file(dir / "folders.json").value(),
            "[\n"
            "  {\n"
            "    \"id\": \"0123abcd\",\n"
            "    \"label\": \"Docs\",\n"
            "    \"path\": \"/home/u/Docs\",\n"
            "    \"rel\": \"Docs\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"z9\",\n"
            "    \"label\": \"Srv\",\n"
            "    \"path\": \"/srv/docs\",\n"
            "    \"rel\": \"\"\n"
            "  }\n"
            "]");
  EXPECT_FALSE(fs::exists(dir / "folders.json.tmp"));

  ASSERT_TRUE(save_folders_json(dir.path(), {}));
  EXPECT_EQ(read_file(dir / "folders.json").value(), "[]");
}

TEST(SaveFoldersJson, ReadsBackWhatItWrote) {
  TempDir dir;
  std::vector<SyncFolder> folders = {
      {"0123abcd", "Caf\u00e9 \"1\" \U0001F600", "/home/u/Caf\u00e9\\x", "Caf\u00e9\\x"},
      {"z9", "", "/srv/docs", ""}};
  ASSERT_TRUE(save_folders_json(dir.path(), folders));
  EXPECT_EQ(load_folders_file(dir.path(), [](const std::string&) {}), folders);
}

TEST(SaveFoldersJson, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(save_folders_json(dir.path(), {{"a1", "A", "/a", ""}}));
  std::string before = read_file(dir / "folders.json").value();
  {
    // No file may grow past one byte: the temporary file cannot be written.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny{1, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    EXPECT_FALSE(save_folders_json(dir.path(), {}));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(read_file(dir / "folders.json").value(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

class LoadFoldersFileTest : public ::testing::Test {
 protected:
  std::vector<SyncFolder> load() {
    return load_folders_file(dir.path(),
                             [this](const std::string& line) { lines.push_back(line); });
  }
  void put(std::string_view text) { write_file_atomic(dir / "folders.json", text).value(); }

  TempDir dir;
  std::vector<std::string> lines;
};

TEST_F(LoadFoldersFileTest, MissingFileIsAnEmptyListAndStaysMissing) {
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(fs::exists(dir / "folders.json"));
  EXPECT_FALSE(fs::exists(dir / "folders.json.broken"));
}

TEST_F(LoadFoldersFileTest, NullIsAnEmptyListAndTheFileStays) {
  put("null");
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fs::exists(dir / "folders.json"));
}

TEST_F(LoadFoldersFileTest, UnreadableFileIsKeptAsBroken) {
  struct Case {
    std::string text, reason;
  };
  const Case cases[] = {
      {R"({"id":"a1"})", "not an array"},
      {R"([{"id":5}])", "id: not a string"},
      {"[", ""},  // the reader's own message
  };
  for (const Case& c : cases) {
    lines.clear();
    put(c.text);
    EXPECT_TRUE(load().empty()) << c.text;
    EXPECT_FALSE(fs::exists(dir / "folders.json")) << c.text;
    EXPECT_EQ(read_file(dir / "folders.json.broken").value(), c.text);
    ASSERT_EQ(lines.size(), 1u) << c.text;
    const std::string prefix = "[Sync] folders.json unreadable, kept as folders.json.broken: ";
    EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()) << lines[0];
    if (!c.reason.empty()) {
      EXPECT_EQ(lines[0], prefix + c.reason);
    }
  }
}

}  // namespace
}  // namespace veldrune
