#include "daemon/engine/os_helpers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/text_parts.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A folder placed first in PATH holding fake programs. Each fake records its arguments
// (NUL-separated) in "{name}.args" and its standard input in "{name}.stdin", then runs the
// reply script "{name}.reply" that the test wrote.
class FakePrograms {
 public:
  FakePrograms() : path_(path_value()) {}

  void add(const std::string& name, const std::string& reply) {
    std::string script =
        "#!/bin/sh\n"
        "dir=$(dirname \"$0\")\n"
        ": > \"$dir/" +
        name +
        ".args.tmp\"\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$dir/" +
        name +
        ".args.tmp\"; done\n"
        "mv \"$dir/" +
        name + ".args.tmp\" \"$dir/" + name +
        ".args\"\n"
        "cat > \"$dir/" +
        name +
        ".stdin\"\n"
        ". \"$dir/" +
        name + ".reply\"\n";
    ASSERT_TRUE(write_file_atomic(dir_ / name, script, 0755));
    ASSERT_TRUE(write_file_atomic(dir_ / (name + ".reply"), reply));
  }

  std::vector<std::string> args(const std::string& name) const {
    auto text = read_file(dir_ / (name + ".args"));
    if (!text) return {};
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text->size(); ++i) {
      if ((*text)[i] == '\0') out.push_back(text->substr(start, i - start)), start = i + 1;
    }
    return out;
  }
  std::string input(const std::string& name) const {
    return read_file(dir_ / (name + ".stdin")).value_or("<none>");
  }
  bool ran(const std::string& name) const { return fs::exists(dir_ / (name + ".args")); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  std::string path_value() const {
    const char* old = std::getenv("PATH");
    return dir_.path().string() + ":" + (old ? old : "/usr/bin:/bin");
  }
  TempDir dir_;
  std::string path_;
  ScopedEnv env_{"PATH", path_.c_str()};
};

std::vector<std::string> common_args(const std::string& method, const std::string& max_time) {
  return {"-sSL",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--max-time",
          max_time,
          "-X",
          method,
          "-A",
          user_agent(),
          "-H",
          "Accept: application/json",
          "-w",
          "\n%{http_code}"};
}

std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(CurlRequest, GetWithoutBodyHasNoContentTypeNorDataAndEmptyInput) {
  FakePrograms fake;
  fake.add("curl", "printf '{\"ok\":1}\\n200'\n");
  auto reply = curl_json("GET", "https://example.test/a", std::nullopt, 900);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (HttpReply{200, "{\"ok\":1}"}));
  EXPECT_EQ(fake.args("curl"),
            with(common_args("GET", "900"), {"--url", "https://example.test/a"}));
  EXPECT_EQ(fake.input("curl"), "");
}

TEST(CurlRequest, PostWithoutTokenSendsBodyLiterallyOnStandardInput) {
  FakePrograms fake;
  fake.add("curl", "printf 'created\\n201'\n");
  std::string body = "@/etc/passwd\n{\"a\":\"b\"}";
  auto reply = curl_json("POST", "https://example.test/p", body, 60);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(fake.args("curl"), with(common_args("POST", "60"),
                                    {"-H", "Content-Type: application/json", "--data-binary", "@-",
                                     "--url", "https://example.test/p"}));
  EXPECT_EQ(fake.input("curl"), body);
}

TEST(CurlRequest, BearerTokenGoesOnlyToStandardInputEscaped) {
  FakePrograms fake;
  fake.add("curl", "printf 'x\\n200'\n");
  std::string token = "to\"k\\en";
  std::string body = "@secret-file\tname";
  auto reply = curl_request(CurlArgs{"POST", "https://example.test/t", body,
                                     "application/x-www-form-urlencoded", token, 60});
  ASSERT_TRUE(reply) << reply.error();
  auto args = fake.args("curl");
  for (const auto& arg : args) {
    EXPECT_EQ(arg.find("k\\en"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("secret-file"), std::string::npos) << arg;
  }
  EXPECT_EQ(args, with(common_args("POST", "60"),
                       {"-H", "Content-Type: application/x-www-form-urlencoded", "-K", "-", "--url",
                        "https://example.test/t"}));
  EXPECT_EQ(fake.input("curl"),
            "header = \"Authorization: Bearer to\\\"k\\\\en\"\n"
            "data-raw = \"@secret-file\\tname\"\n");
}

TEST(CurlRequest, BodyWithNulByteIsRefusedInTokenMode) {
  FakePrograms fake;
  fake.add("curl", "printf 'x\\n200'\n");
  auto reply = curl_request(CurlArgs{"POST", "https://example.test/t", std::string("a\0b", 3),
                                     "application/json", "tok", 60});
  ASSERT_FALSE(reply);
  EXPECT_FALSE(fake.ran("curl"));
}

TEST(CurlRequest, AnswersAndFailures) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<HttpReply> ok;
    const char* error;
  };
  const Case cases[] = {
      {"404 keeps body", "printf 'not\\nfound\\n404'\n", HttpReply{404, "not\nfound"}, ""},
      {"status only", "printf '204'\n", HttpReply{204, ""}, ""},
      {"no answer, silent", "printf '\\n000'\n", std::nullopt, "no answer"},
      {"no answer with message",
       "printf '\\n000'; echo 'curl: (28) Operation timed out' >&2; exit 28\n", std::nullopt,
       "curl: (28) Operation timed out"},
      {"cut-off transfer",
       "printf 'half a bo\\n200'; echo 'curl: (18) transfer closed' >&2; "
       "exit 18\n",
       std::nullopt, "curl: (18) transfer closed"},
      {"cut-off, silent", "printf 'half\\n200'; exit 18\n", std::nullopt,
       "curl ended with status 18"},
      {"garbage", "printf 'garbage \\377\\001 without status'\n", std::nullopt, "no answer"},
      {"status out of range", "printf 'x\\n70000'\n", std::nullopt, "no answer"},
      {"killed", "printf 'x\\n200'; kill -9 $$\n", std::nullopt, "curl was ended by a signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    fake.add("curl", c.reply);
    auto reply = curl_json("GET", "https://example.test/", std::nullopt, 60);
    if (c.ok) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, *c.ok);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
    }
  }
}

TEST(CurlRequest, MissingCurlNamesTheSystemError) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  auto reply = curl_json("GET", "https://example.test/", std::nullopt, 60);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "curl: No such file or directory");
}

// The real curl must accept the argument list and configuration as built; with no network
// beyond loopback these requests end in curl's own refusal or connection error.
TEST(CurlRequest, RealCurlAcceptsTheArgumentsAndRefusesPlainHttp) {
  auto plain = curl_json("GET", "http://127.0.0.1:1/", std::nullopt, 5);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("http"), std::string::npos) << plain.error();
  auto refused = curl_request(
      CurlArgs{"POST", "https://127.0.0.1:1/", "@/etc/passwd", "application/json", "t\"k", 5});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("(7)"), std::string::npos) << refused.error();
}

TEST(HttpGetJson, StatusDecidesAndBodyBecomesText) {
  FakePrograms fake;
  fake.add("curl", "printf '{\"v\":\"\\377\"}\\n200'\n");
  auto body = http_get_json("https://example.test/m");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "{\"v\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(fake.args("curl")[6], "900");

  fake.add("curl", "printf 'oops\\n500'\n");
  EXPECT_EQ(http_get_json("https://example.test/m").error(), "HTTP 500");
  fake.add("curl", "printf 'moved\\n301'\n");
  EXPECT_EQ(http_get_json("https://example.test/m").error(), "HTTP 301");
}

// A stand-in for curl that writes `bytes` bytes of body into its "-o" file, as curl does with a
// body whose length the server does not tell beforehand, and fails as curl does when a write
// fails.
std::string body_of_untold_length(int bytes, int status) {
  return fmt::format(
      "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
      "head -c {} /dev/zero > \"$out\" || exit 23\n"
      "printf '\\n{}'\n",
      bytes, status);
}

TEST(DownloadFile, TheBodyGoesIntoTheFileUpToTheLimitWhateverTheServerSays) {
  struct Case {
    const char* what;
    int body_bytes;
    int status;
    std::string error;  // empty: downloaded whole
  } cases[] = {
      {"a body within the limit", 4000, 200, ""},
      {"a body of exactly the limit", 10000, 200, ""},
      {"a longer body of untold length", 50000, 200, "larger than 10000 bytes"},
      {"a refusal", 10, 404, "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrograms fake;
    fake.add("curl", body_of_untold_length(c.body_bytes, c.status));
    const fs::path into = fake.dir() / "download";
    auto got = CurlHttpClient().download_file("https://example.test/v.exe", into, 10000);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(fs::file_size(into), static_cast<std::uintmax_t>(c.body_bytes));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      EXPECT_LE(fs::file_size(into), 10000u);
    }
  }
}

TEST(HttpClient, TestPlatformStubs) {
  FakePrograms fake;
  fake.add("curl", "printf 'ok\\n200'\n");
  fake.add("xdg-open", "");
  auto client = make_http_client(true);
  {
    ScopedEnv network("VELDRUNE_TEST_NETWORK", nullptr);
    EXPECT_EQ(client->run_json_request("GET", "https://x.test/", std::nullopt).error(),
              "no network in tests");
    EXPECT_EQ(client->run_http_request("POST", "https://x.test/", "a=1", true, "t").error(),
              "no network in tests");
    EXPECT_FALSE(fake.ran("curl"));
  }
  {
    ScopedEnv network("VELDRUNE_TEST_NETWORK", "1");
    auto reply = client->run_http_request("POST", "https://x.test/", "a=1", true, std::nullopt);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "ok");
    EXPECT_EQ(fake.args("curl")[16], "Content-Type: application/x-www-form-urlencoded");
  }
  EXPECT_EQ(client->open_web_page("https://x.test/").error(), "no browser in tests");
  EXPECT_FALSE(fake.ran("xdg-open"));
}

bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(path);
}

TEST(WebPage, OnlyHttpsAddressesAreOpened) {
  FakePrograms fake;
  fake.add("xdg-open", "");
  for (const char* url :
       {"http://example.test/", "file:///etc/passwd", "-https://x", "HTTPS://example.test/", ""}) {
    auto opened = open_https_url(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), "only https pages");
  }
  ASSERT_TRUE(open_https_url("https://example.test/a b?c=\"d\""));
  ASSERT_TRUE(wait_for_file(fake.dir() / "xdg-open.args"));
  EXPECT_EQ(fake.args("xdg-open"), std::vector<std::string>{"https://example.test/a b?c=\"d\""});
}

TEST(WebPage, MissingOpenerIsReported) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_EQ(open_https_url("https://example.test/").error(), "xdg-open: No such file or directory");
}

TEST(Notification, TextArrivesAsTypedAndFailuresAreIgnored) {
  FakePrograms fake;
  fake.add("notify-send", "echo noise; echo more >&2; exit 3\n");
  show_notification("-Veldrune", "Say \"hi\" \\ $HOME `x`");
  EXPECT_EQ(fake.args("notify-send"),
            (std::vector<std::string>{"--app-name=Veldrune", "--", "-Veldrune",
                                      "Say \"hi\" \\ $HOME `x`"}));
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  show_notification("t", "nothing to run");
}

TEST(LanAddresses, KeepsLocalNetworksInOrder) {
  auto net = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Ipv4WithMask{{a, b, c, d}, {255, 255, 0, 0}};
  };
  std::vector<Ipv4WithMask> all = {net(127, 0, 0, 1),    net(192, 168, 1, 5), net(8, 8, 8, 8),
                                   net(172, 31, 255, 1), net(172, 32, 0, 1),  net(10, 0, 0, 2),
                                   net(169, 254, 3, 4),  net(172, 15, 0, 1),  net(169, 253, 0, 1)};
  EXPECT_EQ(keep_lan_ipv4(all),
            (std::vector<Ipv4WithMask>{net(192, 168, 1, 5), net(172, 31, 255, 1), net(10, 0, 0, 2),
                                       net(169, 254, 3, 4)}));
  for (const auto& found : local_lan_ipv4()) EXPECT_NE(found.first[0], 127);
}

TEST(UnixMinutes, SplitsSecondsAndClampsBefore1970) {
  EXPECT_EQ(unix_minutes_at(0), (std::pair<std::uint64_t, std::uint32_t>{0, 0}));
  EXPECT_EQ(unix_minutes_at(-5), (std::pair<std::uint64_t, std::uint32_t>{0, 0}));
  EXPECT_EQ(unix_minutes_at(1'700'000'059),
            (std::pair<std::uint64_t, std::uint32_t>{28'333'334, 19}));
}

}  // namespace
}  // namespace veldrune
