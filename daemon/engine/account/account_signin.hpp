// Browser sign-in: the provider's page opens in the user's browser, which comes back to a
// small HTTP listener on the loopback interface; the provider's identity token then goes to
// the account service. Google and Microsoft use the authorization code flow with PKCE;
// Apple posts to the account service's return page, which sends the browser back here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/account/sign_in_texts.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {

class Account;

struct OAuthProvider {
  std::string authorize_url;
  std::string token_url;
  std::string client_id;
  std::string client_secret;  // empty when the provider has none
  std::string scope;
  std::string loopback_name;  // the host the redirect address names
};

struct AppleSignIn {
  std::string authorize_url;
  std::string services_id;
};

// The places and names of the sign-in: settings of the build; on the test platform
// VELDRUNE_TEST_PROVIDER_URL replaces the providers' addresses and the client ids are the
// test ones.
struct SignInSettings {
  OAuthProvider google;
  OAuthProvider microsoft;
  AppleSignIn apple;
  std::string account_page;  // where a person removes a computer from the account
};
SignInSettings sign_in_settings(bool test_platform);
// The account service's built-in address, also the issuer its tokens name.
extern const char* const kDefaultAccountUrl;

struct LoopbackListener {
  std::vector<UniqueFd> sockets;  // non-blocking
  std::uint16_t port = 0;
};
// 127.0.0.1 on a port the system picks; with `ipv6` also ::1 on the same port when it can.
std::expected<LoopbackListener, std::string> bind_loopback_listener(bool ipv6);

// "HTTP/1.1 200 OK" with a small page showing the title and the line.
std::string result_page(const std::string& title, const std::string& text);

std::expected<void, std::string> browser_sign_in(Account& account, const OAuthProvider& provider,
                                                 const std::string& provider_word,
                                                 std::uint64_t generation);
std::expected<void, std::string> apple_sign_in(Account& account, const AppleSignIn& apple,
                                               std::uint64_t generation);
// The common last step: the identity token to "/v1/app/signin", then finish_sign_in.
std::expected<void, std::string> account_sign_in(Account& account, const std::string& id_token,
                                                 const std::string& provider_word,
                                                 const QueryPairs& extra);

}  // namespace veldrune
