#include "core/installers/page_request.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace veldrune {

namespace {

std::string_view trim_spaces(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '[' || c == ']';
}

}  // namespace

std::string PageRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

PageRequest parse_page_request(std::string_view head) {
  std::string text(head.substr(0, kMaxRequestHead));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) >= 128) c = '?';
  }
  PageRequest request;
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (first) {
      first = false;
      auto space = line.find(' ');
      request.method = std::string(line.substr(0, space));
      if (space != std::string_view::npos) {
        std::string_view target = line.substr(space + 1);
        target = target.substr(0, target.find(' '));
        if (!target.empty()) request.target = std::string(target);
      }
      request.path = request.target.substr(0, request.target.find('?'));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(trim_spaces(line.substr(0, colon)));
    request.headers[name] = std::string(trim_spaces(line.substr(colon + 1)));
  }
  return request;
}

std::string page_host(const PageRequest& request, std::uint16_t port) {
  std::string host = request.header("host");
  bool usable = !host.empty() && host.size() <= 255;
  for (char c : host) usable = usable && host_char(c);
  if (usable) return host;
  return port == 80 ? std::string(kDefaultPageHost) : fmt::format("{}:{}", kDefaultPageHost, port);
}

std::string_view status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

std::string response_head(int status, std::string_view content_type, std::size_t length) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n",
      status, status_text(status), content_type, length);
}

std::string file_response_head(std::string_view content_type, std::uint64_t length,
                               std::string_view download_name) {
  std::string disposition;
  if (!download_name.empty()) {
    disposition =
        fmt::format("Content-Disposition: attachment; filename=\"{}\"\r\n", download_name);
  }
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
      content_type, length, disposition);
}

}  // namespace veldrune
