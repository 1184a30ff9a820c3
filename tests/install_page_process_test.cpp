// The install page of a real engine in its own network namespace, asked from inside that
// namespace as a browser and a shell on the local network would: turned on by the settings
// command or by a first start alone on its network, offering the installers that suit the
// visitor, handing out only files of the signed list, installing through its own script, and
// shrugging off hostile requests.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/files.hpp"
#include "core/testing/installer_folder.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/text.hpp"
#include "tests/harness/agent.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFedora = "Mozilla/5.0 (X11; Fedora; Linux x86_64; rv:120.0) Firefox/120.0";
constexpr const char* kDebian = "Mozilla/5.0 (X11; Debian; Linux x86_64; rv:115.0) Firefox/115.0";

Ed25519Seed test_update_seed() {
  return read_test_seed(fs::path(VELDRUNE_SOURCE_DIR) / "tests/tools/keys/update-test-key");
}

// 50,000 bytes of every value, most of them no UTF-8: what an installer is made of.
std::string binary_bytes() {
  std::string bytes(50'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
  return bytes;
}

// A gzip archive holding an install.sh that leaves a mark in the home folder.
std::string archive_bytes(const TempDir& scratch) {
  write_test_file(scratch / "pack" / "install.sh",
                  "#!/bin/sh\nmkdir -p \"$HOME\" && echo installed > \"$HOME/mark\"\n");
  auto tar = run_command({"tar", "-czf", (scratch / "a.tar.gz").string(), "-C",
                          (scratch / "pack").string(), "install.sh"},
                         {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(tar.status, 0) << tar.err;
  return read_file(scratch / "a.tar.gz").value_or("");
}

class InstallPageProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(network_namespaces_work(&why)) << why;
    const std::string archive = archive_bytes(scratch_);
    ASSERT_FALSE(archive.empty());
    write_installer_folder(installers(),
                           {{"linux", "x64", "deb", "v.deb", "deb bytes"},
                            {"linux", "x64", "rpm", "v.rpm", "rpm bytes"},
                            {"linux", "x64", "flatpak", "v.flatpak", "flatpak bytes", false},
                            {"windows", "x64", "msix", "v.msix", "msix bytes", false},
                            {"windows", "arm64", "exe", "v-arm64.exe", binary_bytes(), false},
                            {"linux", "x64", "tar", "veldrune-linux-x64.tar.gz", archive},
                            {"linux", "arm64", "tar", "veldrune-linux-arm64.tar.gz", archive}},
                           test_update_seed());
    write_test_file(scratch_ / "secret", "outside the folder");
    fs::create_directories(box_.config_dir());
    std::ofstream(box_.config_path()) << initial_config();
    box_.set_env("VELDRUNE_TEST_INSTALLERS", installers().string());
    // The download site in the engine's namespace, also selecting the test key that signed
    // the list. It has the flatpak as listed and an altered copy of the msix.
    write_test_file(site() / "download" / "v.flatpak", "flatpak bytes");
    write_test_file(site() / "download" / "v.msix", "msix bytez");
    write_test_file(site() / "download" / "v-arm64.exe", binary_bytes());
    auto made = run_command(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", (scratch_ / "key.pem").string(), "-out", cert().string(), "-days",
         "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        box_.env(), 30s);
    ASSERT_EQ(made.status, 0) << made.err;
    box_.set_env("VELDRUNE_TEST_DOWNLOAD_SITE", fmt::format("https://127.0.0.1:{}", kSitePort));
    box_.set_env("VELDRUNE_TEST_NETWORK", "1");
    box_.set_env("CURL_CA_BUNDLE", cert().string());
    engine_ = box_.start_engine();
    ASSERT_TRUE(box_.wait_until_listening()) << box_.log_text();
    site_ = Child({"nsenter", fmt::format("--net=/proc/{}/ns/net", engine_.pid()), "python3",
                   VELDRUNE_SOURCE_DIR "/tests/tools/https_folder_site.py", "--root",
                   site().string(), "--port", std::to_string(kSitePort), "--cert", cert().string(),
                   "--key", (scratch_ / "key.pem").string(), "--requests",
                   (scratch_ / "requests").string(), "--ready", (scratch_ / "ready").string()},
                  box_.env(), scratch_ / "site.out", scratch_ / "site.err");
    ASSERT_TRUE(eventually([&] { return fs::exists(scratch_ / "ready"); }, 20s))
        << read_text(scratch_ / "site.err");
  }
  void TearDown() override {
    box_.client({"send", "quit"});
    EXPECT_EQ(engine_.wait_for(10s), 0);
  }

  // A computer whose first start was decided long ago, with the page off.
  virtual std::string initial_config() const {
    return R"({"FirstRunDone":true,"SetupDone":true,"ShareInstallers":false,"MachineName":"Desk One"})";
  }

  static constexpr std::uint16_t kSitePort = 54443;
  fs::path installers() const { return scratch_ / "installers"; }
  fs::path site() const { return scratch_ / "site"; }
  fs::path cert() const { return scratch_ / "cert.pem"; }
  // The paths the download site was asked for.
  std::vector<std::string> site_requests() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(scratch_ / "requests"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A command run inside the engine's network namespace.
  CommandResult inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(),
                {"nsenter", fmt::format("--net=/proc/{}/ns/net", engine_.pid()), "--"});
    return run_command(argv, box_.env(), 30s);
  }
  CommandResult curl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "20"});
    return inside(args);
  }
  // Raw bytes to the page and everything it answers (bash's own TCP, no HTTP client rules).
  std::string raw(const std::string& producer) const {
    return inside({"bash", "-c",
                   "exec 3<>/dev/tcp/127.0.0.1/80 && { " + producer + "; } >&3 && cat <&3"})
        .out;
  }
  std::string install_url() const {
    auto doc = state_document(box_);
    if (!doc.is_object() || !doc.contains("setup")) return "?";
    return doc["setup"].value("install_url", "?");
  }

  TempDir scratch_;
  AgentSandbox box_;
  Child engine_;
  Child site_;
};

TEST_F(InstallPageProcess, TheSettingTurnsOnAPageThatOffersChecksAndInstalls) {
  ASSERT_TRUE(eventually([&] { return install_url() == ""; }, 15s)) << install_url();
  ASSERT_EQ(box_.client({"send", "set_rollout:true"}).status, 0);
  ASSERT_TRUE(eventually([&] { return !install_url().empty() && install_url() != "?"; }, 20s))
      << box_.log_text();
  // Port 80 is free in the namespace; the name is the responder's or this computer's own.
  EXPECT_TRUE(install_url() == "http://veldrune.local" ||
              install_url() == "http://veldrune-desk-one.local")
      << install_url();
  EXPECT_EQ(box_.log_count("[Rollout] Install page on port 80"), 1u) << box_.log_text();

  // The offer follows the visitor's system.
  auto fedora = curl({"-A", kFedora, "http://127.0.0.1/"});
  ASSERT_EQ(fedora.status, 0) << fedora.err;
  auto rpm = fedora.out.find("href=\"/files/v.rpm\"");
  auto deb = fedora.out.find("href=\"/files/v.deb\"");
  ASSERT_NE(rpm, std::string::npos) << fedora.out;
  ASSERT_NE(deb, std::string::npos);
  EXPECT_LT(rpm, deb);
  EXPECT_NE(fedora.out.find("class=\"button primary\" href=\"/files/v.rpm\""), std::string::npos);
  EXPECT_NE(fedora.out.find("<footer>From Desk One</footer>"), std::string::npos);
  auto debian = curl({"-A", kDebian, "http://127.0.0.1/"});
  EXPECT_NE(debian.out.find("class=\"button primary\" href=\"/files/v.deb\""), std::string::npos)
      << debian.out;
  EXPECT_LT(debian.out.find("href=\"/files/v.deb\""), debian.out.find("href=\"/files/v.rpm\""));

  // HEAD gets the head alone, with the length GET sends; POST is not allowed.
  auto head = curl({"-I", "-A", kFedora, "http://127.0.0.1/"});
  EXPECT_NE(head.out.find(fmt::format("Content-Length: {}\r\n", fedora.out.size())),
            std::string::npos)
      << head.out;
  EXPECT_TRUE(head.out.ends_with("\r\n\r\n")) << head.out;
  auto post = curl({"-i", "-X", "POST", "--data", "x", "http://127.0.0.1/"});
  EXPECT_TRUE(post.out.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << post.out;
  EXPECT_TRUE(post.out.ends_with("\r\n\r\nMethod not allowed")) << post.out;

  // A listed file comes with its name.
  auto file = curl({"-i", "http://127.0.0.1/files/v.deb"});
  EXPECT_NE(file.out.find("Content-Disposition: attachment; filename=\"v.deb\"\r\n"),
            std::string::npos)
      << file.out;
  EXPECT_TRUE(file.out.ends_with("\r\n\r\ndeb bytes")) << file.out;
  // One the list names but this copy lacks comes from the site once, checked, into the cache.
  for (int round = 0; round < 2; ++round) {
    auto fetched = curl({"-i", "http://127.0.0.1/files/v.flatpak"});
    EXPECT_TRUE(fetched.out.ends_with("\r\n\r\nflatpak bytes")) << fetched.out << fetched.err;
  }
  EXPECT_EQ(
      box_.log_count(fmt::format("[Rollout] Downloaded v.flatpak from 127.0.0.1:{}", kSitePort)),
      1u)
      << box_.log_text();
  EXPECT_EQ(read_file(box_.data_dir() / "installers" / "v.flatpak").value_or(""), "flatpak bytes");
  const std::string flatpak_digest = sha256_hex("flatpak bytes");
  // The site's copy that does not match the list is neither served nor kept.
  auto altered = curl({"-i", "http://127.0.0.1/files/v.msix"});
  EXPECT_TRUE(altered.out.starts_with("HTTP/1.1 404 Not Found\r\n")) << altered.out;
  EXPECT_TRUE(box_.wait_for_log(
      "[Rollout] Could not download v.msix: v.msix does not match the manifest's SHA-256", 10s))
      << box_.log_text();
  EXPECT_FALSE(fs::exists(box_.data_dir() / "installers" / "v.msix"));
  EXPECT_EQ(site_requests(), (std::vector<std::string>{
                                 "/download/v.flatpak?v=" + flatpak_digest.substr(0, 16),
                                 "/download/v.msix?v=" + sha256_hex("msix bytes").substr(0, 16)}));

  // The one-line install: the script fetches the archive, checks it and runs its install.sh.
  TempDir home;
  auto installed = inside({"sh", "-c",
                           "curl -fsSL http://127.0.0.1/install | env -i HOME='" +
                               home.path().string() + "' PATH=/usr/bin:/bin sh"});
  EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("Done."), std::string::npos) << installed.out;
  EXPECT_EQ(read_file(home / "mark").value_or(""), "installed\n");

  ASSERT_EQ(box_.client({"send", "set_rollout:false"}).status, 0);
  EXPECT_TRUE(eventually([&] { return install_url() == ""; }, 15s)) << install_url();
  EXPECT_TRUE(box_.wait_for_log("[Rollout] Install page off.", 10s));
  EXPECT_NE(curl({"http://127.0.0.1/"}).status, 0) << "the page is off";
}

TEST_F(InstallPageProcess, HostileRequestsGetThePagesAnswersAndTheEngineKeepsRunning) {
  ASSERT_EQ(box_.client({"send", "set_rollout:true"}).status, 0);
  ASSERT_TRUE(box_.wait_for_log("[Rollout] Install page on port 80", 20s)) << box_.log_text();
  struct Case {
    const char* what;
    std::string producer;  // shell that writes the request
    std::string starts;    // the answer's start ("" for none at all)
  };
  const Case cases[] = {
      {"parent folders", "printf 'GET /files/../../secret HTTP/1.1\\r\\n\\r\\n'", "HTTP/1.1 404 "},
      {"encoded parent folders", "printf 'GET /files/..%%2F..%%2Fsecret HTTP/1.1\\r\\n\\r\\n'",
       "HTTP/1.1 404 "},
      {"encoded dots", "printf 'GET /files/%%2e%%2e HTTP/1.1\\r\\n\\r\\n'", "HTTP/1.1 404 "},
      {"absolute path", "printf 'GET /files//etc/passwd HTTP/1.1\\r\\n\\r\\n'", "HTTP/1.1 404 "},
      {"unlisted carried file", "printf 'GET /files/manifest.json.sig HTTP/1.1\\r\\n\\r\\n'",
       "HTTP/1.1 404 "},
      {"odd method", "printf 'PROPFIND / HTTP/1.1\\r\\n\\r\\n'", "HTTP/1.1 405 "},
      {"garbage", "printf '\\001\\377\\376 \\r\\n\\r\\n'", "HTTP/1.1 405 "},
      {"huge head",
       "printf 'GET / HTTP/1.1\\r\\nX: '; head -c 200000 /dev/zero | tr '\\0' x; printf "
       "'\\r\\n\\r\\n'",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    std::string got = raw(c.producer);
    EXPECT_TRUE(got.starts_with(c.starts)) << c.what << ": " << got.substr(0, 200);
    EXPECT_EQ(got.find("outside the folder"), std::string::npos) << c.what;
    EXPECT_EQ(got.find("root:"), std::string::npos) << c.what;
  }
  // A source outside the local networks gets no answer at all.
  auto added = inside({"ip", "addr", "add", "8.8.8.8/32", "dev", "lo"});
  ASSERT_EQ(added.status, 0) << added.err;
  auto outside = curl({"-i", "--interface", "8.8.8.8", "http://8.8.8.8/"});
  EXPECT_NE(outside.status, 0);
  EXPECT_EQ(outside.out, "");
  auto lan = curl({"-i", "http://127.0.0.1/"});
  EXPECT_TRUE(lan.out.starts_with("HTTP/1.1 200 OK\r\n")) << lan.err;
  EXPECT_TRUE(engine_.running());
}

// An installer this copy lacks comes from the site into the cache and out to the visitor
// byte for byte, though its bytes are no text.
TEST_F(InstallPageProcess, ABinaryInstallerIsServedByteForByte) {
  ASSERT_EQ(box_.client({"send", "set_rollout:true"}).status, 0);
  ASSERT_TRUE(box_.wait_for_log("[Rollout] Install page on port 80", 20s)) << box_.log_text();
  const fs::path got = scratch_ / "got.exe";
  auto fetched = curl({"-f", "-o", got.string(), "http://127.0.0.1/files/v-arm64.exe"});
  ASSERT_EQ(fetched.status, 0) << fetched.err << box_.log_text();
  EXPECT_TRUE(read_file(got).value_or("") == binary_bytes()) << fs::file_size(got) << " bytes";
  EXPECT_TRUE(read_file(box_.data_dir() / "installers" / "v-arm64.exe").value_or("") ==
              binary_bytes());
  EXPECT_EQ(box_.log_count("[Rollout] Could not download"), 0u) << box_.log_text();
}

// A computer starting for the first time, alone on its network.
class InstallPageFirstRun : public InstallPageProcess {
 protected:
  std::string initial_config() const override {
    return R"({"SetupDone":true,"MachineName":"Desk One"})";
  }
};

TEST_F(InstallPageFirstRun, AloneOnItsNetworkTheFirstStartTurnsThePageOn) {
  ASSERT_TRUE(box_.wait_for_log("[Rollout] First run (first computer on this network).", 30s))
      << box_.log_text();
  ASSERT_TRUE(eventually([&] { return install_url().starts_with("http://"); }, 15s))
      << box_.log_text();
  auto page = curl({"-i", "-A", kDebian, "http://127.0.0.1/"});
  EXPECT_TRUE(page.out.starts_with("HTTP/1.1 200 OK\r\n")) << page.out << page.err;
  EXPECT_NE(page.out.find("class=\"button primary\" href=\"/files/v.deb\""), std::string::npos);
  // The decision is kept: the setting is on in the file.
  auto config = nlohmann::json::parse(read_text(box_.config_path()), nullptr, false);
  EXPECT_TRUE(config.is_object() && config.value("ShareInstallers", false)) << config.dump();
}

}  // namespace
}  // namespace veldrune::testing
