#include "core/sync/share_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::TempDir;

TEST(StartsWithIgnoreCase, ComparesUnitsAfterUpperCasing) {
  struct Case {
    std::string_view text, prefix;
    bool expected;
  };
  const Case cases[] = {
      {"/Users/X/Docs", "/users/x/", true},
      {"/Users/X", "/users/x/", false},     // shorter than the prefix
      {"Straße", "STRASS", false},          // the sharp s has no one-unit upper case
      {"ıstanbul", "IST", true},            // dotless i upper-cases to I
      {"\U0001F600a", "\U0001F600", true},  // a whole character above U+FFFF
      {"\U0001F600", "x", false},           // only half of the pair would fit
      {"abc", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starts_with_ignore_case(c.text, c.prefix), c.expected) << c.text << " / " << c.prefix;
  }
}

TEST(DefaultShareName, CleansTrimsAndCuts) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"  ..My:Folder?. ", "My_Folder_"},
      {"....", "Shared folder"},
      {"", "Shared folder"},
      {"a\"*/<>\\|b", "a_______b"},
      {"tab\there\n", "tabhere"},
      {"\u3000 .x. \u00a0", "x"},  // Unicode white space, then dots and spaces
      {"del\x7f", "del\x7f"},
      {std::string(200, 'n'), std::string(120, 'n')},
      // The cut comes last, so the name may end in a space again.
      {std::string(119, 'n') + " tail", std::string(119, 'n') + " "},
      // A character above U+FFFF that would cross 120 units is left out whole.
      {std::string(119, 'n') + "\U0001F600", std::string(119, 'n')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_share_name(c.input), c.expected) << c.input;
  }
}

TEST(IsAsciiAlnum, OnlyLettersAndDigits) {
  EXPECT_TRUE(is_ascii_alnum("A1b2"));
  EXPECT_TRUE(is_ascii_alnum(""));
  EXPECT_FALSE(is_ascii_alnum("a-b"));
  EXPECT_FALSE(is_ascii_alnum("caf\u00e9"));
  EXPECT_FALSE(is_ascii_alnum("a b"));
}

TEST(RandomHex, GivesTwoLowercaseDigitsPerByte) {
  EXPECT_EQ(random_hex(0), "");
  std::string hex = random_hex(6);
  ASSERT_EQ(hex.size(), 12u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  // Larger than one read of the random source.
  EXPECT_EQ(random_hex(300).size(), 600u);
  EXPECT_NE(random_hex(8), random_hex(8));
}

// Runs the test body in another current folder and goes back afterwards.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::filesystem::path& path)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedCurrentFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(NormalizePath, CleansLexically) {
  struct Case {
    std::string input;
    std::optional<std::string> normal, clean;
  };
  const Case cases[] = {
      {"/a/./b/../c/", "/a/c/", "/a/c"},
      {"/..", "/", "/"},
      {"/", "/", "/"},
      {"//a//b", "/a/b", "/a/b"},
      {"/a/../..//b/", "/b/", "/b"},
      {"/a/..", "/", "/"},
      {"/a/../", "/", "/"},  // nothing kept, so no final "/" is added
      {"", std::nullopt, std::nullopt},
      {std::string("/a\0b", 4), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_path(c.input), c.normal) << c.input;
    EXPECT_EQ(clean_folder_path(c.input), c.clean) << c.input;
  }
}

TEST(NormalizePath, RelativePathsStartAtTheCurrentFolder) {
  TempDir dir;
  std::string base = std::filesystem::canonical(dir.path()).string();
  ScopedCurrentFolder cd(dir.path());
  EXPECT_EQ(normalize_path("a/b"), base + "/a/b");
  EXPECT_EQ(normalize_path("./a/../b/"), base + "/b/");
  EXPECT_EQ(clean_folder_path("."), base);
}

TEST(PathPieces, TrailingSlashAndRoot) {
  EXPECT_EQ(trim_trailing_slash("/a/c/"), "/a/c");
  EXPECT_EQ(trim_trailing_slash("/a/c//"), "/a/c/");  // only one "/" goes
  EXPECT_EQ(trim_trailing_slash("/"), "/");
  EXPECT_EQ(trim_trailing_slash("a/"), "a");
  EXPECT_EQ(trim_trailing_slash(""), "");
  EXPECT_EQ(path_root("/x"), "/");
  EXPECT_EQ(path_root("x"), std::nullopt);
  EXPECT_EQ(path_root(""), std::nullopt);
}

TEST(IsSafeRelativePath, RejectsEverythingThatCouldLeaveTheFolder) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"a/b", true},
      {"a", true},
      {"...", true},
      {"a b/c.d", true},
      {"\u00e9t\u00e9/\U0001F600", true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/./b", false},
      {"a/..", false},
      {"../a", false},
      {"a\\b", false},
      {"c:x", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {std::string(4096, 'x'), true},
      {std::string(4097, 'x'), false},
      // The limit counts characters, not bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 4096; ++i) s += "\u00e9";
         return s;
       }(),
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path.substr(0, 40);
  }
}

}  // namespace
}  // namespace veldrune
