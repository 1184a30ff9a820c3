// This computer's sign-in to its personal account: the one `Account` of the engine (the file
// "account.json", the device key, the account token), its requests to the account service,
// the offline check of tokens against the service's keys, renewal, and the daily refresh.
// All of it blocks on the network, so it runs on command threads and workers, never on the
// main thread. The state is behind one mutex that is never held across a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/account/account_record.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "daemon/engine/os_helpers.hpp"
#include "daemon/engine/state_sections.hpp"

namespace veldrune {

inline constexpr const char* kSignedOutText =
    "This computer was signed out of your Halvek account.";
inline constexpr const char* kNotSignedInText = "This computer isn't signed in.";
inline constexpr const char* kUpdateEmailsText = "Email me about major updates to Veldrune";

// What the engine hands the account.
struct AccountHooks {
  // One HTTPS request: method, URL, body, form content (else JSON), bearer token.
  std::function<HttpResult(const std::string&, const std::string&,
                           const std::optional<std::string>&, bool,
                           const std::optional<std::string>&)>
      http;
  std::function<std::expected<void, std::string>(const std::string&)> open_browser;
  Clock clock;
  std::function<void(const std::string&)> log;  // may be empty
};

// A failed account operation: the service said this computer is signed out, or a text.
struct AccountFailure {
  bool signed_out = false;
  std::string text;
};
template <class T>
using AccountResult = std::expected<T, AccountFailure>;

struct AccountState {
  std::optional<Ed25519Seed> device_key;
  std::vector<AccountJwk> keys;
  std::optional<AccountSignIn> sign_in;
  std::int64_t token_expiry = 0;  // Unix seconds; 0 when unknown
  std::string code_sent_to;
  std::string message;
  std::string busy;  // "browser", "checking", "code_sent", "deleting" or empty
  Ticks last_refresh_attempt = 0;
  bool refresh_attempted = false;
  std::optional<bool> update_emails;
};

class Account {
 public:
  Account(std::filesystem::path file, std::string base_url, std::string issuer,
          std::string computer_name, AccountHooks hooks);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::filesystem::path file;
  const std::string base_url;       // no trailing "/"
  const std::string issuer;         // what tokens must carry as "iss"
  const std::string computer_name;  // sent as "name" at sign-in
  const std::string platform = "linux";
  const AccountHooks hooks;

  // Raised by every sign-in attempt and by a cancel; a waiting browser sign-in ends when it
  // changes.
  std::atomic<std::uint64_t> generation{0};

  // Writes "[Account] {line}" to the log.
  void log(const std::string& line) const;
  Ticks now() const { return hooks.clock ? hooks.clock() : utc_now_ticks(); }

  void add_listener(std::function<void()> listener);
  // Every listener once, in order, with no account lock held.
  void notify_changed() const;

  // Runs `change` under the state mutex.
  template <class F>
  auto with_state(F&& change) {
    std::lock_guard lock(mutex_);
    return change(state_);
  }
  // Writes account.json from the state; the caller holds the state (inside with_state). A
  // failure is logged and memory keeps the state.
  void save(const AccountState& state) const;

 private:
  std::mutex mutex_;
  AccountState state_;  // guarded by mutex_
  mutable std::shared_mutex listeners_mutex_;
  std::vector<std::function<void()>> listeners_;  // guarded by listeners_mutex_
};

// The service address: VELDRUNE_ACCOUNT_URL trimmed and without trailing "/" when that
// leaves text, else `default_url`.
std::string account_base_url(const std::optional<std::string>& from_env,
                             const std::string& default_url);

// The engine's account: its HTTP client (60 s per request), browser, log and clock (on the
// test platform the clock of VELDRUNE_TEST_CLOCK_FILE), the built-in service address or, on the
// test platform only, VELDRUNE_ACCOUNT_URL.
std::shared_ptr<Account> make_engine_account(const std::filesystem::path& data_dir,
                                             const std::string& machine_name,
                                             std::shared_ptr<HttpClient> http, bool test_platform);

// Builds the account from the file in the data folder. Never fails: a missing or damaged
// file gives a signed-out account.
std::shared_ptr<Account> load_account(const std::filesystem::path& data_dir, std::string base_url,
                                      std::string issuer, std::string computer_name,
                                      AccountHooks hooks);

void set_account_message(Account& account, const std::string& busy, const std::string& message);
bool account_signed_in(Account& account);
// The device public key as 43 characters; makes the device key first when there is none.
std::string device_public_key(Account& account);
AccountView account_view(Account& account);

struct AccountReply {
  std::uint16_t status = 0;
  nlohmann::json body;  // null when the reply is no JSON
};
// One request to base URL + path; the body as compact JSON. The error is a transport text.
std::expected<AccountReply, std::string> account_request(
    Account& account, const std::string& method, const std::string& path, const J* body = nullptr,
    const std::optional<std::string>& token = std::nullopt);

// The token checked against the cached keys (fetched once when it names an unknown key),
// then its device and app.
std::expected<AccountClaims, std::string> check_account_token(Account& account,
                                                              const std::string& token,
                                                              const std::string& device);
// The current token, renewed first when it expires within 60 s.
AccountResult<std::string> account_token(Account& account);
AccountResult<void> renew_account_token(Account& account);
AccountResult<void> load_account_details(Account& account);

enum class RefreshOutcome : std::uint8_t { not_signed_in, not_due, done, failed };
// Renews the token and reloads the details once a day (an hour after a failed attempt);
// with `force`, whenever signed in. A signed-out answer signs this computer out and leaves
// kSignedOutText as the account's message.
RefreshOutcome refresh_account(Account& account, bool force);

// The common end of every sign-in: the service's reply ("token", "device", "account").
std::expected<void, std::string> finish_sign_in(Account& account, const nlohmann::json& reply,
                                                const std::string& email,
                                                const std::string& provider);
// A signed-out failure signs this computer out and becomes kSignedOutText; other texts pass.
std::string check_signed_out(Account& account, const AccountFailure& failure);
// Forgets the sign-in and the device key (the message stays) and saves.
void clear_account(Account& account);
// "Account not deleted. {reason}", as the message (busy cleared) and the returned text.
std::string set_account_error(Account& account, const std::string& reason);

}  // namespace veldrune
