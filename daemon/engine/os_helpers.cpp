#include "daemon/engine/os_helpers.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "core/discovery/discovery.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "core/utf8.hpp"
#include "daemon/linux/child_process.hpp"

namespace veldrune {
namespace {

// curl enforces --max-time itself; this margin only ends a curl that hangs past it.
constexpr auto kCurlGrace = std::chrono::seconds(30);
constexpr auto kNotifyLimit = std::chrono::seconds(10);
constexpr std::size_t kAnswerLimit = 64u << 20;
// A download of an installer may be large and slow.
constexpr std::uint32_t kDownloadTime = 900;

std::string curl_error_text(const std::string& error_output) {
  return trim_text(sanitize_utf8(error_output));
}

std::optional<std::uint16_t> parse_status(std::string_view text) {
  auto value = parse_decimal<std::uint16_t>(trim_view(text));
  if (!value || *value == 0) return std::nullopt;
  return value;
}

HttpResult as_text_reply(HttpResult reply) {
  if (reply) reply->body = sanitize_utf8(reply->body);
  return reply;
}

}  // namespace

std::string user_agent() { return fmt::format("Veldrune/1.7.10 (+{})", kProductWebSite); }

void curl_config_line(std::string& out, const std::string& key, const std::string& value) {
  out += key;
  out += " = \"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += "\"\n";
}

std::expected<CurlCall, std::string> curl_call(const CurlArgs& args) {
  CurlCall call;
  call.argv = {"curl",
               "-sSL",
               "--proto",
               "=https",
               "--proto-redir",
               "=https",
               "--max-time",
               std::to_string(args.max_time),
               "-X",
               args.method,
               "-A",
               user_agent(),
               "-H",
               "Accept: application/json",
               "-w",
               "\n%{http_code}"};
  if (args.body) {
    call.argv.push_back("-H");
    call.argv.push_back("Content-Type: " + args.content_type);
  }
  if (!args.bearer_token) {
    if (args.body) {
      // "@-": curl reads the body from standard input and takes it byte for byte.
      call.argv.push_back("--data-binary");
      call.argv.push_back("@-");
      call.input = *args.body;
    }
  } else {
    call.argv.push_back("-K");
    call.argv.push_back("-");
    curl_config_line(call.input, "header", "Authorization: Bearer " + *args.bearer_token);
    if (args.body) {
      // A configuration line ends at a NUL byte, and "data-binary" would read a body that
      // begins with "@" as a file name; "data-raw" sends the text as it is.
      if (args.body->find('\0') != std::string::npos) {
        return std::unexpected("the request body contains a NUL byte");
      }
      curl_config_line(call.input, "data-raw", *args.body);
    }
  }
  if (args.output_file) {
    call.argv.push_back("-o");
    call.argv.push_back(args.output_file->string());
    if (args.max_bytes > 0) {
      call.argv.push_back("--max-filesize");
      call.argv.push_back(std::to_string(args.max_bytes));
      // curl keeps that limit only for a body whose length it is told beforehand; the file
      // size limit of its process stops a body of untold length at the same size.
      call.argv.insert(call.argv.begin(),
                       {"prlimit", fmt::format("--fsize={}", args.max_bytes), "--"});
    }
  }
  // "--url" keeps an address that begins with "-" from being read as an option.
  call.argv.push_back("--url");
  call.argv.push_back(args.url);
  return call;
}

HttpResult read_curl_answer(const std::string& output, const std::string& error_output,
                            std::optional<int> exit_code) {
  auto line_feed = output.rfind('\n');
  std::string_view status_text = output;
  std::string body;
  if (line_feed != std::string::npos) {
    status_text = std::string_view(output).substr(line_feed + 1);
    body = output.substr(0, line_feed);
  }
  auto status = parse_status(status_text);
  std::string error = curl_error_text(error_output);
  if (!status) return std::unexpected(error.empty() ? "no answer" : error);
  // A transfer that curl gave up on (cut off, timed out mid-body) still prints the status
  // of its headers; its body is incomplete, so it is not an answer.
  if (exit_code != 0) {
    if (!error.empty()) return std::unexpected(error);
    if (exit_code) return std::unexpected(fmt::format("curl ended with status {}", *exit_code));
    return std::unexpected("curl was ended by a signal");
  }
  return HttpReply{*status, std::move(body)};
}

HttpResult curl_request(const CurlArgs& args) {
  auto call = curl_call(args);
  if (!call) return std::unexpected(call.error());
  ChildRun run;
  run.input = std::move(call->input);
  run.time_limit = std::chrono::seconds(args.max_time) + kCurlGrace;
  run.output_limit = kAnswerLimit;
  auto ran = run_child(call->argv, run);
  if (!ran) return std::unexpected("curl: " + ran.error());
  if (ran->timed_out) return std::unexpected("curl: no answer in time");
  if (ran->output_cut) {
    return std::unexpected(fmt::format("curl: the answer is larger than {} bytes", kAnswerLimit));
  }
  return read_curl_answer(ran->output, ran->error_output, ran->exit_code);
}

HttpResult curl_json(const std::string& method, const std::string& url,
                     const std::optional<std::string>& body, std::uint32_t max_time) {
  return curl_request(CurlArgs{method, url, body, "application/json", std::nullopt, max_time});
}

std::expected<std::string, std::string> http_get_json(const std::string& url) {
  auto reply = curl_json("GET", url, std::nullopt, 900);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fmt::format("HTTP {}", reply->status));
  }
  return sanitize_utf8(reply->body);
}

void show_notification(const std::string& title, const std::string& text) {
  ChildRun run;
  run.keep_output = false;
  run.time_limit = kNotifyLimit;
  // "--" keeps a title or text that begins with "-" from being read as an option.
  (void)run_child({"notify-send", "--app-name=Veldrune", "--", title, text}, run);
}

std::expected<void, std::string> open_https_url(const std::string& url) {
  if (!url.starts_with("https://")) return std::unexpected("only https pages");
  auto started = start_detached({"xdg-open", url});
  if (!started) return std::unexpected("xdg-open: " + started.error());
  return {};
}

std::vector<Ipv4WithMask> keep_lan_ipv4(const std::vector<Ipv4WithMask>& nets) {
  std::vector<Ipv4WithMask> out;
  for (const auto& net : nets) {
    auto a = net.first;
    bool lan = a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
               (a[0] == 169 && a[1] == 254);
    if (lan && a[0] != 127) out.push_back(net);
  }
  return out;
}

namespace {

std::array<std::uint8_t, 4> octets_of(const IpAddress& address) {
  return {address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]};
}

std::vector<Ipv4WithMask> interface_ipv4_nets() {
  std::vector<Ipv4WithMask> nets;
  for (const Ipv4Net& net : local_ipv4_nets()) {
    nets.emplace_back(octets_of(net.address), octets_of(net.netmask));
  }
  return nets;
}

}  // namespace

std::vector<Ipv4WithMask> local_lan_ipv4() { return keep_lan_ipv4(interface_ipv4_nets()); }

std::pair<std::uint64_t, std::uint32_t> unix_minutes_at(std::int64_t unix_seconds) {
  if (unix_seconds < 0) return {0, 0};
  return {static_cast<std::uint64_t>(unix_seconds / 60),
          static_cast<std::uint32_t>(unix_seconds % 60)};
}

HttpResult CurlHttpClient::run_json_request(const std::string& method, const std::string& url,
                                            const std::optional<std::string>& body) {
  return as_text_reply(curl_json(method, url, body, 60));
}

HttpResult CurlHttpClient::run_http_request(const std::string& method, const std::string& url,
                                            const std::optional<std::string>& body, bool form,
                                            const std::optional<std::string>& bearer_token) {
  std::string type = form ? "application/x-www-form-urlencoded" : "application/json";
  return as_text_reply(curl_request(CurlArgs{method, url, body, type, bearer_token, 60}));
}

std::expected<void, std::string> CurlHttpClient::open_web_page(const std::string& url) {
  return open_https_url(url);
}

std::expected<void, std::string> CurlHttpClient::download_file(const std::string& url,
                                                               const std::filesystem::path& into,
                                                               std::uint64_t max_bytes) {
  CurlArgs args{"GET", url, std::nullopt, "", std::nullopt, kDownloadTime};
  args.output_file = into;
  args.max_bytes = max_bytes;
  auto reply = curl_request(args);
  if (!reply) {
    std::error_code ec;
    if (max_bytes > 0 && std::filesystem::file_size(into, ec) >= max_bytes && !ec) {
      return std::unexpected(fmt::format("larger than {} bytes", max_bytes));
    }
    return std::unexpected(reply.error());
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fmt::format("HTTP {}", reply->status));
  }
  return {};
}

namespace {
bool test_network_allowed() { return env_var("VELDRUNE_TEST_NETWORK") == "1"; }
}  // namespace

HttpResult TestHttpClient::run_json_request(const std::string& method, const std::string& url,
                                            const std::optional<std::string>& body) {
  if (!test_network_allowed()) return std::unexpected("no network in tests");
  return real_.run_json_request(method, url, body);
}

HttpResult TestHttpClient::run_http_request(const std::string& method, const std::string& url,
                                            const std::optional<std::string>& body, bool form,
                                            const std::optional<std::string>& bearer_token) {
  if (!test_network_allowed()) return std::unexpected("no network in tests");
  return real_.run_http_request(method, url, body, form, bearer_token);
}

std::expected<void, std::string> TestHttpClient::download_file(const std::string& url,
                                                               const std::filesystem::path& into,
                                                               std::uint64_t max_bytes) {
  if (!test_network_allowed()) return std::unexpected("no network in tests");
  return real_.download_file(url, into, max_bytes);
}

std::expected<void, std::string> TestHttpClient::open_web_page(const std::string& url) {
  auto browser = env_var("VELDRUNE_TEST_BROWSER");
  if (!browser || browser->empty()) return std::unexpected("no browser in tests");
  if (!url.starts_with("https://")) return std::unexpected("only https pages");
  auto started = start_detached({*browser, url});
  if (!started) return std::unexpected(started.error());
  return {};
}

std::shared_ptr<HttpClient> make_http_client(bool test_platform) {
  if (test_platform) return std::make_shared<TestHttpClient>();
  return std::make_shared<CurlHttpClient>();
}

}  // namespace veldrune
