#include "daemon/engine/account/account_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "core/text.hpp"
#include "daemon/command_args.hpp"
#include "daemon/engine/account/account.hpp"
#include "daemon/engine/account/account_signin.hpp"

namespace veldrune {
namespace {

std::string trimmed(const std::optional<std::string>& text) { return trim_text(text.value_or("")); }

FeatureOutcome done(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return "";
}

FeatureOutcome signin(Account& account, const SignInSettings& settings, const std::string& id) {
  const std::uint64_t attempt = account.generation.fetch_add(1) + 1;
  set_account_message(account, "browser", "");
  std::expected<void, std::string> outcome;
  if (id == "google") {
    outcome = browser_sign_in(account, settings.google, id, attempt);
  } else if (id == "microsoft") {
    outcome = browser_sign_in(account, settings.microsoft, id, attempt);
  } else if (id == "apple") {
    outcome = apple_sign_in(account, settings.apple, attempt);
  } else {
    outcome = std::unexpected("Choose Google, Apple or Microsoft.");
  }
  if (!outcome) {
    // A cancel or a newer attempt has set the status already.
    bool superseded = account.generation.load() != attempt && outcome.error() == kSignInCancelled;
    if (!superseded) set_account_message(account, "", outcome.error());
  }
  return done(outcome);
}

FeatureOutcome email_code(Account& account, const std::string& email) {
  set_account_message(account, "checking", "");
  J body = J::object().f("email", email);
  auto reply = account_request(account, "POST", "/v1/app/email/code", &body);
  std::string error;
  if (!reply) {
    error = kNoConnection;
  } else if (reply->status != 200) {
    error = account_error_text(reply->status, reply->body);
  } else {
    account.with_state([&](AccountState& state) {
      state.code_sent_to = email;
      state.busy = "code_sent";
      state.message.clear();
    });
    account.notify_changed();
    return fmt::format("We've sent a 6-digit code to {}. It works for 15 minutes.", email);
  }
  account.with_state([&](AccountState& state) {
    state.busy = state.code_sent_to.empty() ? "" : "code_sent";
    state.message = error;
  });
  account.notify_changed();
  return std::unexpected(error);
}

FeatureOutcome email_signin(Account& account, const std::string& email, const std::string& code) {
  set_account_message(account, "checking", "");
  J body = J::object()
               .f("app", kAccountApp)
               .f("pub", device_public_key(account))
               .f("email", email)
               .f("code", code)
               .f("name", account.computer_name)
               .f("platform", account.platform);
  auto reply = account_request(account, "POST", "/v1/app/email/signin", &body);
  std::expected<void, std::string> outcome;
  if (!reply) {
    outcome = std::unexpected(kNoConnection);
  } else if (reply->status != 200) {
    outcome = std::unexpected(account_error_text(reply->status, reply->body));
  } else {
    outcome = finish_sign_in(account, reply->body, email, "email");
  }
  if (!outcome) set_account_message(account, "code_sent", outcome.error());
  return done(outcome);
}

FeatureOutcome cancel(Account& account) {
  bool browser = account.with_state([&](AccountState& state) {
    bool waiting = state.busy == "browser";
    account.generation.fetch_add(1);
    state.code_sent_to.clear();
    return waiting;
  });
  set_account_message(account, "", browser ? kSignInCancelled : "");
  return "";
}

FeatureOutcome signout(Account& account, const std::string& account_page) {
  if (!account_signed_in(account)) return std::unexpected(kNotSignedInText);
  auto anyway = [&](const std::string& why) {
    account.log(fmt::format("Signing out: {}; signed out here anyway (remove it at {}).", why,
                            account_page));
  };
  auto token = account_token(account);
  if (!token) {
    if (!token.error().signed_out) anyway(token.error().text);
  } else {
    auto reply = account_request(account, "DELETE", "/v1/app/device", nullptr, *token);
    if (!reply) {
      anyway(reply.error());
    } else if (reply->status != 200 && reply->status != 401 && reply->status != 404) {
      account.log(fmt::format("Signing out answered {}; signed out here anyway.", reply->status));
    }
  }
  clear_account(account);
  set_account_message(account, "", "");
  account.log("Signed out.");
  return "";
}

FeatureOutcome update_emails(Account& account, bool on) {
  auto token = account_token(account);
  if (!token) return std::unexpected(check_signed_out(account, token.error()));
  J body = J::object();
  if (on) {
    body.f("level", "major").f("wording", kUpdateEmailsText);
  } else {
    body.f("level", J::null()).f("wording", "");
  }
  auto reply = account_request(account, "POST", "/v1/app/emails", &body, *token);
  if (!reply) return std::unexpected(kNoConnection);
  if (reply->status == 401) return std::unexpected(check_signed_out(account, {true, {}}));
  if (reply->status != 200) return std::unexpected("That didn't save. Try again.");
  bool now_on =
      reply->body.is_object() && reply->body.contains("level") && !reply->body["level"].is_null();
  account.with_state([&](AccountState& state) { state.update_emails = now_on; });
  account.notify_changed();
  return "";
}

FeatureOutcome delete_account(Account& account) {
  if (!account_signed_in(account)) return std::unexpected(kNotSignedInText);
  set_account_message(account, "deleting", "");
  auto token = account_token(account);
  if (!token) {
    if (!token.error().signed_out)
      return std::unexpected(set_account_error(account, kNoConnection));
    set_account_message(account, "", "");
    return std::unexpected(check_signed_out(account, token.error()));
  }
  auto reply = account_request(account, "DELETE", "/v1/app/me", nullptr, *token);
  if (!reply) return std::unexpected(set_account_error(account, kNoConnection));
  if (reply->status == 200) {
    clear_account(account);
    set_account_message(account, "", "");
    account.log("Deleted the Halvek account.");
    return "";
  }
  if (reply->status == 401) {
    set_account_message(account, "", "");
    return std::unexpected(check_signed_out(account, {true, {}}));
  }
  return std::unexpected(set_account_error(account, delete_refusal_reason(reply->body)));
}

}  // namespace

bool is_account_word(const std::string& word) {
  static constexpr std::array<std::string_view, 7> kWords = {
      "account_signin",  "account_email_code",    "account_email_signin", "account_cancel",
      "account_signout", "account_update_emails", "account_delete"};
  for (std::string_view known : kWords) {
    if (word == known) return true;
  }
  return false;
}

FeatureOutcome run_account_word(Account& account, const SignInSettings& settings,
                                const std::string& word, const CommandArgs& args) {
  const std::string id = trimmed(args.id);
  if (word == "account_signin") return signin(account, settings, id);
  if (word == "account_email_code") return email_code(account, id);
  if (word == "account_email_signin") return email_signin(account, id, trimmed(args.label));
  if (word == "account_cancel") return cancel(account);
  if (word == "account_signout") return signout(account, settings.account_page);
  if (word == "account_update_emails") return update_emails(account, id == "true");
  if (word == "account_delete") return delete_account(account);
  return std::unexpected("That isn't available in this build yet.");
}

}  // namespace veldrune
