#include "core/installers/installer_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/files.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/installer_folder.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::TempDir;

constexpr const char* kBase = "https://site.example/download/";

// Writes a body into the file as a download does.
std::expected<void, std::string> deliver(const std::filesystem::path& into,
                                         const std::string& body) {
  testing::write_test_file(into, body);
  return {};
}

struct Site {
  std::map<std::string, std::string> files;  // address -> body
  std::vector<std::string> asked;
  std::vector<std::uint64_t> limits;
  DownloadFunction function() {
    return [this](const std::string& url, const std::filesystem::path& into,
                  std::uint64_t max_bytes) -> std::expected<void, std::string> {
      asked.push_back(url);
      limits.push_back(max_bytes);
      auto it = files.find(url);
      if (it == files.end()) return std::unexpected("HTTP 404");
      return deliver(into, it->second);
    };
  }
};

InstallerEntry entry_for(const std::string& name, const std::string& bytes) {
  return testing::entry_of({"linux", "x64", "deb", name, bytes, false});
}

TEST(InstallerCache, NamesThatCouldLeaveOrHideInTheCacheAreRefusedBeforeAnyDownload) {
  TempDir dir;
  Site site;
  DownloadsInProgress in_progress;
  const std::string names[] = {"",         ".hidden.deb",   "..",
                               "a b.deb",  "../x.deb",      "a/b.deb",
                               "a\\b.deb", "caf\u00e9.deb", std::string(201, 'a')};
  for (const auto& name : names) {
    auto result =
        fetch_installer(dir / "cache", entry_for(name, "x"), kBase, site.function(), in_progress);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "refusing to fetch " + name);
  }
  EXPECT_TRUE(installer_name_ok(std::string(200, 'a')));
  EXPECT_TRUE(installer_name_ok("Veldrune_1.7+2-x64.deb"));
  auto undigested = entry_for("plain.deb", "x");
  undigested.sha256.reset();
  EXPECT_EQ(fetch_installer(dir / "cache", undigested, kBase, site.function(), in_progress).error(),
            "plain.deb has no SHA-256 in the manifest");
  EXPECT_TRUE(site.asked.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "cache"));
}

TEST(InstallerCache, ADownloadIsMovedIntoPlaceOnlyWhenItMatchesTheList) {
  // An installer is bytes, not text: a NUL, bytes that are no UTF-8, and a line end.
  const std::string bytes("\x7f\x45LF\0\xff\xfe\x80\xc3(\r\n bytes", 18);
  ASSERT_EQ(bytes.size(), 18u);
  const auto entry = entry_for("v 1.deb", bytes);
  // The address carries the encoded name and the digest's start, so no cache in between
  // answers with an older build.
  const std::string address = std::string(kBase) + "v%201.deb?v=" + entry.sha256->substr(0, 16);
  EXPECT_EQ(installer_address(kBase, entry), address);
  auto good = entry_for("good.deb", bytes);
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> error;  // none: stored
  };
  const Case cases[] = {
      {"exact bytes", bytes, std::nullopt},
      {"cut short", bytes.substr(1), "good.deb is 17 bytes, the manifest says 18"},
      {"altered", bytes.substr(0, 17) + "z", "good.deb does not match the manifest's SHA-256"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Site site;
    site.files[installer_address(kBase, good)] = c.body;
    DownloadsInProgress in_progress;
    auto result = fetch_installer(dir / "cache", good, kBase, site.function(), in_progress);
    EXPECT_EQ(site.asked.size(), 1u) << c.what;
    EXPECT_EQ(site.limits, std::vector<std::uint64_t>{bytes.size()}) << "no more than listed";
    if (!c.error) {
      ASSERT_TRUE(result) << c.what << ": " << result.error();
      EXPECT_EQ(*result, dir / "cache" / "good.deb");
      EXPECT_EQ(read_file(*result).value_or(""), bytes);
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_FALSE(std::filesystem::exists(dir / "cache" / "good.deb")) << c.what;
    }
    EXPECT_FALSE(
        std::filesystem::exists(dir / "cache" / ("good.deb" + std::string(kInstallerTempSuffix))));
    EXPECT_TRUE(in_progress.names.empty());
  }
  // The site's own failure is the error.
  TempDir dir;
  Site empty;
  DownloadsInProgress in_progress;
  EXPECT_EQ(fetch_installer(dir.path(), good, kBase, empty.function(), in_progress).error(),
            "HTTP 404");
}

TEST(InstallerCache, AGoodCachedCopyIsKeptAndABadOneFetchedAgain) {
  TempDir dir;
  const std::string bytes = "0123456789";
  auto entry = entry_for("v.rpm", bytes);
  Site site;
  site.files[installer_address(kBase, entry)] = bytes;
  DownloadsInProgress in_progress;
  testing::write_test_file(dir / "v.rpm", bytes);
  ASSERT_TRUE(fetch_installer(dir.path(), entry, kBase, site.function(), in_progress));
  EXPECT_TRUE(site.asked.empty()) << "a good copy is served as it is";
  testing::write_test_file(dir / "v.rpm", bytes.substr(0, 9));  // one byte short
  ASSERT_TRUE(fetch_installer(dir.path(), entry, kBase, site.function(), in_progress));
  EXPECT_EQ(site.asked.size(), 1u);
  EXPECT_EQ(read_file(dir / "v.rpm").value_or(""), bytes);
  // A link planted at the temporary name is replaced, never written through.
  testing::write_test_file(dir / "elsewhere", "keep");
  std::filesystem::create_symlink(dir / "elsewhere",
                                  dir / ("v.rpm" + std::string(kInstallerTempSuffix)));
  std::filesystem::remove(dir / "v.rpm");
  ASSERT_TRUE(fetch_installer(dir.path(), entry, kBase, site.function(), in_progress));
  EXPECT_EQ(read_file(dir / "elsewhere").value_or(""), "keep");
  EXPECT_EQ(read_file(dir / "v.rpm").value_or(""), bytes);
}

TEST(InstallerCache, TwoRequestsForOneMissingInstallerShareOneDownload) {
  TempDir dir;
  const std::string bytes = "shared download";
  auto entry = entry_for("v.deb", bytes);
  std::atomic<int> downloads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  DownloadFunction download = [&](const std::string&, const std::filesystem::path& into,
                                  std::uint64_t) {
    ++downloads;
    // Bounded, so a failed check below never leaves the requests waiting.
    released.wait_for(std::chrono::seconds(10));
    return deliver(into, bytes);
  };
  DownloadsInProgress in_progress;
  auto fetch = [&] { return fetch_installer(dir.path(), entry, kBase, download, in_progress); };
  auto first = std::async(std::launch::async, fetch);
  ASSERT_TRUE(testing::eventually([&] { return downloads.load() == 1; }, std::chrono::seconds(10)));
  auto second = std::async(std::launch::async, fetch);
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(in_progress.lock);
        return in_progress.waiting == 1;
      },
      std::chrono::seconds(10)));
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(downloads.load(), 1);
  EXPECT_EQ(read_file(*a).value_or(""), bytes);
}

}  // namespace
}  // namespace veldrune
