#include "daemon/engine/offices/updates.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/discovery/discovery.hpp"
#include "core/files.hpp"
#include "core/installers/installer_manifest.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/trust.hpp"
#include "core/release_signature.hpp"
#include "core/testing/log_lines.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/maintenance.hpp"
#include "daemon/engine/offices/release_site.hpp"
#include "daemon/engine/os_helpers.hpp"
#include "daemon/engine/testing/test_engine.hpp"
#include "daemon/paths.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using testing::LogLines;
using testing::TempDir;

Ed25519Seed test_seed() {
  std::ifstream in(std::string(VELDRUNE_SOURCE_DIR) + "/tests/tools/keys/update-test-key");
  std::string text;
  std::getline(in, text);
  auto seed = decode_release_key(text);  // the seed is 32 bytes of base64 like a key
  EXPECT_TRUE(seed);
  return seed.value_or(Ed25519Seed{});
}

std::string signature_text(const Ed25519Seed& seed, std::string_view bytes) {
  return base64_encode(ed25519_sign(seed, as_bytes(bytes)));
}

TEST(InstallChannel, FollowsHowThisCopyWasInstalled) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> executable;
    std::optional<fs::path> root;
    bool package_owned;
    bool writable;
    std::string channel;
  };
  const fs::path home_exe = "/home/pat/.local/lib/veldrune/veldrune-agent";
  const fs::path home_root = "/home/pat/.local/lib/veldrune";
  const fs::path usr_exe = "/usr/lib/veldrune/veldrune-agent";
  const fs::path usr_root = "/usr/lib/veldrune";
  const Case cases[] = {
      {"writable install root", {}, home_exe, home_root, false, true, "one_click"},
      {"read-only install root", {}, home_exe, home_root, false, false, "none"},
      {"the package's files", {}, usr_exe, usr_root, true, true, "system"},
      {"under /usr but no package's", {}, usr_exe, usr_root, false, true, "one_click"},
      {"a package's file outside /usr and /opt", {}, home_exe, home_root, true, true, "one_click"},
      {"/opt package", {}, "/opt/veldrune/veldrune-agent", "/opt/veldrune", true, false, "system"},
      {"flatpak, even in an install root",
       {{"FLATPAK_ID", ""}},
       home_exe,
       home_root,
       false,
       true,
       "flatpak"},
      {"snap", {{"SNAP_NAME", "veldrune"}}, usr_exe, usr_root, true, true, "snap"},
      {"empty SNAP_NAME is no snap",
       {{"SNAP_NAME", ""}},
       home_exe,
       home_root,
       false,
       true,
       "one_click"},
      {"build tree (no install root)",
       {},
       "/src/build/daemon/veldrune-agent",
       std::nullopt,
       false,
       true,
       "none"},
      {"executable not found", {}, std::nullopt, std::nullopt, false, true, "none"},
      {"/target/ path",
       {},
       "/x/target/veldrune/veldrune-agent",
       "/x/target/veldrune",
       false,
       true,
       "none"},
  };
  for (const Case& c : cases) {
    ChannelProbe probe{
        .env = [&](const char* name) -> std::optional<std::string> {
          auto found = c.env.find(name);
          if (found == c.env.end()) return std::nullopt;
          return found->second;
        },
        .executable = c.executable,
        .install_root = c.root,
        .package_owned = [&](const fs::path&) { return c.package_owned; },
        .can_write_in = [&](const fs::path&) { return c.writable; },
    };
    EXPECT_EQ(detect_install_channel(probe), c.channel) << c.name;
  }
}

TEST(InstallChannel, InstallRootIsTheFolderThatHoldsBothPrograms) {
  TempDir dir;
  fs::create_directories(dir.path() / "lib/veldrune");
  std::ofstream(dir.path() / "lib/veldrune/veldrune-agent") << "x";
  EXPECT_EQ(app_bundle_path(dir.path() / "lib/veldrune/veldrune-agent"), std::nullopt)
      << "a lone engine is a development build";
  std::ofstream(dir.path() / "lib/veldrune/Veldrune") << "x";
  EXPECT_EQ(app_bundle_path(dir.path() / "lib/veldrune/veldrune-agent"),
            dir.path() / "lib/veldrune");
}

TEST(InstallChannel, TestPlatformReadsTheVariableOnEveryCall) {
  const std::pair<const char*, const char*> cases[] = {
      {"one_click", "one_click"}, {"system", "system"},
      {"store", "store"},         {"app_installer", "app_installer"},
      {"flatpak", "none"},        {"", "none"},
      {"ONE_CLICK", "none"},      {" one_click", "none"},
  };
  for (auto [value, channel] : cases) {
    ::setenv("VELDRUNE_TEST_CHANNEL", value, 1);
    EXPECT_EQ(install_channel(true), channel) << value;
  }
  ::unsetenv("VELDRUNE_TEST_CHANNEL");
  EXPECT_EQ(install_channel(true), "none");
}

TEST(NewestVersion, OnlyPlainVersionTextsCount) {
  const std::pair<const char*, bool> cases[] = {
      {"1.7.10", true}, {"2", true},          {"10.0.0.1", true}, {"", false},    {".1", false},
      {"1.", false},    {"1..2", false},      {"1.8b", false},    {"v2", false},  {" 1.8", false},
      {"1.8\n", false}, {"9.9.9 <b>", false}, {"-1", false},      {"1,2", false},
  };
  for (auto [text, plain] : cases) EXPECT_EQ(is_plain_version(text), plain) << text;
}

// An engine with two discovery tables and nothing running, to look at what it knows.
std::shared_ptr<Engine> engine_with_tables(const TempDir& dir,
                                           std::shared_ptr<HttpClient> http = nullptr) {
  EngineParts parts = testing::test_engine_parts(dir.path());
  parts.http = std::move(http);
  testing::add_quiet_discovery(parts);
  return std::make_shared<Engine>(std::move(parts));
}

TEST(NewestVersion, TheNewestPlainVersionOfTheComputersThenTheSite) {
  TempDir dir;
  auto engine = engine_with_tables(dir);
  const SocketAddress from{*IpAddress::parse("10.0.0.9"), 54321};
  auto add = [&](PeerTable& table, const std::string& id, const std::string& ver) {
    PeerInfo peer;
    peer.node_id = id;
    peer.machine_name = "Computer " + id;
    peer.ver = ver;
    table.upsert_peer(std::move(peer), from);
  };
  auto newest = [&] {
    NewestVersion found = newest_known_version(*engine);
    return std::tuple{found.version, found.source, found.from_site};
  };
  auto cache = [&](const std::string& version) {
    std::lock_guard lock(engine->maintenance.update_check_mutex);
    engine->maintenance.update_check.newest_found = version;
  };

  EXPECT_EQ(newest(), std::tuple(std::string(kVersionText), std::string(), false));
  add(*engine->peer_tables.b, "b1", "2.0");
  add(*engine->peer_tables.a, "a1", "1.7.9");
  add(*engine->peer_tables.a, "a2", "2.0");
  add(*engine->peer_tables.b, "b2", "9.9 <b>");  // not a plain version: never shown
  add(*engine->peer_tables.b, "b3", "3.0x");
  EXPECT_EQ(newest(), std::tuple(std::string("2.0"), std::string("Computer a2"), false))
      << "the same version in both tables: the first found (table A) is named";

  cache("2.0");
  EXPECT_EQ(newest(), std::tuple(std::string("2.0"), std::string("Computer a2"), false))
      << "the site only wins with a newer version";
  cache("2.0.1");
  EXPECT_EQ(newest(), std::tuple(std::string("2.0.1"), release_site(true).display_name, true));
}

TEST(UpdateMode, OnlyACopyThatUpdatesItselfFollowsTheSettingAndInstalls) {
  TempDir dir;
  auto engine = engine_with_tables(dir);
  engine->config->value.Updates = "auto";
  const std::string other =
      "This copy is updated by the Microsoft Store or your system's software updates.";
  struct Case {
    const char* channel;
    const char* mode;
    bool refused;  // before anything is fetched
  };
  const Case cases[] = {
      {"one_click", "auto", false}, {"app_installer", "auto", true}, {"store", "tell", true},
      {"system", "tell", true},     {"none", "tell", true},
  };
  for (const Case& c : cases) {
    ::setenv("VELDRUNE_TEST_CHANNEL", c.channel, 1);
    EXPECT_EQ(update_mode(*engine), c.mode) << c.channel;
    if (c.refused) {
      EXPECT_EQ(install_update(*engine), std::unexpected(other)) << c.channel;
    }
  }
  ::setenv("VELDRUNE_TEST_CHANNEL", "one_click", 1);
  engine->config->value.Updates = "sometimes";
  EXPECT_EQ(update_mode(*engine), "tell") << "an unknown stored mode reads as the default";
  ::unsetenv("VELDRUNE_TEST_CHANNEL");
}

// Answers GETs from a table of addresses; anything else is unreachable.
class TableHttpClient final : public HttpClient {
 public:
  std::map<std::string, HttpReply> replies;
  HttpResult run_json_request(const std::string& method, const std::string& url,
                              const std::optional<std::string>&) override {
    auto found = replies.find(url);
    if (method != "GET" || found == replies.end()) return std::unexpected("no route");
    return found->second;
  }
  HttpResult run_http_request(const std::string&, const std::string&,
                              const std::optional<std::string>&, bool,
                              const std::optional<std::string>&) override {
    return std::unexpected("no route");
  }
  std::expected<void, std::string> open_web_page(const std::string&) override {
    return std::unexpected("no browser");
  }
  std::expected<void, std::string> download_file(const std::string&, const std::filesystem::path&,
                                                 std::uint64_t) override {
    return std::unexpected("no route");
  }
};

TEST(ManifestCheck, KeepsTheSignedVersionOrRetriesWithinTheHour) {
  ::setenv("VELDRUNE_TEST_DOWNLOAD_SITE", "https://site.test", 1);
  const std::string address = "https://site.test/download/update.json";
  const Ed25519Seed seed = test_seed();
  auto signed_pair = [&](const std::string& body) {
    return std::map<std::string, HttpReply>{{address, {200, body}},
                                            {address + ".sig", {200, signature_text(seed, body)}}};
  };
  struct Case {
    const char* name;
    std::map<std::string, HttpReply> replies;
    std::string version;  // what the cache holds after the check
    bool retry_soon;      // the check counts as 11 hours old
    std::string logged;
  };
  const Case cases[] = {
      {"signed", signed_pair(R"({"version":"2.1.0","script_sha256":""})"), "2.1.0", false, ""},
      {"site unreachable", {}, kVersionText, true, ""},
      {"site answers 404", {{address, {404, "no"}}}, kVersionText, true, ""},
      {"no signature",
       {{address, {200, R"({"version":"2.1.0"})"}}},
       kVersionText,
       true,
       "[Update] https://site.test/download/update.json ignored: not signed."},
      {"another key",
       {{address, {200, R"({"version":"2.1.0"})"}},
        {address + ".sig", {200, signature_text(new_ed25519_seed(), R"({"version":"2.1.0"})")}}},
       kVersionText,
       true,
       "[Update] https://site.test/download/update.json ignored: not signed by Halvek's update "
       "key."},
      {"signed without a version", signed_pair(R"({"release":"2.1.0"})"), kVersionText, true, ""},
      {"signed, version not a text", signed_pair(R"({"version":2})"), kVersionText, true, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto http = std::make_shared<TableHttpClient>();
    http->replies = c.replies;
    auto engine = engine_with_tables(dir, http);
    LogLines lines;
    *engine->log_sink = [&](const std::string& line) { lines.add(line); };
    engine->maintenance.update_checking.store(true);
    const auto before = std::chrono::steady_clock::now();
    check_update_manifest(*engine);
    const auto after = std::chrono::steady_clock::now();

    EXPECT_FALSE(engine->maintenance.update_checking.load()) << c.name;
    std::lock_guard lock(engine->maintenance.update_check_mutex);
    const UpdateCheckState& state = engine->maintenance.update_check;
    EXPECT_EQ(state.newest_found, c.version) << c.name;
    ASSERT_TRUE(state.last_check) << c.name;
    const auto age = c.retry_soon ? std::chrono::hours(11) : std::chrono::hours(0);
    EXPECT_GE(*state.last_check, before - age) << c.name;
    EXPECT_LE(*state.last_check, after - age) << c.name;
    EXPECT_EQ(lines.count("[Update]"), c.logged.empty() ? 0u : 1u) << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(lines.count(c.logged), 1u) << c.name;
    }
  }
  ::unsetenv("VELDRUNE_TEST_DOWNLOAD_SITE");
}

TEST(FetchSigned, GivesTheFileOnlyWhenTheKeySignedIt) {
  const Ed25519Seed seed = test_seed();
  const Ed25519PublicKey key = ed25519_public_key(seed);
  const Ed25519Seed other = new_ed25519_seed();
  const std::string file = "{\"version\":\"9.0\"}";
  const std::string good = signature_text(seed, file);
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::optional<std::string> signature;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"signed", file, good, file},
      {"signature with white space around it", file, "\n " + good + " \r\n", file},
      {"site unreachable", std::nullopt, good, std::unexpected(kUnreachable)},
      {"no signature", file, std::nullopt, std::unexpected(kNotSigned)},
      {"signature not base64", file, "not base64!", std::unexpected(kNotSignedByKey)},
      {"truncated signature", file, good.substr(0, 40), std::unexpected(kNotSignedByKey)},
      {"empty signature", file, "", std::unexpected(kNotSignedByKey)},
      {"signature of other bytes", file, signature_text(seed, file + " "),
       std::unexpected(kNotSignedByKey)},
      {"another key's signature", file, signature_text(other, file),
       std::unexpected(kNotSignedByKey)},
      {"signature not UTF-8", file, std::string("\xff\xfe", 2), std::unexpected(kNotSignedByKey)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    FetchBody get = [&](const std::string& url) -> std::expected<std::string, std::string> {
      asked.push_back(url);
      const auto& part = url.ends_with(".sig") ? c.signature : c.body;
      if (!part) return std::unexpected("HTTP 404");
      return *part;
    };
    EXPECT_EQ(fetch_signed("https://site/update.json", key, get), c.want) << c.name;
    EXPECT_EQ(asked.front(), "https://site/update.json") << c.name;
  }
}

TEST(UpdateFailureText, NamesTheSiteOrLogsTheReason) {
  struct Case {
    std::string reason;
    std::string text;
    std::string logged;
  };
  const std::string refused =
      "The update didn't check out, so it wasn't installed. Try again later.";
  const Case cases[] = {
      {kUnreachable, "example.test can't be reached. Check the internet connection.", ""},
      {kNotSigned, refused,
       "[Update] Not updating: the installer or the download list is not signed."},
      {kNotSignedByKey, refused,
       "[Update] Not updating: the installer or the download list is not signed by Halvek's "
       "update key."},
      {"not newer than this build", refused,
       "[Update] Not updating: the installer or the download list is not newer than this "
       "build."},
  };
  for (const Case& c : cases) {
    std::string logged;
    EXPECT_EQ(update_failure_text(c.reason, "example.test",
                                  [&](const std::string& line) { logged += line; }),
              c.text);
    EXPECT_EQ(logged, c.logged);
  }
}

TEST(CheckRelease, TheManifestMustBeNewerAndNameThisScript) {
  const std::string script = "#!/bin/sh\necho hi\n";
  const std::string hash = sha256_hex(script);
  auto manifest = [&](const std::string& version, const std::string& named) {
    return fmt::format(R"({{"version":{},"script_sha256":{},"files":[]}})", version, named);
  };
  const std::string kNotNewer = "not newer than this build";
  const std::string kNoVersion = "missing its version";
  const std::string kOther = "not the installer the download list names";
  struct Case {
    const char* name;
    std::string manifest;
    std::expected<void, std::string> want;
  };
  const Case cases[] = {
      {"newer and this script", manifest("\"1.7.11\"", "\"" + hash + "\""), {}},
      {"newer by more parts", manifest("\"1.10\"", "\"" + hash + "\""), {}},
      {"same version", manifest("\"1.7.10\"", "\"" + hash + "\""), std::unexpected(kNotNewer)},
      {"same with a trailing zero", manifest("\"1.7.10.0\"", "\"" + hash + "\""),
       std::unexpected(kNotNewer)},
      {"older (a replayed release)", manifest("\"1.7.9\"", "\"" + hash + "\""),
       std::unexpected(kNotNewer)},
      {"version not a text", manifest("2", "\"" + hash + "\""), std::unexpected(kNoVersion)},
      {"no version", R"({"script_sha256":")" + hash + "\"}", std::unexpected(kNoVersion)},
      {"not JSON", "version=2", std::unexpected(kNoVersion)},
      {"JSON but no object", "[\"2.0\"]", std::unexpected(kNoVersion)},
      {"no script hash", R"({"version":"2.0"})", std::unexpected(kOther)},
      {"another script's hash", manifest("\"2.0\"", "\"" + sha256_hex(script + " ") + "\""),
       std::unexpected(kOther)},
      {"upper-case hash",
       manifest(
           "\"2.0\"", "\"" +
                          [&] {
                            std::string up = hash;
                            for (char& c : up) c = static_cast<char>(std::toupper(c));
                            return up;
                          }() +
                          "\""),
       std::unexpected(kOther)},
      {"hash not a text", manifest("\"2.0\"", "1"), std::unexpected(kOther)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_release(script, c.manifest, "1.7.10"), c.want) << c.name;
  }
}

TEST(ReleaseFiles, AreWrittenIntoANewPrivateFolder) {
  TempDir runtime;
  auto first = write_release_files(runtime.path(), "#!/bin/sh\n", "{}");
  auto second = write_release_files(runtime.path(), "#!/bin/sh\n", "{}");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  const fs::path folder = first->first.parent_path();
  EXPECT_EQ(folder.parent_path(), runtime.path());
  EXPECT_NE(second->first.parent_path(), folder) << "each install gets its own folder";
  EXPECT_EQ(first->second.parent_path(), folder);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->second.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_EQ(read_file(first->first), "#!/bin/sh\n");
  EXPECT_EQ(read_file(first->second), "{}");
  EXPECT_FALSE(write_release_files(runtime.path() / "missing", "#!/bin/sh\n", "{}"));
}

TEST(UpdateNotice, SaysWhereTheVersionIsAndHowToGetIt) {
  struct Case {
    std::string source;
    std::string channel;
    std::string text;
  };
  const Case cases[] = {
      {"", "none", "Veldrune 2.0 is available."},
      {"", "unknown", "Veldrune 2.0 is available."},
      {"pat-laptop", "none", "Veldrune 2.0 is available (pat-laptop has it)."},
      {"", "one_click",
       "Veldrune 2.0 is available. Update it in Veldrune: Settings \u203A General."},
      {"", "app_installer",
       "Veldrune 2.0 is available. Update it in Veldrune: Settings \u203A General."},
      {"desk", "system",
       "Veldrune 2.0 is available (desk has it). Your system's software updates "
       "bring it."},
      {"", "flatpak", "Veldrune 2.0 is available. Run: flatpak update."},
      {"", "snap", "Veldrune 2.0 is available. The Snap Store brings it."},
      {"", "store", "Veldrune 2.0 is available. The Microsoft Store brings it."},
      {"", "package_no_repo",
       "Veldrune 2.0 is available. Download it from site.test: it adds our repository, so later "
       "updates come with your system's."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_notice_text("2.0", c.source, c.channel, "site.test"), c.text) << c.channel;
  }
}

}  // namespace
}  // namespace veldrune
