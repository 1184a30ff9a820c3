#include "daemon/sharing/install_page.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/files.hpp"
#include "core/peers/peer_services.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/installer_folder.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::TempDir;
using testing::TestInstaller;

const IpAddress kLan = IpAddress::v4(192, 168, 1, 20);
constexpr const char* kFedora = "Mozilla/5.0 (X11; Fedora; Linux x86_64; rv:120.0) Firefox/120.0";

// A page over a temporary installers folder signed with a key of its own.
struct PageFixture {
  TempDir dir;
  Ed25519Seed seed = new_ed25519_seed();
  std::mutex log_lock;
  std::vector<std::string> lines;
  std::atomic<int> downloads{0};
  std::map<std::string, std::string> site;  // file name -> bytes the site gives

  PageFixture() {
    testing::write_installer_folder(
        dir / "installers",
        {{"linux", "x64", "deb", "v.deb", "deb bytes"},
         {"linux", "x64", "rpm", "v.rpm", "rpm bytes"},
         {"linux", "x64", "flatpak", "v.flatpak", "flatpak bytes", false},
         {"macos", "universal", "dmg", "v.dmg", "dmg bytes", false}},
        seed);
    testing::write_test_file(dir / "installers" / "unlisted.deb", "not in the list");
    testing::write_test_file(dir / "secret", "outside the folder");
    site["v.flatpak"] = "flatpak bytes";
    site["v.dmg"] = "dmg bytez";  // altered on the way
  }

  InstallPageOptions options() {
    return InstallPageOptions{
        .machine_name = "Desk One",
        .log =
            [this](const std::string& line) {
              std::lock_guard lock(log_lock);
              lines.push_back(line);
            },
        .first_port = 0,
        .listen_address = IpAddress::loopback_v4(),
        .installers_dir = dir / "installers",
        .cache_dir = dir / "cache",
        .download = [this](const std::string& url, const std::filesystem::path& into,
                           std::uint64_t) -> std::expected<void, std::string> {
          ++downloads;
          auto name = url.substr(url.rfind('/') + 1);
          name = name.substr(0, name.find('?'));
          auto it = site.find(name);
          if (it == site.end()) return std::unexpected("HTTP 404");
          testing::write_test_file(into, it->second);
          return {};
        },
        .site_base = "https://site.example/download/",
        .site_name = "site.example",
        .key = ed25519_public_key(seed),
    };
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(log_lock);
    for (const auto& line : lines) {
      if (line == text) return true;
    }
    return false;
  }
};

struct Answer {
  std::string head;
  std::string body;
  std::string file;  // the streamed file, when there is one
};
Answer answer(PageShared& shared, const std::string& request, std::uint16_t port = 54326) {
  PageReply reply = answer_page_request(shared, parse_page_request(request), kLan, port);
  Answer out{reply.head, reply.body, ""};
  if (reply.file) {
    std::string bytes(reply.file_size, '\0');
    EXPECT_EQ(::pread(reply.file.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    out.file = bytes;
  }
  return out;
}

std::string get(const std::string& path, const std::string& more = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: veldrune.local\r\n" + more + "\r\n";
}

TEST(InstallPage, RoutesAnswerWithTheirHeadsAndServeOnlyListedFilesThatMatch) {
  PageFixture f;
  auto shared = make_page_shared(f.options());
  struct Case {
    std::string request;
    std::string head_start;  // the status line and type
    std::string contains;    // in the body or the streamed file
  };
  const Case cases[] = {
      {get("/", "User-Agent: " + std::string(kFedora) + "\r\n"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", "href=\"/files/v.rpm\""},
      {"POST / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\n",
       "Method not allowed"},
      {"DELETE /files/v.deb HTTP/1.1\r\n\r\n", "HTTP/1.1 405 ", "Method not allowed"},
      {"get / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 ", "Method not allowed"},
      {get("/install"), "HTTP/1.1 200 OK\r\nContent-Type: text/x-shellscript; charset=utf-8\r\n",
       "HOST='veldrune.local'"},
      {get("/manifest.json"), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "\"v.deb\""},
      {get("/icon.svg"), "HTTP/1.1 200 OK\r\nContent-Type: image/svg+xml\r\n", "<svg"},
      {get("/fonts/figtree-latin-400-normal.woff2"), "HTTP/1.1 404 Not Found\r\n", "Not found"},
      {get("/nothing"), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n", "Not found"},
      {get("/files/v.deb"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 9\r\n"
       "Content-Disposition: attachment; filename=\"v.deb\"\r\n",
       "deb bytes"},
      {get("/files/v%2Edeb?x=1"), "HTTP/1.1 200 OK\r\n", "deb bytes"},
      {get("/files/unlisted.deb"), "HTTP/1.1 404 ", "Not found"},
      {get("/files/../secret"), "HTTP/1.1 404 ", "Not found"},
      {get("/files/..%2Fsecret"), "HTTP/1.1 404 ", "Not found"},
      {get("/files/%2e%2e%2fsecret"), "HTTP/1.1 404 ", "Not found"},
      {get("/files/..%5Csecret"), "HTTP/1.1 404 ", "Not found"},
      {get("/files/%2E%2E"), "HTTP/1.1 404 ", "Not found"},
      {get("/files/"), "HTTP/1.1 404 ", "Not found"},
      {get("/files/manifest.json"), "HTTP/1.1 404 ", "Not found"},
      {get("/../secret"), "HTTP/1.1 404 ", "Not found"},
  };
  for (const Case& c : cases) {
    Answer a = answer(*shared, c.request);
    EXPECT_TRUE(a.head.starts_with(c.head_start)) << c.request << "\n" << a.head;
    EXPECT_NE((a.body + a.file).find(c.contains), std::string::npos) << c.request;
    EXPECT_EQ((a.body + a.file).find("outside the folder"), std::string::npos) << c.request;
    if (a.file.empty()) {
      EXPECT_NE(a.head.find("Content-Length: " + std::to_string(a.body.size()) + "\r\n"),
                std::string::npos)
          << c.request;
    }
  }
  EXPECT_TRUE(f.logged("[Rollout] 192.168.1.20 downloads v.deb"));
}

TEST(InstallPage, MissingInstallersAreFetchedCheckedAndCachedAndBadCopiesAreNotServed) {
  PageFixture f;
  auto shared = make_page_shared(f.options());
  Answer flatpak = answer(*shared, get("/files/v.flatpak"));
  EXPECT_EQ(flatpak.file, "flatpak bytes");
  EXPECT_TRUE(f.logged("[Rollout] Downloaded v.flatpak from site.example"));
  EXPECT_EQ(read_file(f.dir / "cache" / "v.flatpak").value_or(""), "flatpak bytes");
  EXPECT_EQ(answer(*shared, get("/files/v.flatpak")).file, "flatpak bytes");
  EXPECT_EQ(f.downloads.load(), 1) << "served from the cache the second time";

  // The site's copy does not match the list: nothing is cached and the visitor gets 404.
  Answer dmg = answer(*shared, get("/files/v.dmg"));
  EXPECT_TRUE(dmg.head.starts_with("HTTP/1.1 404 ")) << dmg.head;
  EXPECT_TRUE(
      f.logged("[Rollout] Could not download v.dmg: v.dmg does not match the manifest's SHA-256"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "cache" / "v.dmg"));

  // A cached copy changed on disk is deleted and fetched again; a carried copy that does not
  // match is never served (and, being carried, left alone).
  testing::write_test_file(f.dir / "cache" / "v.flatpak", "flatpak bytez");
  EXPECT_EQ(answer(*shared, get("/files/v.flatpak")).file, "flatpak bytes");
  EXPECT_EQ(f.downloads.load(), 3);
  testing::write_test_file(f.dir / "installers" / "v.rpm", "rpm bytez");
  EXPECT_TRUE(answer(*shared, get("/files/v.rpm")).head.starts_with("HTTP/1.1 404 "));
  EXPECT_EQ(read_file(f.dir / "installers" / "v.rpm").value_or(""), "rpm bytez");

  // Without a download function a missing file is simply not found.
  auto options = f.options();
  options.download = nullptr;
  options.cache_dir = f.dir / "other-cache";
  auto offline = make_page_shared(options);
  testing::write_test_file(f.dir / "other-cache" / "v.flatpak", "flatpak byte");
  EXPECT_TRUE(answer(*offline, get("/files/v.flatpak")).head.starts_with("HTTP/1.1 404 "));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "other-cache" / "v.flatpak")) << "a bad copy goes";
}

TEST(InstallPage, AListThatIsNotSignedByTheKeyOffersAndServesNothing) {
  PageFixture f;
  testing::write_test_file(f.dir / "installers" / kInstallerSignatureName, "AAAA");
  auto shared = make_page_shared(f.options());
  Answer page = answer(*shared, get("/", "User-Agent: " + std::string(kFedora) + "\r\n"));
  EXPECT_NE(page.body.find("This copy of Veldrune doesn\u2019t include the installers."),
            std::string::npos);
  EXPECT_EQ(page.body.find("/files/"), std::string::npos);
  for (const char* path : {"/files/v.deb", "/files/v.flatpak", "/manifest.json"}) {
    EXPECT_TRUE(answer(*shared, get(path)).head.starts_with("HTTP/1.1 404 ")) << path;
  }
  EXPECT_EQ(f.downloads.load(), 0);
  // The script then offers no archive at all.
  EXPECT_NE(answer(*shared, get("/install")).body.find("SHA256_LINUX_X64=''"), std::string::npos);
}

// ---- the server ----

UniqueFd connect_to(const InstallPage& page) {
  auto fd =
      connect_tcp({IpAddress::loopback_v4(), install_page_port(page)}, std::chrono::seconds(5));
  EXPECT_TRUE(fd);
  if (fd) set_read_timeout(fd->get(), std::chrono::seconds(10));
  return fd ? std::move(*fd) : UniqueFd();
}

// Everything the page sends until it closes (bounded by the read time-out).
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string ask(const InstallPage& page, const std::string& request) {
  UniqueFd fd = connect_to(page);
  if (!fd || !send_all(fd.get(), request)) return {};
  ::shutdown(fd.get(), SHUT_WR);  // the whole request is sent
  return read_all(fd.get());
}

TEST(InstallPage, TheServerAnswersOnceAndHeadGetsTheHeadAlone) {
  PageFixture f;
  auto page = start_install_page(f.options());
  ASSERT_TRUE(page) << page.error();
  std::string got = ask(**page, get("/"));
  std::string head = ask(**page, "HEAD / HTTP/1.1\r\nHost: veldrune.local\r\n\r\n");
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_EQ(head, got.substr(0, got.find("\r\n\r\n") + 4));
  EXPECT_EQ(ask(**page, "HEAD /files/v.deb HTTP/1.1\r\n\r\n"),
            file_response_head("application/octet-stream", 9, "v.deb"));
  std::string file = ask(**page, get("/files/v.deb"));
  EXPECT_TRUE(file.ends_with("\r\n\r\ndeb bytes")) << file;
  EXPECT_EQ(ask(**page, "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
            response_head(405, "text/plain", 18) + "Method not allowed");
  // A head larger than the buffer is answered as far as it was read; garbage is one more
  // request.
  std::string huge = "GET /nothing HTTP/1.1\r\nX: " + std::string(100000, 'x') + "\r\n\r\n";
  EXPECT_TRUE(ask(**page, huge).starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(ask(**page, std::string("\x01\x02\xff\xfe\r\n\r\n", 8)).starts_with("HTTP/1.1 405 "));
  EXPECT_EQ(ask(**page, ""), "") << "a connection that sends nothing gets nothing";
  EXPECT_TRUE(ask(**page, get("/")).starts_with("HTTP/1.1 200 OK\r\n")) << "still serving";
  stop_install_page(**page);
  EXPECT_FALSE(
      connect_tcp({IpAddress::loopback_v4(), install_page_port(**page)}, std::chrono::seconds(2)));
}

TEST(InstallPage, SlowAndSurplusConnectionsAreCutOffWhileOthersAreServed) {
  PageFixture f;
  auto options = f.options();
  options.max_connections = 2;
  options.request_limit = std::chrono::milliseconds(300);
  auto page = start_install_page(options);
  ASSERT_TRUE(page) << page.error();
  // A client that sends half a request and stops is cut off with a log line.
  UniqueFd slow = connect_to(**page);
  ASSERT_TRUE(send_all(slow.get(), "GET / HTTP/1.1\r\nHost: x"));
  EXPECT_EQ(read_all(slow.get()), "");
  EXPECT_TRUE(testing::eventually([&] { return f.logged("[Rollout] The request took too long."); },
                                  std::chrono::seconds(10)));

  // Two silent connections fill the page; a third is closed unanswered, and once one of the
  // two ends, the page serves again.
  auto long_options = f.options();
  long_options.max_connections = 2;
  auto full = start_install_page(long_options);
  ASSERT_TRUE(full);
  UniqueFd a = connect_to(**full);
  UniqueFd b = connect_to(**full);
  ASSERT_TRUE(send_all(a.get(), "G") && send_all(b.get(), "G"));
  // Both are being served once a complete request on a third connection is refused.
  std::string refused;
  ASSERT_TRUE(testing::eventually(
      [&] {
        refused = ask(**full, get("/"));
        return refused.empty();
      },
      std::chrono::seconds(10)));
  a.reset();
  EXPECT_TRUE(testing::eventually([&] { return ask(**full, get("/")).starts_with("HTTP/1.1 200"); },
                                  std::chrono::seconds(10)));
  // Stopping cuts the connection still being served.
  stop_install_page(**full);
  EXPECT_EQ(read_all(b.get()), "");
}

// A connection to the page from another loopback address, as another computer would make.
UniqueFd connect_from(const IpAddress& source, const InstallPage& page) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage from{}, to{};
  const socklen_t from_length = to_sockaddr({source, 0}, from);
  const socklen_t to_length = to_sockaddr({IpAddress::loopback_v4(), install_page_port(page)}, to);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), from_length) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), to_length) != 0) {
    ADD_FAILURE() << errno_text(errno);
    return {};
  }
  set_read_timeout(fd.get(), std::chrono::seconds(10));
  return fd;
}

TEST(InstallPage, OneAddressesSlowConnectionsLeaveOthersAnswered) {
  PageFixture f;
  auto page = start_install_page(f.options());
  ASSERT_TRUE(page) << page.error();
  const IpAddress slow_address = IpAddress::v4(127, 0, 0, 2);
  std::vector<UniqueFd> slow;
  for (std::size_t i = 0; i < 2 * kMaxPageConnections; ++i) {
    slow.push_back(connect_from(slow_address, **page));
    ASSERT_TRUE(slow.back() && send_all(slow.back().get(), "GET / HTTP/1.1\r\nHost: x"));
  }
  // Connections are taken in turn, so the slow ones were all placed before this one.
  EXPECT_TRUE(ask(**page, get("/")).starts_with("HTTP/1.1 200 OK\r\n"));
  // Beyond its share, the slow address's connections were closed unanswered.
  EXPECT_EQ(read_all(slow.back().get()), "");
}

TEST(InstallPage, AFloodOfBrokenRequestsAddsOnlyAFewLines) {
  PageFixture f;
  constexpr std::uint32_t kRequests = 3 * kPeerLinesPerMinute;
  auto options = f.options();
  // Room for all, so that every request fails with a line of its own.
  options.max_connections = options.max_per_address = kRequests;
  auto page = start_install_page(options);
  ASSERT_TRUE(page) << page.error();
  for (std::uint32_t i = 0; i < kRequests; ++i) {
    UniqueFd fd = connect_to(**page);
    ASSERT_TRUE(fd && send_all(fd.get(), "GET / HT"));
    // Cut with a reset, so that the page's read fails.
    linger cut{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
  }
  auto lines = [&] {
    std::lock_guard lock(f.log_lock);
    return f.lines.size();
  };
  ASSERT_TRUE(testing::eventually([&] { return lines() >= kPeerLinesPerMinute; },
                                  std::chrono::seconds(10)));
  stop_install_page(**page);  // waits for the connections being served
  EXPECT_EQ(lines(), kPeerLinesPerMinute);
}

TEST(InstallPage, TwoParallelRequestsForAMissingInstallerCauseOneDownload) {
  PageFixture f;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> started{0};
  auto options = f.options();
  options.download = [&, counted = options.download](const std::string& url,
                                                     const std::filesystem::path& into,
                                                     std::uint64_t max_bytes) {
    ++started;
    // Bounded, so a failed check below never leaves the requests waiting.
    released.wait_for(std::chrono::seconds(10));
    return counted(url, into, max_bytes);
  };
  auto page = start_install_page(options);
  ASSERT_TRUE(page);
  auto request = [&] { return ask(**page, get("/files/v.flatpak")); };
  auto first = std::async(std::launch::async, request);
  auto second = std::async(std::launch::async, request);
  ASSERT_TRUE(testing::eventually(
      [&] { return started.load() == 1 && requests_waiting_for_downloads(**page) == 1; },
      std::chrono::seconds(10)));
  go.set_value();
  for (auto* future : {&first, &second}) {
    std::string got = future->get();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nflatpak bytes")) << got;
  }
  EXPECT_EQ(f.downloads.load(), 1);
}

}  // namespace
}  // namespace veldrune
