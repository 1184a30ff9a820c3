// The install page as a visitor's browser shows it: headless Chromium (tests/tools/
// page_in_browser.py) opens a real engine's page from inside the engine's network namespace, at
// a local-network address, so the page is plain HTTP and not a secure context, as on a real LAN.
// Set VELDRUNE_TEST_SCREENSHOTS to a folder to keep the pictures of each visit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/testing/installer_folder.hpp"
#include "core/testing/temp_dir.hpp"
#include "tests/harness/agent.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// An address of the local network that only the engine's namespace has.
constexpr const char* kPageAddress = "192.168.77.1";

class InstallPageInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(network_namespaces_work(&why)) << why;
    write_installer_folder(
        scratch_ / "installers",
        {{"linux", "x64", "deb", "v.deb", "deb bytes"}, {"linux", "x64", "rpm", "v.rpm", "rpm"}},
        read_test_seed(fs::path(VELDRUNE_SOURCE_DIR) / "tests/tools/keys/update-test-key"));
    box_.set_env("VELDRUNE_TEST_INSTALLERS", (scratch_ / "installers").string());
    // A test download site selects the test key that signed the list; every file is carried,
    // so nothing is ever fetched from it.
    box_.set_env("VELDRUNE_TEST_DOWNLOAD_SITE", "https://127.0.0.1:9");
    fs::create_directories(box_.config_dir());
    std::ofstream(box_.config_path())
        << R"({"FirstRunDone":true,"SetupDone":true,"ShareInstallers":true,"MachineName":"Desk One"})";
    engine_ = box_.start_engine();
    ASSERT_TRUE(box_.wait_for_log("[Rollout] Install page on port 80", 30s)) << box_.log_text();
    auto added = inside({"ip", "addr", "add", std::string(kPageAddress) + "/32", "dev", "lo"});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  void TearDown() override {
    box_.client({"send", "quit"});
    EXPECT_EQ(engine_.wait_for(10s), 0);
  }

  CommandResult inside(std::vector<std::string> argv, std::chrono::seconds limit = 30s) const {
    argv.insert(argv.begin(),
                {"nsenter", fmt::format("--net=/proc/{}/ns/net", engine_.pid()), "--"});
    return run_command(argv, box_.env(), limit);
  }
  fs::path screenshots() const {
    const char* kept = std::getenv("VELDRUNE_TEST_SCREENSHOTS");
    return kept && *kept ? fs::path(kept) : scratch_.path();
  }

  TempDir scratch_;
  AgentSandbox box_;
  Child engine_;
};

TEST_F(InstallPageInBrowser, DesktopAndPhoneSeeTheirOfferWithoutErrors) {
  struct Visit {
    const char* name;
    int width, height;
    bool mobile;
    const char* user_agent;
    const char* heading;
    std::optional<std::string> installer;  // the primary button's link
    bool has_command;                      // a Copy button beside the install command
  };
  const Visit visits[] = {
      {"desktop", 1280, 800, false,
       "Mozilla/5.0 (X11; Debian; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0 Safari/537.36",
       "Install Veldrune on this computer", "/files/v.deb", true},
      {"phone", 390, 844, true,
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
       "like Gecko) Version/17.0 Mobile/15E148 Safari/604.1",
       "Veldrune", std::nullopt, false},
  };
  fs::create_directories(screenshots());
  for (const Visit& v : visits) {
    const fs::path picture = screenshots() / fmt::format("install-page-{}.png", v.name);
    std::vector<std::string> argv = {"python3",
                                     VELDRUNE_SOURCE_DIR "/tests/tools/page_in_browser.py",
                                     fmt::format("http://{}/", kPageAddress),
                                     "--width",
                                     std::to_string(v.width),
                                     "--height",
                                     std::to_string(v.height),
                                     "--user-agent",
                                     v.user_agent,
                                     "--screenshot",
                                     picture.string()};
    if (v.mobile) argv.push_back("--mobile");
    auto seen = inside(argv, 90s);
    ASSERT_EQ(seen.status, 0) << v.name << ": " << seen.err;
    json page = json::parse(seen.out, nullptr, false);
    ASSERT_TRUE(page.is_object()) << seen.out;

    EXPECT_EQ(page["errors"], json::array()) << v.name;
    EXPECT_EQ(page["heading"], v.heading) << v.name;
    if (v.installer) {
      ASSERT_TRUE(page["primary"].is_object()) << v.name << ": " << seen.out;
      EXPECT_EQ(page["primary"].value("href", ""), *v.installer) << v.name;
    } else {
      EXPECT_TRUE(page["primary"].is_null()) << v.name << ": " << page["primary"];
    }
    // The card's first line starts at its padding: no empty band above it.
    EXPECT_EQ(page["card_gap"], 0) << v.name;
    if (v.has_command) {
      ASSERT_TRUE(page["copy"].is_object()) << v.name << ": " << seen.out;
      EXPECT_EQ(page["copy"].value("label", ""), "Copied") << v.name;
      EXPECT_EQ(page["copy"].value("copied", ""),
                fmt::format("curl -fsSL http://{}/install | sh", kPageAddress))
          << v.name;
    } else {
      EXPECT_TRUE(page["copy"].is_null()) << v.name << ": " << page["copy"];
    }
    EXPECT_TRUE(read_text(picture).starts_with("\x89PNG")) << picture;
  }
}

}  // namespace
}  // namespace veldrune::testing
