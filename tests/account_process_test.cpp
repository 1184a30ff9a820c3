// Account sign-in on a real engine: the account service and the sign-in provider are a fake
// HTTPS service beside the engine in its own network namespace, and a small script plays the
// person's browser.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/harness/agent.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kServicePort = 8443;
constexpr const char* kIssuer = "https://account.halvek.com";
constexpr const char* kSignedOut = "This computer was signed out of your Halvek account.";

json read_account_json(const fs::path& path) {
  json value = json::parse(read_text(path), nullptr, false);
  return value.is_object() ? value : json::object();
}

void write_account_text(const fs::path& path, const std::string& text) {
  std::ofstream(path.string() + ".tmp") << text;
  fs::rename(path.string() + ".tmp", path);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One engine and, in its network namespace, the fake service; both restartable.
class AccountEngine {
 public:
  AccountEngine() {
    fs::create_directories(service_dir());
    fs::create_directories(browser_dir());
    auto made = run_command(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", (service_dir() / "key.pem").string(), "-out", cert().string(),
         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        box.env(), 30s);
    EXPECT_EQ(made.status, 0) << made.err;
    std::string base = fmt::format("https://127.0.0.1:{}", kServicePort);
    box.set_env("VELDRUNE_TEST_NETWORK", "1");
    box.set_env("CURL_CA_BUNDLE", cert().string());
    box.set_env("VELDRUNE_ACCOUNT_URL", base + "//");
    box.set_env("VELDRUNE_TEST_PROVIDER_URL", base);
    box.set_env("VELDRUNE_TEST_CLOCK_FILE", clock().string());
    box.set_env("VELDRUNE_TEST_BROWSER", VELDRUNE_SOURCE_DIR "/tests/tools/test_browser.sh");
    box.set_env("VELDRUNE_TEST_BROWSER_DIR", browser_dir().string());
  }

  fs::path service_dir() const { return box.home() / "service"; }
  fs::path browser_dir() const { return box.home() / "browser"; }
  fs::path cert() const { return service_dir() / "cert.pem"; }
  fs::path clock() const { return box.home() / "clock"; }
  fs::path account_file() const { return box.data_dir() / "account.json"; }
  std::string net() const { return fmt::format("--net=/proc/{}/ns/net", holder.pid()); }

  // The namespace is held by a process of its own, so the service outlives an engine restart.
  bool start_service() {
    holder =
        Child({"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec sleep infinity"},
              box.env(), box.home() / "holder.out", box.home() / "holder.err");
    // Only a sleeping holder has left the host network and brought its loopback up.
    const fs::path comm = fmt::format("/proc/{}/comm", holder.pid());
    if (!eventually([&] { return read_text(comm) == "sleep\n"; }, 10s)) return false;
    if (fs::read_symlink(fmt::format("/proc/{}/ns/net", holder.pid())) ==
        fs::read_symlink("/proc/self/ns/net")) {
      ADD_FAILURE() << "the holder is in the host network";
      return false;
    }
    service = Child(
        {"nsenter", net(), "python3", VELDRUNE_SOURCE_DIR "/tests/tools/fake_account_service.py",
         "--dir", service_dir().string(), "--port", std::to_string(kServicePort), "--cert",
         cert().string(), "--key", (service_dir() / "key.pem").string(), "--issuer", kIssuer,
         "--clock-file", clock().string()},
        box.env(), service_dir() / "out", service_dir() / "err");
    return eventually([&] { return fs::exists(service_dir() / "ready"); }, 20s);
  }

  bool start_engine() {
    engine = Child({"nsenter", net(), agent_path(), "run"}, box.env(), box.engine_out(),
                   box.engine_err());
    ++runs_;
    return eventually(
        [&] { return occurrences(box.log_text(), "Listening for commands") == runs_; }, 20s);
  }

  void stop_engine() {
    box.client({"send", "quit"});
    EXPECT_EQ(engine.wait_for(15s), 0);
  }

  void switches(const json& value) {
    write_account_text(service_dir() / "switches.json", value.dump());
  }
  // Waits for the browser script to end and clears its mark for the next one.
  bool browser_finished() {
    bool done = eventually([&] { return fs::exists(browser_dir() / "done"); }, 20s);
    fs::remove(browser_dir() / "done");
    return done;
  }

  json account_state() const { return read_account_json(box.state_path())["account"]; }

  // Sends an account word with a request id and returns the recorded outcome.
  json answer(const std::string& word, json args = json::object(),
              std::chrono::milliseconds limit = 60s) {
    std::string rid = fmt::format("{:012x}", 0xacc000000 + ++counter_);
    args["rid"] = rid;
    EXPECT_EQ(box.client({"send", word + ":" + args.dump()}).status, 0) << word;
    json found;
    eventually(
        [&] {
          json doc = read_account_json(box.state_path());
          if (!doc.contains("results") || !doc["results"].contains(rid)) return false;
          found = doc["results"][rid];
          return true;
        },
        limit);
    return found;
  }

  AgentSandbox box;
  Child holder;
  Child service;
  Child engine;

 private:
  int counter_ = 0;
  std::size_t runs_ = 0;
};

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

TEST(AccountEngine, EmailCodeSignInLastsUntilTheServiceSaysOtherwise) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  AccountEngine a;
  ASSERT_TRUE(a.start_service()) << read_text(a.service_dir() / "err");
  ASSERT_TRUE(a.start_engine()) << a.box.log_text();

  // Bad input gets the service's sentence and leaves nothing half done.
  json refused = a.answer("account_email_code", {{"id", "not an address"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["message"], "Enter your e-mail address, like name@example.com.");
  EXPECT_EQ(a.account_state()["busy"], "");

  json sent = a.answer("account_email_code", {{"id", " pat@example.com "}});
  EXPECT_EQ(sent["message"],
            "We've sent a 6-digit code to pat@example.com. It works for 15 minutes.");
  EXPECT_EQ(a.account_state()["busy"], "code_sent");
  EXPECT_EQ(a.account_state()["code_sent_to"], "pat@example.com");

  json wrong = a.answer("account_email_signin", {{"id", "pat@example.com"}, {"label", "000000"}});
  EXPECT_EQ(wrong["message"], "That code isn't right. Check the e-mail and try again.");
  EXPECT_EQ(a.account_state()["busy"], "code_sent");

  std::string code = read_account_json(a.service_dir() / "codes.json")["pat@example.com"];
  json in =
      a.answer("account_email_signin", {{"id", "pat@example.com"}, {"label", " " + code + " "}});
  ASSERT_EQ(in["ok"], true) << in << a.box.log_text();
  EXPECT_TRUE(eventually([&] { return a.account_state()["signed_in"] == true; }, 10s));
  json status = a.account_state();
  EXPECT_EQ(status["email"], "pat@example.com");
  EXPECT_EQ(status["provider"], "email");
  EXPECT_EQ(status["busy"], "");
  EXPECT_EQ(status["code_sent_to"], "");
  EXPECT_EQ(mode_of(a.account_file()), 0600u);
  json record = read_account_json(a.account_file());
  ASSERT_TRUE(record["token"].is_string() && record["device_key"].is_string()) << record;
  std::string token = record["token"];
  std::string device_key = record["device_key"];
  EXPECT_TRUE(a.box.wait_for_log("[Account] Signed in with email.", 10s));
  for (const std::string& secret : {token, device_key, code}) {
    EXPECT_EQ(a.box.log_text().find(secret), std::string::npos) << "a secret in the log";
    EXPECT_EQ(read_text(a.box.state_path()).find(secret), std::string::npos);
  }

  // A restart keeps the sign-in.
  a.stop_engine();
  ASSERT_TRUE(a.start_engine());
  EXPECT_TRUE(eventually([&] { return a.account_state()["signed_in"] == true; }, 10s));
  EXPECT_EQ(a.account_state()["email"], "pat@example.com");

  // A day on, the daily renewal meets a cut connection: still signed in.
  a.switches({{"cut", {"/v1/app/token/challenge"}}});
  write_account_text(a.clock(), std::to_string(25 * 3600));
  EXPECT_TRUE(a.box.wait_for_log("[Account] Could not renew the sign-in", 30s)) << a.box.log_text();
  EXPECT_EQ(a.account_state()["signed_in"], true);

  // An hour later the service says this computer is signed out.
  a.switches({{"renew_401", true}});
  write_account_text(a.clock(), std::to_string(27 * 3600));
  EXPECT_TRUE(eventually([&] { return a.account_state()["signed_in"] == false; }, 30s))
      << a.box.log_text();
  EXPECT_EQ(a.account_state()["message"], kSignedOut);
  EXPECT_TRUE(
      a.box.wait_for_log("[Account] The account service says this computer is signed out.", 5s));
  json left = read_account_json(a.account_file());
  EXPECT_FALSE(left.contains("token") || left.contains("device_key")) << left;
  EXPECT_TRUE(left["jwks"].is_array() && left["jwks"].size() == 1) << left;
  a.stop_engine();
}

TEST(AccountEngine, BrowserSignInIgnoresStrayAndForgedRequestsAndCanBeCancelled) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  AccountEngine a;
  ASSERT_TRUE(a.start_service()) << read_text(a.service_dir() / "err");
  ASSERT_TRUE(a.start_engine()) << a.box.log_text();

  // The person closes the tab: the attempt waits until cancelled.
  write_account_text(a.browser_dir() / "mode", "idle");
  std::string waiting_rid = "b0000000001";
  ASSERT_EQ(
      a.box.client({"send", R"(account_signin:{"id":"microsoft","rid":"b0000000001"})"}).status, 0);
  ASSERT_TRUE(eventually([&] { return a.account_state()["busy"] == "browser"; }, 10s));
  ASSERT_TRUE(eventually([&] { return fs::exists(a.browser_dir() / "url"); }, 10s));
  std::string url = read_text(a.browser_dir() / "url");
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos) << url;
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos) << url;
  EXPECT_NE(url.find("client_id=test-microsoft-client"), std::string::npos) << url;
  EXPECT_EQ(a.answer("account_cancel")["ok"], true);
  json cancelled;
  ASSERT_TRUE(eventually(
      [&] {
        cancelled = read_account_json(a.box.state_path())["results"][waiting_rid];
        return cancelled.is_object();
      },
      10s));
  EXPECT_EQ(cancelled["message"], "Sign-in was cancelled.");
  EXPECT_EQ(a.account_state()["message"], "Sign-in was cancelled.");
  EXPECT_EQ(a.account_state()["busy"], "");

  // The provider answers with an error: the person said no, or something else went wrong.
  write_account_text(a.browser_dir() / "mode", "follow");
  a.switches({{"provider_error", "access_denied"}});
  EXPECT_EQ(a.answer("account_signin", {{"id", "google"}})["message"], "Sign-in was cancelled.");
  EXPECT_TRUE(a.browser_finished());
  a.switches({{"provider_error", "temporarily_unavailable"}});
  EXPECT_EQ(a.answer("account_signin", {{"id", "apple"}})["message"], "temporarily_unavailable");
  EXPECT_EQ(a.account_state()["message"], "temporarily_unavailable");
  EXPECT_TRUE(a.browser_finished());
  a.switches(json::object());

  // A site icon request and a forged state do not end the attempt; the real answer does.
  write_account_text(a.browser_dir() / "mode", "wrong-state");
  json in = a.answer("account_signin", {{"id", " google "}});
  ASSERT_EQ(in["ok"], true) << in << a.box.log_text();
  EXPECT_TRUE(a.browser_finished());
  EXPECT_EQ(read_text(a.browser_dir() / "stray"), "404");
  EXPECT_NE(read_text(a.browser_dir() / "mismatch.html").find("Sign-in did not match"),
            std::string::npos);
  EXPECT_NE(read_text(a.browser_dir() / "page.html").find("<h1>Signed in</h1>"), std::string::npos);
  json status = a.account_state();
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["provider"], "google");
  EXPECT_EQ(status["email"], "pat@example.com");
  EXPECT_TRUE(a.box.wait_for_log("[Account] Signed in with Google.", 5s));

  // Update e-mails round trip, then signing out tells the service and forgets the device.
  EXPECT_EQ(a.answer("account_update_emails", {{"id", "true"}})["ok"], true);
  EXPECT_TRUE(eventually([&] { return a.account_state()["update_emails"] == true; }, 10s));
  EXPECT_EQ(a.answer("account_signout")["ok"], true);
  EXPECT_EQ(a.account_state()["signed_in"], false);
  EXPECT_EQ(read_account_json(a.service_dir() / "devices.json").size(), 0u);
  EXPECT_TRUE(a.box.wait_for_log("[Account] Signed out.", 5s));
  json again = a.answer("account_signout");
  EXPECT_EQ(again["message"], "This computer isn't signed in.");

  // Apple answers through the account service's return page.
  write_account_text(a.browser_dir() / "mode", "follow");
  json apple = a.answer("account_signin", {{"id", "apple"}});
  ASSERT_EQ(apple["ok"], true) << apple << a.box.log_text();
  EXPECT_EQ(a.account_state()["provider"], "apple");
  EXPECT_TRUE(a.browser_finished());
  json sent = read_account_json(a.service_dir() / "last_signin.json");
  EXPECT_EQ(sent["apple_code"], "apple-code");
  EXPECT_EQ(sent["apple_redirect"], "browser");
  EXPECT_EQ(sent["platform"], "linux");
  a.stop_engine();
}

}  // namespace
}  // namespace veldrune::testing
