#include "core/installers/page_request.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

TEST(PageRequest, ReadsMethodPathAndHeadersAsFarAsTheyArrived) {
  struct Case {
    std::string head;
    std::string method, target, path;
    std::map<std::string, std::string> headers;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: veldrune.local\r\n\r\n",
       "GET",
       "/",
       "/",
       {{"host", "veldrune.local"}}},
      {"HEAD /files/a.deb?x=1 HTTP/1.1\r\nUser-Agent:  X11; Fedora \r\n\r\n",
       "HEAD",
       "/files/a.deb?x=1",
       "/files/a.deb",
       {{"user-agent", "X11; Fedora"}}},
      {"GET\r\n\r\n", "GET", "/", "/", {}},
      {"GET  HTTP/1.1\r\n\r\n", "GET", "/", "/", {}},
      {"", "", "/", "/", {}},
      {"POST /x HTTP/1.1\r\nA: 1\r\na: 2\r\nno colon here\r\n: empty\r\n",
       "POST",
       "/x",
       "/x",
       {{"a", "2"}, {"", "empty"}}},
      // Bytes of 128 or more read as "?", which then ends the path.
      // Bytes of 128 or more read as "?", which then ends the path.
      {"GET /caf\xc3\xa9 HTTP/1.1\r\nX: \xff\r\n\r\n", "GET", "/caf??", "/caf", {{"x", "?"}}},
      {"GET /a?b?c HTTP/1.1\r\n\r\n", "GET", "/a?b?c", "/a", {}},
  };
  for (const Case& c : cases) {
    PageRequest r = parse_page_request(c.head);
    EXPECT_EQ(r.method, c.method) << c.head;
    EXPECT_EQ(r.target, c.target) << c.head;
    EXPECT_EQ(r.path, c.path) << c.head;
    EXPECT_EQ(r.headers, c.headers) << c.head;
  }
  // A head larger than the buffer is read as far as the buffer goes.
  std::string huge = "GET /big HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\nY: 1\r\n\r\n";
  PageRequest big = parse_page_request(huge);
  EXPECT_EQ(big.path, "/big");
  EXPECT_EQ(big.header("x").size(), kMaxRequestHead - 22);
  EXPECT_EQ(big.header("y"), "");
}

TEST(PageRequest, TheHostHeaderIsUsedOnlyWhenItIsAPlainHostName) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string expected;
  };
  const Case cases[] = {
      {"veldrune.local", 80, "veldrune.local"},
      {"192.168.1.4:54326", 54326, "192.168.1.4:54326"},
      {"[fe80::1]:80", 80, "[fe80::1]:80"},
      {"", 80, "veldrune.local"},
      {"", 54326, "veldrune.local:54326"},
      {"evil host", 54326, "veldrune.local:54326"},
      {"a'b", 80, "veldrune.local"},
      {"x;rm -rf", 80, "veldrune.local"},
      {std::string(255, 'h'), 80, std::string(255, 'h')},
      {std::string(256, 'h'), 80, "veldrune.local"},
  };
  for (const Case& c : cases) {
    PageRequest r;
    if (!c.host.empty()) r.headers["host"] = c.host;
    EXPECT_EQ(page_host(r, c.port), c.expected) << c.host;
  }
}

TEST(PageRequest, ResponseHeadsCarryStatusLengthAndTheOfferedName) {
  EXPECT_EQ(response_head(405, "text/plain", 18),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_text(200), "OK");
  EXPECT_EQ(status_text(404), "Not Found");
  EXPECT_EQ(status_text(500), "Error");
  EXPECT_EQ(file_response_head("application/octet-stream", 5, "a.deb"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n"
            "Content-Disposition: attachment; filename=\"a.deb\"\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(file_response_head("application/json", 2, ""),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace veldrune
