// Updates on a real engine: a fake download site (HTTPS, signing with the update test key) in
// the engine's own network namespace serves the installer script and the update manifest.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/installers/installer_manifest.hpp"
#include "tests/harness/agent.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kSitePort = 8443;
constexpr const char* kSiteName = "127.0.0.1:8443";
constexpr const char* kRefused =
    "[Notice] The update didn't check out, so it wasn't installed. Try again later.";

void write_update_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path.string() + ".tmp", std::ios::binary) << text;
  fs::rename(path.string() + ".tmp", path);
}

class UpdateSite {
 public:
  explicit UpdateSite(AgentSandbox& box) : box_(box) {
    fs::create_directories(dir());
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    auto made = run_command(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", (dir() / "tls-key.pem").string(), "-out", cert().string(), "-days",
         "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        box.env(), 30s);
    EXPECT_EQ(made.status, 0) << made.err;
    box.set_env("VELDRUNE_TEST_NETWORK", "1");
    box.set_env("CURL_CA_BUNDLE", cert().string());
    box.set_env("VELDRUNE_TEST_DOWNLOAD_SITE", fmt::format("https://{}", kSiteName));
    box.set_env("XDG_RUNTIME_DIR", runtime_dir().string());
  }

  fs::path dir() const { return box_.home() / "site"; }
  fs::path cert() const { return dir() / "cert.pem"; }
  fs::path runtime_dir() const { return box_.home() / "run"; }
  fs::path marks() const { return box_.home() / "marks"; }

  // Starts the site in the network namespace of the running engine `pid`.
  bool start(pid_t engine) {
    const std::string ns = fmt::format("/proc/{}/ns/net", engine);
    if (fs::read_symlink(ns) == fs::read_symlink("/proc/self/ns/net")) {
      ADD_FAILURE() << "the engine is in the host network";
      return false;
    }
    site_ = Child({"nsenter", "--net=" + ns, "python3",
                   VELDRUNE_SOURCE_DIR "/tests/tools/fake_download_site.py", "--dir",
                   dir().string(), "--port", std::to_string(kSitePort), "--cert", cert().string(),
                   "--tls-key", (dir() / "tls-key.pem").string(), "--key",
                   VELDRUNE_SOURCE_DIR "/tests/tools/keys/update-test-key"},
                  box_.env(), dir() / "out", dir() / "err");
    return eventually([&] { return fs::exists(dir() / "ready"); }, 20s);
  }

  void stop() {
    site_.signal(SIGTERM);
    site_.wait_for(10s);
  }

  // A release of `version` whose script records that it ran and with what; the manifest names
  // `named_script` (by default the script itself).
  std::string publish(const std::string& version, std::optional<std::string> named_script = {}) {
    const std::string script = fmt::format(
        "#!/bin/sh\n"
        "echo ran >> '{0}/runs'\n"
        "{{ env; echo '--- manifest'; cat \"$HALVEK_MANIFEST\"; }} > '{0}/ran.tmp'\n"
        "mv '{0}/ran.tmp' '{0}/ran'\n",
        marks().string());
    json manifest = {{"version", version},
                     {"script_sha256", sha256_hex(named_script.value_or(script))},
                     {"files", json::array()}};
    write_update_text(dir() / "site/install.sh", script);
    write_update_text(dir() / "site/download/update.json", manifest.dump());
    return manifest.dump();
  }

  void switches(const json& value) { write_update_text(dir() / "switches.json", value.dump()); }

 private:
  AgentSandbox& box_;
  Child site_;
};

json update_section(const AgentSandbox& box) {
  json doc = state_document(box);
  return doc.is_object() && doc.contains("update") ? doc["update"] : json::object();
}

TEST(Updates, TheSignedNewerReleaseRunsAndNothingElseDoes) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  AgentSandbox box;
  UpdateSite site(box);
  box.set_env("VELDRUNE_TEST_CHANNEL", "one_click");
  box.set_env("VELDRUNE_TEST_LATEST", "9.9.9");
  fs::create_directories(site.marks());
  Child engine = box.start_engine();
  ASSERT_TRUE(box.wait_until_listening()) << box.log_text();
  ASSERT_TRUE(site.start(engine.pid())) << read_text(site.dir() / "err");

  // A newer version from the site: the state document offers it, and one notice says so.
  const std::string notice =
      "[Notice] Veldrune 9.9.9 is available. Update it in Veldrune: Settings \u203A General.\n";
  ASSERT_TRUE(eventually([&] { return update_section(box)["available"] == true; }, 20s))
      << update_section(box);
  EXPECT_EQ(update_section(box), json({{"current", "1.7.10"},
                                       {"newest", "9.9.9"},
                                       {"from", kSiteName},
                                       {"available", true},
                                       {"channel", "one_click"},
                                       {"mode", "tell"},
                                       {"settable", true}}));
  EXPECT_TRUE(box.wait_for_log(notice, 15s)) << box.log_text();

  // update_now with a signed, newer release runs its script with the manifest beside it.
  const std::string manifest = site.publish("9.9.9");
  ASSERT_EQ(box.client({"send", "update_now"}).status, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(site.marks() / "ran"); }, 30s)) << box.log_text();
  const std::string ran = read_text(site.marks() / "ran");
  EXPECT_NE(ran.find("\n--- manifest\n" + manifest), std::string::npos) << ran;
  const std::string manifest_var =
      "HALVEK_MANIFEST=" + site.runtime_dir().string() + "/veldrune-update-";
  EXPECT_NE(ran.find(manifest_var), std::string::npos) << ran;
  EXPECT_EQ(ran.find("VELDRUNE_APP="), std::string::npos) << "a build tree has no install root";
  EXPECT_TRUE(box.wait_for_log("[Notice] Updating\u2026 Veldrune restarts in a moment.", 10s));
  EXPECT_EQ(box.log_count(fmt::format("[Update] Updating from 1.7.10 with the installer from {}.",
                                      kSiteName)),
            1u);
  // The installer's private folder goes once it has run.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(site.runtime_dir()); }, 10s))
      << site.runtime_dir();

  // Each of these is refused with its reason, and no script runs.
  struct Refusal {
    const char* name;
    std::string version;
    json switches;
    bool other_script;
    std::string reason;
  };
  const Refusal refusals[] = {
      {"script signed by another key",
       "9.9.9",
       {{"other_key", {"/install.sh"}}},
       false,
       "not signed by Halvek's update key"},
      {"manifest signature garbage",
       "9.9.9",
       {{"garbage", {"/download/update.json"}}},
       false,
       "not signed by Halvek's update key"},
      {"manifest without signature",
       "9.9.9",
       {{"unsigned", {"/download/update.json"}}},
       false,
       "not signed"},
      {"an older signed release", "1.7.9", json::object(), false, "not newer than this build"},
      {"the same version", "1.7.10", json::object(), false, "not newer than this build"},
      {"a script the manifest does not name", "9.9.9", json::object(), true,
       "not the installer the download list names"},
  };
  for (const Refusal& r : refusals) {
    site.switches(r.switches);
    site.publish(r.version,
                 r.other_script ? std::optional<std::string>("#!/bin/sh\n") : std::nullopt);
    const std::string logged =
        fmt::format("[Update] Not updating: the installer or the download list is {}.", r.reason);
    const std::size_t logged_before = box.log_count(logged);
    const std::size_t refused_before = box.log_count(kRefused);
    ASSERT_EQ(box.client({"send", "update_now"}).status, 0);
    EXPECT_TRUE(eventually([&] { return box.log_count(kRefused) > refused_before; }, 30s))
        << r.name << "\n"
        << box.log_text();
    EXPECT_EQ(box.log_count(logged), logged_before + 1) << r.name;
  }

  // In the automatic mode the maintenance loop installs the site's newer version by itself.
  site.switches(json::object());
  site.publish("9.9.9");
  fs::remove(site.marks() / "ran");
  ASSERT_EQ(box.client({"send", "set_updates: auto "}).status, 0);
  EXPECT_TRUE(box.wait_for_log(
      "[Update] Installing 9.9.9 automatically (Settings \u203A General \u203A Updates).", 20s))
      << box.log_text();
  ASSERT_TRUE(eventually([&] { return fs::exists(site.marks() / "ran"); }, 30s)) << box.log_text();
  EXPECT_EQ(update_section(box)["mode"], "auto");

  // An unreachable site is named, without a log of its own.
  site.stop();
  ASSERT_EQ(box.client({"send", "update_now"}).status, 0);
  EXPECT_TRUE(box.wait_for_log(
      fmt::format("[Notice] {} can't be reached. Check the internet connection.", kSiteName), 30s))
      << box.log_text();

  // Only the two good releases ran, and the newer version was told once in all this time.
  EXPECT_EQ(read_text(site.marks() / "runs"), "ran\nran\n");
  EXPECT_EQ(box.log_count(notice), 1u) << box.log_text();

  box.client({"send", "quit"});
  EXPECT_EQ(engine.wait_for(10s), 0);
}

}  // namespace
}  // namespace veldrune::testing
