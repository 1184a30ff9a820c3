// The install page's small HTTP/1.1: reading one request head and writing response heads.
// Every request is answered once and the connection closed, so nothing here keeps state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace veldrune {

inline constexpr std::size_t kMaxRequestHead = 8192;
inline constexpr const char* kDefaultPageHost = "veldrune.local";

struct PageRequest {
  std::string method;
  std::string target = "/";
  std::string path = "/";                      // the target up to its first "?"
  std::map<std::string, std::string> headers;  // names in lower case; a later one wins
  std::string header(const std::string& name) const;
};

// Reads a request head as far as it arrived (the 8,192 bytes read, or less). Bytes of 128 or
// more read as "?"; lines end at "\r\n".
PageRequest parse_page_request(std::string_view head);

// The host the page names in links and commands: the `host` header when it is 1 to 255 of
// A-Z a-z 0-9 - . : [ ], else "veldrune.local" with ":{port}" unless the port is 80.
std::string page_host(const PageRequest& request, std::uint16_t port);

// "OK", "Not Found", "Method Not Allowed", else "Error".
std::string_view status_text(int status);
// The head of an ordinary response.
std::string response_head(int status, std::string_view content_type, std::size_t length);
// The head of a file response; `download_name`, when not empty, is offered as the file's name.
std::string file_response_head(std::string_view content_type, std::uint64_t length,
                               std::string_view download_name);

}  // namespace veldrune
