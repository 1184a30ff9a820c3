// The engine's outside programs: HTTPS requests through the system's curl (options and
// secrets on its standard input, never on its command line), desktop notices through
// notify-send and web pages through xdg-open; beside them a few small network and time
// helpers. Every helper blocks the calling thread until its program has ended (a web page
// is not waited for), so callers run them on worker threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veldrune {

// The product's web site, named in the user agent of every request.
inline constexpr const char* kProductWebSite = "https://veldrune.halvek.com";

struct HttpReply {
  std::uint16_t status = 0;  // never 0 in a reply
  std::string body;  // bytes from curl_request; text (invalid UTF-8 replaced) from the hooks
  friend bool operator==(const HttpReply&, const HttpReply&) = default;
};

using HttpResult = std::expected<HttpReply, std::string>;

struct CurlArgs {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  std::string content_type;  // only sent with a body
  std::optional<std::string> bearer_token;
  std::uint32_t max_time = 60;  // seconds
  // The body goes into this file, byte for byte, instead of into the reply; curl refuses a
  // body longer than `max_bytes` (0: no limit).
  std::optional<std::filesystem::path> output_file{};
  std::uint64_t max_bytes = 0;
};

// "Veldrune/1.7.10 (+{kProductWebSite})".
std::string user_agent();

// The argument vector and standard input that curl_request gives curl.
struct CurlCall {
  std::vector<std::string> argv;
  std::string input;
};
std::expected<CurlCall, std::string> curl_call(const CurlArgs& args);

// Turns what curl printed (the body, a line feed and the status code), its error output and
// its exit code into a reply or an error text.
HttpResult read_curl_answer(const std::string& output, const std::string& error_output,
                            std::optional<int> exit_code);

// Runs curl once. An HTTP error status is a reply, not a failure.
HttpResult curl_request(const CurlArgs& args);
// curl_request with "application/json" and no bearer token.
HttpResult curl_json(const std::string& method, const std::string& url,
                     const std::optional<std::string>& body, std::uint32_t max_time);
// Appends `key = "value"` and a line feed, the value escaped for a curl configuration file.
void curl_config_line(std::string& out, const std::string& key, const std::string& value);

// The body text of a GET answered with 200..299; "HTTP {status}" for any other status.
std::expected<std::string, std::string> http_get_json(const std::string& url);

// Shows a desktop notice; waits for notify-send and ignores every failure.
void show_notification(const std::string& title, const std::string& text);

// Opens an "https://" address in the user's browser without waiting; other addresses fail
// with "only https pages" and start nothing.
std::expected<void, std::string> open_https_url(const std::string& url);

// An IPv4 interface address and its netmask, as four octets each.
using Ipv4WithMask = std::pair<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 4>>;

// The pairs, in order, whose address is on a local network (10/8, 172.16/12, 192.168/16,
// 169.254/16) and does not start with 127.
std::vector<Ipv4WithMask> keep_lan_ipv4(const std::vector<Ipv4WithMask>& nets);
// keep_lan_ipv4 of this computer's IPv4 interfaces that are up, running and not loopback.
std::vector<Ipv4WithMask> local_lan_ipv4();

// Whole minutes since 1970-01-01 00:00 UTC and the seconds into the current minute; both 0
// before 1970. (The current minute alone is core/input/input_packet's unix_minutes_now.)
std::pair<std::uint64_t, std::uint32_t> unix_minutes_at(std::int64_t unix_seconds);

// The web hooks that the engine hands to the services that reach the network. Safe to call
// from any thread; each call blocks until its request has ended.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // curl_json with a 60 s limit; the reply body as text.
  virtual HttpResult run_json_request(const std::string& method, const std::string& url,
                                      const std::optional<std::string>& body) = 0;
  // curl_request with a 60 s limit, form or JSON content, and the bearer token.
  virtual HttpResult run_http_request(const std::string& method, const std::string& url,
                                      const std::optional<std::string>& body, bool form,
                                      const std::optional<std::string>& bearer_token) = 0;
  virtual std::expected<void, std::string> open_web_page(const std::string& url) = 0;
  // A GET whose body is bytes, not text: written as it comes into a new file at `into`, at
  // most `max_bytes` of it, whether or not the server tells the length beforehand (a longer
  // body is the error "larger than {max_bytes} bytes"). An HTTP status other than 2xx is the
  // error "HTTP {status}".
  virtual std::expected<void, std::string> download_file(const std::string& url,
                                                         const std::filesystem::path& into,
                                                         std::uint64_t max_bytes) = 0;
};

// Requests through curl, pages through xdg-open.
class CurlHttpClient final : public HttpClient {
 public:
  HttpResult run_json_request(const std::string& method, const std::string& url,
                              const std::optional<std::string>& body) override;
  HttpResult run_http_request(const std::string& method, const std::string& url,
                              const std::optional<std::string>& body, bool form,
                              const std::optional<std::string>& bearer_token) override;
  std::expected<void, std::string> open_web_page(const std::string& url) override;
  std::expected<void, std::string> download_file(const std::string& url,
                                                 const std::filesystem::path& into,
                                                 std::uint64_t max_bytes) override;
};

// The test platform's hooks: requests fail at once with "no network in tests" unless
// VELDRUNE_TEST_NETWORK is "1" (then they go through curl); pages fail with
// "no browser in tests" unless VELDRUNE_TEST_BROWSER names a program, which is started with
// the address as its argument and not waited for.
class TestHttpClient final : public HttpClient {
 public:
  HttpResult run_json_request(const std::string& method, const std::string& url,
                              const std::optional<std::string>& body) override;
  HttpResult run_http_request(const std::string& method, const std::string& url,
                              const std::optional<std::string>& body, bool form,
                              const std::optional<std::string>& bearer_token) override;
  std::expected<void, std::string> open_web_page(const std::string& url) override;
  std::expected<void, std::string> download_file(const std::string& url,
                                                 const std::filesystem::path& into,
                                                 std::uint64_t max_bytes) override;

 private:
  CurlHttpClient real_;
};

// The test platform's client when `test_platform` is set, else the curl one.
std::shared_ptr<HttpClient> make_http_client(bool test_platform);

}  // namespace veldrune
