#include "core/installers/installer_manifest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/testing/installer_folder.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {
namespace {

using testing::TempDir;
using testing::write_test_file;

constexpr const char* kSha =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";  // "test"

TEST(InstallerManifest, OneBadEntryMakesTheWholeListUnusable) {
  auto entries = parse_installer_manifest(
      R"({"files":[{"os":"linux","arch":"x64","kind":"deb","file":"v.deb","size":4,"sha256":")" +
      std::string(kSha) +
      R"(","extra":true},{"os":"macos","arch":"arm64","kind":"dmg","file":"v.dmg"}]})");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (InstallerEntry{"linux", "x64", "deb", "v.deb", 4, kSha}));
  EXPECT_EQ(entries[1],
            (InstallerEntry{"macos", "arm64", "dmg", "v.dmg", std::nullopt, std::nullopt}));

  const char* unusable[] = {
      "not json",
      "[]",
      R"({"list":[]})",
      R"({"files":{}})",
      R"({"files":[{"os":"linux","arch":"x64","kind":"deb"}]})",
      R"({"files":[{"os":"linux","arch":"x64","kind":"deb","file":7}]})",
      R"({"files":[{"os":"linux","arch":"x64","kind":"deb","file":"a","size":-1}]})",
      R"({"files":[{"os":"linux","arch":"x64","kind":"deb","file":"a","size":1.5}]})",
      R"({"files":[{"os":"linux","arch":"x64","kind":"deb","file":"a","size":"4"}]})",
      R"({"files":[{"os":"linux","arch":"x64","kind":"deb","file":"ok"},"text"]})",
  };
  for (const char* text : unusable) EXPECT_TRUE(parse_installer_manifest(text).empty()) << text;
}

TEST(InstallerManifest, OnlyAListSignedWithTheKeyIsBelievedAndOnlyItsEntriesWithADigest) {
  const Ed25519Seed seed = new_ed25519_seed();
  const Ed25519PublicKey key = ed25519_public_key(seed);
  const Ed25519PublicKey other_key = ed25519_public_key(new_ed25519_seed());
  const std::string text = testing::manifest_text({
      {"linux", "x64", "deb", "good.deb", 4, kSha},
      {"linux", "x64", "rpm", "no-digest.rpm", 4, std::nullopt},
      {"linux", "x64", "rpm", "short-digest.rpm", 4, "abc"},
      {"linux", "x64", "rpm", "not-hex.rpm", 4, std::string(64, 'g')},
  });
  TempDir dir;
  testing::write_signed_manifest(dir.path(), text, seed);
  auto manifest = read_signed_manifest(dir.path(), key);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->text, text);
  ASSERT_EQ(manifest->entries.size(), 1u);
  EXPECT_EQ(manifest->entries[0].file, "good.deb");

  EXPECT_TRUE(read_installer_manifest(dir.path(), other_key).empty()) << "another key";
  write_test_file(dir / kInstallerManifestName, text + " ");
  EXPECT_TRUE(read_installer_manifest(dir.path(), key).empty()) << "changed after signing";
  write_test_file(dir / kInstallerManifestName, text);
  EXPECT_EQ(read_installer_manifest(dir.path(), key).size(), 1u);
  write_test_file(dir / kInstallerSignatureName, "");
  EXPECT_TRUE(read_installer_manifest(dir.path(), key).empty()) << "empty signature";
  std::filesystem::remove(dir / kInstallerSignatureName);
  EXPECT_TRUE(read_installer_manifest(dir.path(), key).empty()) << "no signature";
  EXPECT_TRUE(read_installer_manifest(dir / "missing", key).empty());
}

TEST(InstallerManifest, AFileMatchesOnlyWithTheListedSizeAndDigestInEitherCase) {
  TempDir dir;
  write_test_file(dir / "f", "test");
  write_test_file(dir / "short", "tes");
  std::string upper(kSha);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* what;
    const char* file;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha;
    bool ok;
  };
  const Case cases[] = {
      {"size and digest", "f", 4, kSha, true},
      {"upper-case digest", "f", 4, upper, true},
      {"no size", "f", std::nullopt, kSha, true},
      {"size zero means none", "f", 0, kSha, true},
      {"one byte short", "short", 4, std::nullopt, false},
      {"digest of other bytes", "short", std::nullopt, kSha, false},
      {"wrong size", "f", 5, kSha, false},
      {"missing file", "none", 4, kSha, false},
      {"a folder", ".", std::nullopt, kSha, false},
  };
  for (const Case& c : cases) {
    InstallerEntry entry{"linux", "x64", "deb", c.file, c.size, c.sha};
    EXPECT_EQ(installer_file_ok(dir / c.file, entry), c.ok) << c.what;
  }
  EXPECT_TRUE(installer_bytes_ok("test", {"linux", "x64", "deb", "f", 4, upper}));
  EXPECT_FALSE(installer_bytes_ok("tesT", {"linux", "x64", "deb", "f", 4, kSha}));
}

// Waits until the clock that stamps change times has passed the file's last change, as it has
// for any installer that was not written just now.
void wait_past_change(const std::filesystem::path& path) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    timespec now = CheckedInstallers::coarse_wall_clock();
    if (now.tv_sec > info.st_ctim.tv_sec ||
        (now.tv_sec == info.st_ctim.tv_sec && now.tv_nsec > info.st_ctim.tv_nsec)) {
      return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clock does not move";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A file that matched is read again only once it changed. An O_PATH descriptor can be looked at
// but not read: it matches only where the file's earlier check is remembered.
TEST(InstallerManifest, AFileIsReadOncePerChangeAndAReplacementOfTheSameSizeIsReadAgain) {
  TempDir dir;
  const InstallerEntry entry{"linux", "x64", "deb", "f", 4, kSha};
  const InstallerEntry other_digest{"linux", "x64", "deb", "f", 4, std::string(64, 'a')};
  auto opened = [&](int flags) { return UniqueFd(::open((dir / "f").c_str(), flags | O_CLOEXEC)); };
  CheckedInstallers checked;

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"written", [&] { write_test_file(dir / "f", "test"); }},
      {"rewritten in place with other bytes", [&] { write_test_file(dir / "f", "best"); }},
      {"replaced by another file of the same size",
       [&] {
         write_test_file(dir / "g", "best");
         std::filesystem::rename(dir / "g", dir / "f");
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    write_test_file(dir / "f", "test");
    wait_past_change(dir / "f");
    ASSERT_TRUE(checked.fd_ok(opened(O_RDONLY).get(), entry));
    EXPECT_TRUE(checked.fd_ok(opened(O_PATH).get(), entry)) << "remembered";
    EXPECT_FALSE(checked.fd_ok(opened(O_PATH).get(), other_digest)) << "for its own digest only";
    change.make();
    EXPECT_FALSE(checked.fd_ok(opened(O_PATH).get(), entry)) << "not read again";
  }
  EXPECT_FALSE(checked.fd_ok(opened(O_RDONLY).get(), entry)) << "other bytes";

  // A file checked in the tick of its last change may still change within that tick.
  write_test_file(dir / "f", "test");
  CheckedInstallers same_tick([&] {
    struct stat info {};
    ::stat((dir / "f").c_str(), &info);
    return info.st_ctim;
  });
  EXPECT_TRUE(same_tick.fd_ok(opened(O_RDONLY).get(), entry));
  EXPECT_FALSE(same_tick.fd_ok(opened(O_PATH).get(), entry)) << "not remembered";
}

}  // namespace
}  // namespace veldrune
