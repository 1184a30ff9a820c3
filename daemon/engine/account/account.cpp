#include "daemon/engine/account/account.hpp"

#include <fmt/format.h>

#include "core/account/sign_in_texts.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace veldrune {
namespace {

constexpr Ticks kRefreshEvery = kTicksPerDay;
constexpr Ticks kRetryAfterFailure = 3600 * kTicksPerSecond;
constexpr std::int64_t kRenewAhead = 60;  // seconds

std::int64_t unix_seconds(Ticks ticks) { return (ticks - kUnixEpochTicks) / kTicksPerSecond; }

AccountFailure failure(std::string text) { return AccountFailure{false, std::move(text)}; }
AccountFailure signed_out() { return AccountFailure{true, {}}; }

AccountRecord record_of(const AccountState& state) {
  return AccountRecord{state.device_key, state.keys, state.sign_in};
}

// The expiry of a token that checks out for this computer, without the expiry check; 0
// otherwise (so the first use renews it).
std::int64_t stored_token_expiry(const AccountRecord& record, const std::string& issuer) {
  if (!record.sign_in) return 0;
  auto claims = verify_account_token(record.sign_in->token, record.jwks, issuer, false, 0);
  if (!claims || claims->dev != record.sign_in->device || claims->app != kAccountApp) return 0;
  return claims->exp;
}

}  // namespace

Account::Account(std::filesystem::path file_path, std::string base, std::string token_issuer,
                 std::string name, AccountHooks account_hooks)
    : file(std::move(file_path)),
      base_url(std::move(base)),
      issuer(std::move(token_issuer)),
      computer_name(std::move(name)),
      hooks(std::move(account_hooks)) {}

void Account::log(const std::string& line) const {
  if (hooks.log) hooks.log("[Account] " + line);
}

void Account::add_listener(std::function<void()> listener) {
  std::unique_lock lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
}

void Account::notify_changed() const {
  std::vector<std::function<void()>> copy;
  {
    std::shared_lock lock(listeners_mutex_);
    copy = listeners_;
  }
  for (const auto& listener : copy) listener();
}

void Account::save(const AccountState& state) const {
  auto written = write_file_atomic(file, account_record_text(record_of(state)), 0600);
  if (!written) log(fmt::format("Could not save the account: {}", written.error()));
}

std::string account_base_url(const std::optional<std::string>& from_env,
                             const std::string& default_url) {
  if (from_env) {
    std::string url = trim_text(*from_env);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty()) return url;
  }
  return default_url;
}

std::shared_ptr<Account> load_account(const std::filesystem::path& data_dir, std::string base_url,
                                      std::string issuer, std::string computer_name,
                                      AccountHooks hooks) {
  auto account =
      std::make_shared<Account>(data_dir / "account.json", std::move(base_url), std::move(issuer),
                                std::move(computer_name), std::move(hooks));
  auto text = read_file(account->file);
  if (!text) return account;
  AccountRecord record = read_account_record(*text);
  std::int64_t expiry = stored_token_expiry(record, account->issuer);
  account->with_state([&](AccountState& state) {
    state.device_key = record.device_key;
    state.keys = std::move(record.jwks);
    state.sign_in = std::move(record.sign_in);
    state.token_expiry = expiry;
  });
  return account;
}

void set_account_message(Account& account, const std::string& busy, const std::string& message) {
  account.with_state([&](AccountState& state) {
    state.busy = busy;
    state.message = message;
  });
  account.notify_changed();
}

bool account_signed_in(Account& account) {
  return account.with_state([](AccountState& state) { return state.sign_in.has_value(); });
}

std::string device_public_key(Account& account) {
  return account.with_state([](AccountState& state) {
    if (!state.device_key) state.device_key = new_ed25519_seed();
    return b64url_encode(ed25519_public_key(*state.device_key));
  });
}

AccountView account_view(Account& account) {
  return account.with_state([](AccountState& state) {
    AccountView view;
    view.has_token = state.sign_in.has_value();
    if (state.sign_in) {
      view.email = state.sign_in->email;
      view.provider = state.sign_in->provider;
    }
    view.busy = state.busy;
    view.code_sent_to = state.code_sent_to;
    view.message = state.message;
    view.update_emails = state.update_emails;
    return view;
  });
}

std::expected<AccountReply, std::string> account_request(Account& account,
                                                         const std::string& method,
                                                         const std::string& path, const J* body,
                                                         const std::optional<std::string>& token) {
  if (!account.hooks.http) return std::unexpected("no network");
  std::optional<std::string> text;
  if (body) text = json_to_text(*body);
  auto reply = account.hooks.http(method, account.base_url + path, text, false, token);
  if (!reply) return std::unexpected(reply.error());
  auto parsed = parse_json(reply->body);
  return AccountReply{reply->status, parsed ? std::move(*parsed) : nlohmann::json()};
}

std::expected<AccountClaims, std::string> check_account_token(Account& account,
                                                              const std::string& token,
                                                              const std::string& device) {
  const std::int64_t now = unix_seconds(account.now());
  auto verify = [&] {
    return account.with_state([&](AccountState& state) {
      return verify_account_token(token, state.keys, account.issuer, true, now);
    });
  };
  auto claims = verify();
  if (!claims && claims.error() == TokenError::UnknownKey) {
    auto reply = account_request(account, "GET", "/.well-known/jwks.json");
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) return std::unexpected(fmt::format("HTTP {}", reply->status));
    if (!reply->body.is_object() || !reply->body.contains("keys") ||
        !reply->body["keys"].is_array()) {
      return std::unexpected("no keys");
    }
    auto keys = ed25519_jwks(reply->body);
    if (keys.empty()) return std::unexpected("no keys");
    account.with_state([&](AccountState& state) { state.keys = std::move(keys); });
    claims = verify();
  }
  if (!claims) {
    return std::unexpected(
        fmt::format("the account token didn't check out ({})", token_error_word(claims.error())));
  }
  if (claims->dev != device || claims->app != kAccountApp) {
    return std::unexpected("the account token is for another computer");
  }
  return *claims;
}

AccountResult<std::string> account_token(Account& account) {
  const std::int64_t now = unix_seconds(account.now());
  auto due = account.with_state([&](AccountState& state) -> std::optional<bool> {
    if (!state.sign_in) return std::nullopt;
    return state.token_expiry <= now + kRenewAhead;
  });
  if (!due) return std::unexpected(signed_out());
  if (*due) {
    if (auto renewed = renew_account_token(account); !renewed) {
      return std::unexpected(renewed.error());
    }
  }
  auto token = account.with_state([](AccountState& state) -> std::optional<std::string> {
    if (!state.sign_in) return std::nullopt;
    return state.sign_in->token;
  });
  if (!token) return std::unexpected(signed_out());
  return *token;
}

namespace {

AccountResult<nlohmann::json> renewal_reply(std::expected<AccountReply, std::string> reply) {
  if (!reply) return std::unexpected(failure(reply.error()));
  if (reply->status == 200) return std::move(reply->body);
  if (reply->status == 401) return std::unexpected(signed_out());
  return std::unexpected(
      failure(fmt::format("HTTP {} {}", reply->status, json_text_member(reply->body, "error"))));
}

}  // namespace

AccountResult<void> renew_account_token(Account& account) {
  struct Holder {
    std::string device;
    Ed25519Seed key;
  };
  auto holder = account.with_state([](AccountState& state) -> std::optional<Holder> {
    if (!state.sign_in || !state.device_key) return std::nullopt;
    return Holder{state.sign_in->device, *state.device_key};
  });
  if (!holder) return std::unexpected(signed_out());

  J ask = J::object().f("dev", holder->device);
  auto challenge = renewal_reply(account_request(account, "POST", "/v1/app/token/challenge", &ask));
  if (!challenge) return std::unexpected(challenge.error());
  std::string text = json_text_member(*challenge, "challenge");
  auto signature = ed25519_sign(holder->key, as_bytes("halvek-renew|" + text));
  secure_wipe(holder->key);
  J proof =
      J::object().f("dev", holder->device).f("challenge", text).f("sig", b64url_encode(signature));
  auto issued = renewal_reply(account_request(account, "POST", "/v1/app/token", &proof));
  if (!issued) return std::unexpected(issued.error());
  std::string token = json_text_member(*issued, "token");
  auto claims = check_account_token(account, token, holder->device);
  if (!claims) return std::unexpected(failure(claims.error()));
  const Ticks now = account.now();
  account.with_state([&](AccountState& state) {
    if (state.sign_in) {
      state.sign_in->token = token;
      state.sign_in->checked_utc = now;
    }
    state.token_expiry = claims->exp;
    account.save(state);
  });
  return {};
}

AccountResult<void> load_account_details(Account& account) {
  auto token = account_token(account);
  if (!token) return std::unexpected(token.error());
  auto me = account_request(account, "GET", "/v1/app/me", nullptr, *token);
  if (!me) return std::unexpected(failure(me.error()));
  if (me->status == 401) return std::unexpected(signed_out());
  if (me->status != 200) return std::unexpected(failure(fmt::format("HTTP {}", me->status)));
  std::string address;
  if (auto emails = me->body.find("emails");
      me->body.is_object() && emails != me->body.end() && emails->is_array() && !emails->empty()) {
    address = json_text_member(emails->front(), "address");
  }
  account.with_state([&](AccountState& state) {
    if (state.sign_in && state.sign_in->email.empty() && !address.empty()) {
      state.sign_in->email = address;
      account.save(state);
    }
  });
  auto emails = account_request(account, "GET", "/v1/app/emails", nullptr, *token);
  if (emails && emails->status == 200) {
    bool on = emails->body.is_object() && emails->body.contains("level") &&
              !emails->body["level"].is_null();
    account.with_state([&](AccountState& state) { state.update_emails = on; });
  }
  return {};
}

RefreshOutcome refresh_account(Account& account, bool force) {
  const Ticks now = account.now();
  auto gate = account.with_state([&](AccountState& state) -> std::optional<RefreshOutcome> {
    if (!state.sign_in) return RefreshOutcome::not_signed_in;
    if (state.refresh_attempted && !force) {
      if (now - state.sign_in->checked_utc < kRefreshEvery) return RefreshOutcome::not_due;
      if (now - state.last_refresh_attempt < kRetryAfterFailure) return RefreshOutcome::not_due;
    }
    state.refresh_attempted = true;
    state.last_refresh_attempt = now;
    return std::nullopt;
  });
  if (gate) return *gate;
  AccountResult<void> result = renew_account_token(account);
  if (result) result = load_account_details(account);
  account.notify_changed();
  if (result) return RefreshOutcome::done;
  if (result.error().signed_out) {
    // Nobody asked: the status says why this computer is signed out now.
    std::string text = check_signed_out(account, result.error());
    set_account_message(account, "", text);
  } else {
    account.log(fmt::format("Could not renew the sign-in: {}", result.error().text));
  }
  return RefreshOutcome::failed;
}

std::expected<void, std::string> finish_sign_in(Account& account, const nlohmann::json& reply,
                                                const std::string& email,
                                                const std::string& provider) {
  std::string device = json_text_member(reply, "device");
  std::string token = json_text_member(reply, "token");
  auto claims = check_account_token(account, token, device);
  if (!claims) {
    account.log(fmt::format("Sign-in refused: {}", claims.error()));
    return std::unexpected(claims.error());
  }
  const Ticks now = account.now();
  bool kept = account.with_state([&](AccountState& state) {
    // The service holds the public half of the key the request sent; a sign-out since then
    // dropped it, and a new key would not be the one the service knows.
    if (!state.device_key) return false;
    state.sign_in =
        AccountSignIn{device, json_text_member(reply, "account"), email, provider, token, now};
    state.token_expiry = claims->exp;
    state.last_refresh_attempt = now;
    state.refresh_attempted = true;
    state.busy.clear();
    state.message.clear();
    state.code_sent_to.clear();
    account.save(state);
    return true;
  });
  if (!kept) return std::unexpected(kSignInFailed);
  account.log(fmt::format("Signed in with {}.", provider_label(provider)));
  (void)load_account_details(account);
  account.notify_changed();
  return {};
}

std::string check_signed_out(Account& account, const AccountFailure& failed) {
  if (!failed.signed_out) return failed.text;
  account.log("The account service says this computer is signed out.");
  clear_account(account);
  account.notify_changed();
  return kSignedOutText;
}

void clear_account(Account& account) {
  account.with_state([&](AccountState& state) {
    state.sign_in.reset();
    if (state.device_key) secure_wipe(*state.device_key);
    state.device_key.reset();
    state.token_expiry = 0;
    state.update_emails.reset();
    state.code_sent_to.clear();
    state.busy.clear();
    account.save(state);
  });
}

std::string set_account_error(Account& account, const std::string& reason) {
  std::string text = "Account not deleted. " + reason;
  set_account_message(account, "", text);
  return text;
}

}  // namespace veldrune
