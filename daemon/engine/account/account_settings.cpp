// The account service and the sign-in providers this build talks to. Client ids and the
// desktop client's secret come from the build (cmake -DVELDRUNE_GOOGLE_CLIENT_ID=...); the
// test platform replaces the providers with the test's own.
#include "core/files.hpp"
#include "core/log.hpp"
#include "daemon/engine/account/account.hpp"
#include "daemon/engine/account/account_signin.hpp"

#ifndef VELDRUNE_ACCOUNT_URL_DEFAULT
#define VELDRUNE_ACCOUNT_URL_DEFAULT "https://account.halvek.com"
#endif
#ifndef VELDRUNE_ACCOUNT_PAGE
#define VELDRUNE_ACCOUNT_PAGE "https://account.halvek.com/devices"
#endif
#ifndef VELDRUNE_GOOGLE_CLIENT_ID
#define VELDRUNE_GOOGLE_CLIENT_ID ""
#endif
#ifndef VELDRUNE_GOOGLE_CLIENT_SECRET
#define VELDRUNE_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef VELDRUNE_MICROSOFT_CLIENT_ID
#define VELDRUNE_MICROSOFT_CLIENT_ID ""
#endif
#ifndef VELDRUNE_APPLE_SERVICES_ID
#define VELDRUNE_APPLE_SERVICES_ID ""
#endif

namespace veldrune {

const char* const kDefaultAccountUrl = VELDRUNE_ACCOUNT_URL_DEFAULT;

SignInSettings sign_in_settings(bool test_platform) {
  SignInSettings settings{
      .google = {"https://accounts.google.com/o/oauth2/v2/auth",
                 "https://oauth2.googleapis.com/token", VELDRUNE_GOOGLE_CLIENT_ID,
                 VELDRUNE_GOOGLE_CLIENT_SECRET, "openid email", "127.0.0.1"},
      .microsoft = {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                    "https://login.microsoftonline.com/common/oauth2/v2.0/token",
                    VELDRUNE_MICROSOFT_CLIENT_ID, "", "openid profile email", "localhost"},
      .apple = {"https://appleid.apple.com/auth/authorize", VELDRUNE_APPLE_SERVICES_ID},
      .account_page = VELDRUNE_ACCOUNT_PAGE,
  };
  if (!test_platform) return settings;
  auto base = env_var("VELDRUNE_TEST_PROVIDER_URL");
  if (!base || base->empty()) return settings;
  settings.google.authorize_url = *base + "/google/authorize";
  settings.google.token_url = *base + "/google/token";
  settings.google.client_id = "test-google-client";
  settings.google.client_secret = "test-google-secret";
  settings.microsoft.authorize_url = *base + "/microsoft/authorize";
  settings.microsoft.token_url = *base + "/microsoft/token";
  settings.microsoft.client_id = "test-microsoft-client";
  settings.apple.authorize_url = *base + "/apple/authorize";
  settings.apple.services_id = "test-apple-services";
  return settings;
}

std::shared_ptr<Account> make_engine_account(const std::filesystem::path& data_dir,
                                             const std::string& machine_name,
                                             std::shared_ptr<HttpClient> http, bool test_platform) {
  AccountHooks hooks;
  if (http) {
    hooks.http = [http](const std::string& method, const std::string& url,
                        const std::optional<std::string>& body, bool form,
                        const std::optional<std::string>& token) {
      return http->run_http_request(method, url, body, form, token);
    };
    hooks.open_browser = [http](const std::string& url) { return http->open_web_page(url); };
  }
  hooks.clock = test_platform ? default_clock() : Clock(utc_now_ticks);
  hooks.log = [](const std::string& line) { write_log(line); };
  // Another service address is for tests only: elsewhere it would send the sign-in away.
  const auto override_url = test_platform ? env_var("VELDRUNE_ACCOUNT_URL") : std::nullopt;
  return load_account(data_dir, account_base_url(override_url, kDefaultAccountUrl),
                      kDefaultAccountUrl, machine_name, std::move(hooks));
}

}  // namespace veldrune
