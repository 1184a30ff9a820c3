#include "daemon/engine/account/account_signin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "core/files.hpp"
#include "core/utf8.hpp"
#include "daemon/engine/account/account.hpp"

namespace veldrune {
namespace {

constexpr auto kBrowserWait = std::chrono::seconds(600);
constexpr auto kPass = std::chrono::milliseconds(50);
constexpr std::size_t kRequestLimit = 16384;
constexpr const char* kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

using Query = std::map<std::string, std::string>;

std::string query_value(const Query& query, const char* key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

bool set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

std::expected<UniqueFd, std::string> listen_on(int family, std::uint16_t port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(fd.get(), 8) != 0 || !set_nonblocking(fd.get(), true)) {
    return std::unexpected(errno_text(errno));
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void send_sign_in_page(int fd, bool signed_in) {
  send_all(fd, signed_in
                   ? result_page("Signed in", "You can close this tab and go back to Veldrune.")
                   : result_page("Not signed in", "Go back to Veldrune to try again."));
}

// A browser connection whose request is still arriving. Each has 5 s to send its request, read
// a piece at a time as it comes, so a connection that sends nothing holds up neither the others
// nor the end of the wait.
struct PendingRequest {
  UniqueFd connection;
  std::string bytes;
  std::chrono::steady_clock::time_point deadline;

  bool complete() const {
    return bytes.find("\r\n\r\n") != std::string::npos || bytes.size() >= kRequestLimit;
  }
  // Reads what has arrived; false when the connection is over (closed, failed or out of time).
  bool read_more(std::chrono::steady_clock::time_point now) {
    char chunk[2048];
    while (!complete()) {
      ssize_t n = ::recv(connection.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return now < deadline;
      if (n <= 0) return false;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
};

// At most this many requests arrive at once; a newer connection takes the oldest one's place.
constexpr std::size_t kMaxPendingRequests = 16;
constexpr auto kRequestTime = std::chrono::seconds(5);

// The request's path and query.
std::pair<std::string, std::string> request_target(const std::string& bytes) {
  std::string text = sanitize_utf8(bytes);
  std::string_view line(text);
  line = line.substr(0, line.find_first_of("\r\n"));
  std::string_view target;
  if (std::size_t first = line.find(' '); first != std::string_view::npos) {
    target = line.substr(first + 1);
    target = target.substr(0, target.find(' '));
  }
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, mark)), std::string(target.substr(mark + 1))};
}

using RequestHandler = std::function<std::expected<void, std::string>(const Query&)>;

// Takes the connections waiting on the listener into `pending`.
void accept_requests(const LoopbackListener& listener, std::vector<PendingRequest>& pending) {
  for (const UniqueFd& socket : listener.sockets) {
    for (;;) {
      UniqueFd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection) break;
      if (pending.size() >= kMaxPendingRequests) pending.erase(pending.begin());
      pending.push_back(
          {std::move(connection), {}, std::chrono::steady_clock::now() + kRequestTime});
    }
  }
}

// Answers one complete request: the attempt's outcome when it is the browser's return to "/"
// with this attempt's state, else none (a stray request, answered and forgotten).
std::optional<std::expected<void, std::string>> answer_request(int fd, const std::string& bytes,
                                                               const std::string& state,
                                                               const RequestHandler& handle) {
  auto [path, query_text] = request_target(bytes);
  if (path != "/") {
    send_all(fd, kNotFound);
    return std::nullopt;
  }
  Query query = parse_query(query_text);
  auto sent_state = query.find("state");
  if (sent_state == query.end() || sent_state->second != state) {
    send_all(fd, result_page("Sign-in did not match", "Start again from Veldrune."));
    return std::nullopt;
  }
  auto outcome = handle(query);
  send_sign_in_page(fd, outcome.has_value());
  return outcome;
}

// Waits for the browser's request to "/" with this attempt's state; stray requests are
// answered and the wait goes on. Ends with "Sign-in was cancelled." at the deadline or when
// the generation moves on.
std::expected<void, std::string> wait_for_browser(Account& account,
                                                  const LoopbackListener& listener,
                                                  const std::string& state,
                                                  std::uint64_t generation,
                                                  const RequestHandler& handle) {
  const auto deadline = std::chrono::steady_clock::now() + kBrowserWait;
  std::vector<PendingRequest> pending;
  while (account.generation.load() == generation && std::chrono::steady_clock::now() < deadline) {
    accept_requests(listener, pending);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (!it->read_more(now) && !it->complete()) {
        it = pending.erase(it);
        continue;
      }
      if (!it->complete()) {
        ++it;
        continue;
      }
      PendingRequest done = std::move(*it);
      it = pending.erase(it);
      if (auto outcome = answer_request(done.connection.get(), done.bytes, state, handle)) {
        return *outcome;
      }
    }
    std::this_thread::sleep_for(kPass);
  }
  return std::unexpected(kSignInCancelled);
}

std::expected<void, std::string> open_page(Account& account, const std::string& url) {
  auto opened = account.hooks.open_browser
                    ? account.hooks.open_browser(url)
                    : std::expected<void, std::string>(std::unexpected("no browser"));
  if (!opened) return std::unexpected(fmt::format("Couldn't open the browser: {}", opened.error()));
  return {};
}

std::string nonce_of(Account& account) {
  auto pub = b64url_decode(device_public_key(account));
  Ed25519PublicKey key{};
  if (pub && pub->size() == key.size()) std::copy(pub->begin(), pub->end(), key.begin());
  return sign_in_nonce(key);
}

}  // namespace

std::string result_page(const std::string& title, const std::string& text) {
  std::string body = fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"color-scheme\" content=\"light dark\"><title>{0}</title>"
      "<style>body{{font:16px system-ui,sans-serif;text-align:center;margin-top:15vh}}</style>"
      "</head><body><h1>{0}</h1><p>{1}</p></body></html>\n",
      title, text);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
}

std::expected<LoopbackListener, std::string> bind_loopback_listener(bool ipv6) {
  auto v4 = listen_on(AF_INET, 0);
  if (!v4) return std::unexpected(v4.error());
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(v4->get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    return std::unexpected(errno_text(errno));
  }
  LoopbackListener listener;
  listener.port = ntohs(bound.sin_port);
  listener.sockets.push_back(std::move(*v4));
  if (ipv6) {
    if (auto v6 = listen_on(AF_INET6, listener.port)) listener.sockets.push_back(std::move(*v6));
  }
  return listener;
}

std::expected<void, std::string> account_sign_in(Account& account, const std::string& id_token,
                                                 const std::string& provider_word,
                                                 const QueryPairs& extra) {
  J body = J::object()
               .f("app", kAccountApp)
               .f("pub", device_public_key(account))
               .f("id_token", id_token)
               .f("name", account.computer_name)
               .f("platform", account.platform);
  for (const auto& [key, value] : extra) body.f(key, value);
  auto reply = account_request(account, "POST", "/v1/app/signin", &body);
  if (!reply) return std::unexpected(kNoConnection);
  if (reply->status != 200) {
    account.log(fmt::format("{} sign-in refused ({}): {}", provider_word, reply->status,
                            json_text_member(reply->body, "error")));
    return std::unexpected(account_error_text(reply->status, reply->body));
  }
  return finish_sign_in(account, reply->body, identity_token_email(id_token), provider_word);
}

std::expected<void, std::string> browser_sign_in(Account& account, const OAuthProvider& provider,
                                                 const std::string& provider_word,
                                                 std::uint64_t generation) {
  const std::string nonce = nonce_of(account);
  auto listener = bind_loopback_listener(provider_word == "microsoft");
  if (!listener) {
    return std::unexpected(fmt::format("Couldn't start the sign-in: {}", listener.error()));
  }
  const std::string redirect = fmt::format("http://{}:{}/", provider.loopback_name, listener->port);
  const std::string state = random_token(24);
  const std::string verifier = random_token(48);
  const std::string url = provider.authorize_url + "?" +
                          encode_query({{"client_id", provider.client_id},
                                        {"response_type", "code"},
                                        {"redirect_uri", redirect},
                                        {"scope", provider.scope},
                                        {"state", state},
                                        {"nonce", nonce},
                                        {"code_challenge", pkce_challenge(verifier)},
                                        {"code_challenge_method", "S256"},
                                        {"prompt", "select_account"}});
  if (auto opened = open_page(account, url); !opened) return opened;
  return wait_for_browser(account, *listener, state, generation,
                          [&](const Query& query) -> std::expected<void, std::string> {
                            if (query.contains("error")) {
                              const std::string error = query_value(query, "error");
                              if (error == "access_denied")
                                return std::unexpected(kSignInCancelled);
                              if (query.contains("error_description")) {
                                return std::unexpected(query_value(query, "error_description"));
                              }
                              return std::unexpected(error);
                            }
                            set_account_message(account, "checking", "");
                            QueryPairs form = {{"grant_type", "authorization_code"},
                                               {"code", query_value(query, "code")},
                                               {"redirect_uri", redirect},
                                               {"client_id", provider.client_id},
                                               {"code_verifier", verifier}};
                            if (!provider.client_secret.empty()) {
                              form.emplace_back("client_secret", provider.client_secret);
                            }
                            auto reply = account.hooks.http("POST", provider.token_url,
                                                            encode_query(form), true, std::nullopt);
                            if (!reply) return std::unexpected(kNoConnection);
                            auto parsed = parse_json(reply->body);
                            nlohmann::json body = parsed ? std::move(*parsed) : nlohmann::json();
                            std::string id_token = json_text_member(body, "id_token");
                            if (reply->status == 200 && body.is_object() &&
                                body.contains("id_token") && body["id_token"].is_string()) {
                              return account_sign_in(account, id_token, provider_word, {});
                            }
                            std::string why = json_text_member(body, "error_description");
                            if (why.empty()) why = json_text_member(body, "error");
                            if (why.empty()) why = "no ID token";
                            account.log(fmt::format("{} token exchange failed ({}): {}",
                                                    provider_word, reply->status, why));
                            return std::unexpected(kSignInFailed);
                          });
}

std::expected<void, std::string> apple_sign_in(Account& account, const AppleSignIn& apple,
                                               std::uint64_t generation) {
  const std::string nonce = nonce_of(account);
  auto listener = bind_loopback_listener(false);
  if (!listener) {
    return std::unexpected(fmt::format("Couldn't start the sign-in: {}", listener.error()));
  }
  const std::string state = fmt::format("{}.{}", listener->port, random_token(24));
  const std::string url = apple.authorize_url + "?" +
                          encode_query({{"client_id", apple.services_id},
                                        {"redirect_uri", account.base_url + "/v1/app/apple/return"},
                                        {"response_type", "code id_token"},
                                        {"response_mode", "form_post"},
                                        {"scope", "name email"},
                                        {"state", state},
                                        {"nonce", nonce}});
  if (auto opened = open_page(account, url); !opened) return opened;
  return wait_for_browser(account, *listener, state, generation,
                          [&](const Query& query) -> std::expected<void, std::string> {
                            if (query.contains("error")) {
                              const std::string error = query_value(query, "error");
                              if (error.find("cancel") != std::string::npos)
                                return std::unexpected(kSignInCancelled);
                              return std::unexpected(error);
                            }
                            const std::string id_token = query_value(query, "id_token");
                            if (id_token.empty()) return std::unexpected(kSignInFailed);
                            set_account_message(account, "checking", "");
                            return account_sign_in(account, id_token, "apple",
                                                   {{"apple_code", query_value(query, "code")},
                                                    {"apple_redirect", "browser"}});
                          });
}

}  // namespace veldrune
