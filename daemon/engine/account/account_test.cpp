#include "daemon/engine/account/account.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "core/account/sign_in_texts.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/net.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/command_args.hpp"
#include "daemon/engine/account/account_commands.hpp"
#include "daemon/engine/account/account_signin.hpp"

namespace veldrune {
namespace {

constexpr const char* kIssuer = "https://account.example";
constexpr Ticks kStart = kUnixEpochTicks + 1'800'000'000 * kTicksPerSecond;

std::string part(const nlohmann::json& value) { return b64url_encode(as_bytes(value.dump())); }

// The account service as the client sees it: tokens signed with its key, devices that renew
// by signing a challenge, and switches for the answers a test wants instead.
struct ScriptedService {
  Ed25519Seed key = [] {
    Ed25519Seed seed;
    seed.fill(42);
    return seed;
  }();
  std::string kid = "k1";
  std::int64_t ttl = 600;
  Ticks now = kStart;
  std::string device_pub;  // what the device signs renewals with
  std::string challenge = "c-1";
  std::map<std::string, int> calls;
  // A path's next answer instead of the service's own: a status and body, or a cut.
  std::map<std::string, std::optional<HttpReply>> answers;

  std::int64_t unix_now() const { return (now - kUnixEpochTicks) / kTicksPerSecond; }

  std::string token(const std::string& device, const std::string& issuer = kIssuer) const {
    std::string text = part({{"alg", "EdDSA"}, {"kid", kid}}) + "." +
                       part({{"iss", issuer},
                             {"sub", "acct"},
                             {"dev", device},
                             {"app", "veldrune"},
                             {"iat", unix_now()},
                             {"exp", unix_now() + ttl}});
    return text + "." + b64url_encode(ed25519_sign(key, as_bytes(text)));
  }

  HttpResult answer(const std::string& method, const std::string& url,
                    const std::optional<std::string>& body) {
    std::string path = url.substr(std::string("https://svc.example").size());
    ++calls[path];
    if (auto it = answers.find(path); it != answers.end()) {
      auto canned = it->second;
      answers.erase(it);
      if (!canned) return std::unexpected("curl: (56) connection reset");
      return *canned;
    }
    auto in = nlohmann::json::parse(body.value_or("{}"), nullptr, false);
    if (path == "/.well-known/jwks.json") {
      return HttpReply{
          200,
          nlohmann::json{
              {"keys",
               {{{"crv", "Ed25519"}, {"kid", kid}, {"x", b64url_encode(ed25519_public_key(key))}}}}}
              .dump()};
    }
    if (path == "/v1/app/token/challenge") {
      return HttpReply{200, nlohmann::json{{"challenge", challenge}}.dump()};
    }
    if (path == "/v1/app/token") {
      auto pub = b64url_decode(device_pub);
      auto sig = b64url_decode(in.value("sig", ""));
      Ed25519PublicKey device_key{};
      if (pub && pub->size() == 32) std::copy(pub->begin(), pub->end(), device_key.begin());
      bool good = in.value("challenge", "") == challenge && sig &&
                  ed25519_verify(device_key, as_bytes("halvek-renew|" + challenge), *sig);
      if (!good) return HttpReply{401, "{}"};
      return HttpReply{200, nlohmann::json{{"token", token(in.value("dev", ""))}}.dump()};
    }
    if (path == "/v1/app/me") return HttpReply{200, R"({"emails":[{"address":"p@x.org"}]})"};
    if (path == "/v1/app/emails") return HttpReply{200, R"({"level":"major"})"};
    (void)method;
    return HttpReply{404, "{}"};
  }
};

class AccountClient : public ::testing::Test {
 protected:
  AccountClient() {
    AccountHooks hooks;
    hooks.http = [this](const std::string& method, const std::string& url,
                        const std::optional<std::string>& body, bool,
                        const std::optional<std::string>&) {
      return service.answer(method, url, body);
    };
    hooks.clock = [this] { return service.now; };
    hooks.log = [this](const std::string& line) { log += line + "\n"; };
    account = make(std::move(hooks));
  }

  std::shared_ptr<Account> make(AccountHooks hooks) {
    return load_account(dir.path(), "https://svc.example", kIssuer, "desk-1", std::move(hooks));
  }

  // Signed in as the e-mail sign-in leaves it.
  void sign_in() {
    service.device_pub = device_public_key(*account);
    nlohmann::json reply = {
        {"token", service.token("dev1")}, {"device", "dev1"}, {"account", "acct"}};
    ASSERT_TRUE(finish_sign_in(*account, reply, "", "email"));
  }

  // A Google sign-in waiting on its own thread for the browser's return, once `browser` was
  // handed the provider's page.
  std::thread waiting_google_sign_in(std::function<void(const std::string&)> browser,
                                     FeatureOutcome& outcome) {
    auto opened = std::make_shared<std::atomic<bool>>(false);
    AccountHooks hooks = account->hooks;
    hooks.open_browser = [browser,
                          opened](const std::string& url) -> std::expected<void, std::string> {
      browser(url);
      *opened = true;
      return {};
    };
    account = make(std::move(hooks));
    std::thread waiting([this, &outcome] {
      CommandArgs google;
      google.id = "google";
      outcome = run_account_word(*account, sign_in_settings(false), "account_signin", google);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!opened->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(opened->load()) << "the attempt opened its page";
    return waiting;
  }

  testing::TempDir dir;
  ScriptedService service;
  std::string log;
  std::shared_ptr<Account> account;
};

TEST_F(AccountClient, SignInFetchesKeysOnceAndTheSignInOutlivesARestart) {
  sign_in();
  EXPECT_EQ(service.calls["/.well-known/jwks.json"], 1);
  AccountView view = account_view(*account);
  EXPECT_TRUE(view.has_token);
  EXPECT_EQ(view.email, "p@x.org") << "the address the details name";
  EXPECT_EQ(view.update_emails, true);
  EXPECT_NE(log.find("[Account] Signed in with email."), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "account.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto again = make(account->hooks);
  EXPECT_TRUE(account_view(*again).has_token);
  EXPECT_EQ(device_public_key(*again), service.device_pub);
  auto token = account_token(*again);
  ASSERT_TRUE(token);
  EXPECT_EQ(service.calls["/v1/app/token"], 0) << "a good stored token is used as it is";
}

TEST_F(AccountClient, ATokenAboutToExpireIsRenewedWithTheDeviceKey) {
  sign_in();
  std::string first = *account_token(*account);
  service.now += 541 * kTicksPerSecond;  // 59 s before the token ends
  auto renewed = account_token(*account);
  ASSERT_TRUE(renewed) << renewed.error().text;
  EXPECT_NE(*renewed, first);
  EXPECT_EQ(service.calls["/v1/app/token"], 1);
  auto stored = read_account_record(*read_file(dir.path() / "account.json"));
  ASSERT_TRUE(stored.sign_in);
  EXPECT_EQ(stored.sign_in->token, *renewed);
  EXPECT_EQ(stored.sign_in->checked_utc, service.now);
}

TEST_F(AccountClient, OnlyTheServiceSaysThisComputerIsSignedOut) {
  sign_in();
  struct Case {
    const char* what;
    std::string path;
    std::optional<HttpReply> reply;
    std::string text;  // empty: signed out
  };
  const std::vector<Case> cases = {
      {"cut", "/v1/app/token/challenge", std::nullopt, "curl: (56) connection reset"},
      {"server error", "/v1/app/token/challenge", HttpReply{503, R"({"error":"busy"})"},
       "HTTP 503 busy"},
      {"not JSON", "/v1/app/token", HttpReply{500, "<html>"}, "HTTP 500 "},
      {"token for another computer", "/v1/app/token",
       HttpReply{200, nlohmann::json{{"token", service.token("dev2")}}.dump()},
       "the account token is for another computer"},
      {"token of another issuer", "/v1/app/token",
       HttpReply{200, nlohmann::json{{"token", service.token("dev1", "https://x.example")}}.dump()},
       "the account token didn't check out (BadSignature)"},
      {"401", "/v1/app/token", HttpReply{401, "{}"}, ""},
  };
  for (const Case& c : cases) {
    service.answers[c.path] = c.reply;
    auto renewed = renew_account_token(*account);
    ASSERT_FALSE(renewed) << c.what;
    EXPECT_EQ(renewed.error().signed_out, c.text.empty()) << c.what;
    EXPECT_EQ(renewed.error().text, c.text) << c.what;
    EXPECT_TRUE(account_signed_in(*account)) << c.what << ": no sign-out before it is checked";
    if (c.text.empty()) {
      EXPECT_EQ(check_signed_out(*account, renewed.error()), kSignedOutText);
      EXPECT_FALSE(account_signed_in(*account));
    }
  }
  auto left = parse_json(*read_file(dir.path() / "account.json"));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u) << *left;
}

TEST_F(AccountClient, DailyRefreshKeepsItsGates) {
  sign_in();
  EXPECT_EQ(refresh_account(*account, false), RefreshOutcome::not_due);
  EXPECT_EQ(refresh_account(*account, true), RefreshOutcome::done);
  service.now += kTicksPerDay + kTicksPerSecond;
  service.answers["/v1/app/token/challenge"] = std::nullopt;
  EXPECT_EQ(refresh_account(*account, false), RefreshOutcome::failed);
  EXPECT_NE(log.find("[Account] Could not renew the sign-in: curl"), std::string::npos);
  service.now += 59 * 60 * kTicksPerSecond;
  EXPECT_EQ(refresh_account(*account, false), RefreshOutcome::not_due) << "within the hour";
  service.now += 2 * 60 * kTicksPerSecond;
  service.answers["/v1/app/token"] = HttpReply{401, "{}"};
  EXPECT_EQ(refresh_account(*account, false), RefreshOutcome::failed);
  AccountView view = account_view(*account);
  EXPECT_FALSE(view.has_token);
  EXPECT_EQ(view.message, kSignedOutText);
  EXPECT_EQ(refresh_account(*account, true), RefreshOutcome::not_signed_in);
}

TEST_F(AccountClient, CommandsLeaveTheStatusThePersonShouldSee) {
  SignInSettings settings = sign_in_settings(false);
  CommandArgs args;
  auto run = [&](const std::string& word, std::optional<std::string> id = std::nullopt) {
    args.id = std::move(id);
    return run_account_word(*account, settings, word, args);
  };

  auto provider = run("account_signin", "Google");
  EXPECT_EQ(provider.error(), "Choose Google, Apple or Microsoft.");
  EXPECT_EQ(account_view(*account).busy, "");
  EXPECT_EQ(account_view(*account).message, "Choose Google, Apple or Microsoft.");

  service.answers["/v1/app/email/code"] = HttpReply{200, "{}"};
  EXPECT_TRUE(run("account_email_code", "p@x.org"));
  service.answers["/v1/app/email/code"] = std::nullopt;
  EXPECT_EQ(run("account_email_code", "p@x.org").error(), kNoConnection);
  EXPECT_EQ(account_view(*account).busy, "code_sent") << "the earlier code still works";
  EXPECT_TRUE(run("account_cancel"));
  EXPECT_EQ(account_view(*account).code_sent_to, "");
  EXPECT_EQ(account_view(*account).message, "");

  EXPECT_EQ(run("account_delete").error(), kNotSignedInText);
  sign_in();
  service.answers["/v1/app/me"] = HttpReply{500, R"({"error":"billing is open."})"};
  EXPECT_EQ(run("account_delete").error(), "Account not deleted. Try again.");
  EXPECT_TRUE(account_signed_in(*account));

  service.answers["/v1/app/device"] = std::nullopt;
  EXPECT_TRUE(run("account_signout"));
  EXPECT_FALSE(account_signed_in(*account));
  EXPECT_NE(log.find("[Account] Signing out: curl: (56) connection reset; signed out here anyway "
                     "(remove it at https://"),
            std::string::npos)
      << log;
}

TEST_F(AccountClient, ANewerSignInEndsTheWaitingOneWithoutTakingItsStatus) {
  std::atomic<int> opened{0};
  FeatureOutcome first;
  std::thread waiting = waiting_google_sign_in([&](const std::string&) { ++opened; }, first);
  EXPECT_EQ(opened.load(), 1) << "the first attempt opened its page";
  SignInSettings settings = sign_in_settings(false);
  CommandArgs wrong;
  wrong.id = "Google";
  EXPECT_FALSE(run_account_word(*account, settings, "account_signin", wrong));
  waiting.join();
  EXPECT_EQ(first.error(), kSignInCancelled);
  AccountView view = account_view(*account);
  EXPECT_EQ(view.message, "Choose Google, Apple or Microsoft.") << "the newer attempt's word";
  EXPECT_EQ(view.busy, "");
}

// Connections that send nothing hold up neither the browser's request nor the wait: each is
// given its own time while the others are served.
TEST_F(AccountClient, SilentConnectionsDoNotHoldUpTheBrowsersRequest) {
  std::thread browser;
  std::string reply;
  auto open_page = [&](const std::string& url) {
    const std::string mark = "redirect_uri=http%3A%2F%2F";
    const std::size_t host = url.find(mark) + mark.size();
    const std::size_t colon = url.find("%3A", host) + 3;
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon, 5)));
    browser = std::thread([port, &reply] {
      const SocketAddress to{IpAddress::loopback_v4(), port};
      std::vector<UniqueFd> silent;
      for (int i = 0; i < 3; ++i) {
        auto fd = connect_tcp(to, std::chrono::seconds(5));
        ASSERT_TRUE(fd);
        silent.push_back(std::move(*fd));
      }
      auto fd = connect_tcp(to, std::chrono::seconds(5));
      ASSERT_TRUE(fd);
      // Less than one silent connection was once given before the next was looked at.
      set_read_timeout(fd->get(), std::chrono::seconds(4));
      ASSERT_TRUE(send_all(fd->get(), "GET /?code=c&state=forged HTTP/1.1\r\n\r\n"));
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd->get(), buffer, sizeof buffer, 0)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(n));
      }
    });
  };
  FeatureOutcome first;
  std::thread waiting = waiting_google_sign_in(open_page, first);
  browser.join();
  EXPECT_NE(reply.find("Sign-in did not match"), std::string::npos) << reply;
  CommandArgs wrong;
  wrong.id = "Google";
  EXPECT_FALSE(run_account_word(*account, sign_in_settings(false), "account_signin", wrong));
  waiting.join();
  EXPECT_EQ(first.error(), kSignInCancelled);
}

}  // namespace
}  // namespace veldrune

namespace veldrune {
namespace {

TEST(EngineAccount, AnotherServiceAddressIsTakenOnTheTestPlatformOnly) {
  testing::ScopedEnv url("VELDRUNE_ACCOUNT_URL", "http://127.0.0.1:9/ ");
  for (bool test_platform : {false, true}) {
    SCOPED_TRACE(test_platform);
    testing::TempDir dir;
    auto account = make_engine_account(dir.path(), "Desk", nullptr, test_platform);
    EXPECT_EQ(account->base_url, test_platform ? "http://127.0.0.1:9" : kDefaultAccountUrl);
  }
}

}  // namespace
}  // namespace veldrune
