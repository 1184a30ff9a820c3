#include "core/installers/install_page_html.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "core/files.hpp"
#include "core/testing/installer_folder.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::TempDir;
using testing::write_test_file;

constexpr const char* kFedora = "Mozilla/5.0 (X11; Fedora; Linux x86_64; rv:120.0) Firefox/120.0";
constexpr const char* kDebian = "Mozilla/5.0 (X11; Debian; Linux x86_64) Firefox/115.0";
constexpr const char* kUbuntuArm = "Mozilla/5.0 (X11; Ubuntu; Linux aarch64) Firefox/121.0";
constexpr const char* kArch = "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0";
constexpr const char* kWindows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0";
constexpr const char* kMac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) Safari/605.1.15";
constexpr const char* kIphone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)";

InstallerEntry entry(std::string os, std::string arch, std::string kind, std::string file,
                     std::uint64_t size = 0) {
  return {os, arch, kind, file, size, std::string(64, 'a')};
}

const std::vector<InstallerEntry> kAll = {
    entry("linux", "x64", "flatpak", "v.flatpak"),
    entry("linux", "arm64", "rpm", "v-arm64.rpm"),
    entry("linux", "x64", "rpm", "v-x64.rpm", 30 * 1024 * 1024 + 1),
    entry("linux", "x64", "deb", "v-x64.deb"),
    entry("linux", "aarch64", "deb", "v-arm64.deb"),
    entry("windows", "x64", "msix", "v.msix", 1536 * 1024),
    entry("macos", "universal", "dmg", "v.dmg", 40 * 1024 * 1024),
};

TEST(InstallPageHtml, TheUserAgentPicksTheSystemAndTheLinuxOfferOrder) {
  const std::pair<const char*, VisitorSystem> systems[] = {
      {kIphone, VisitorSystem::mobile},
      {"Mozilla/5.0 (iPad; CPU OS 17_0)", VisitorSystem::mobile},
      {kWindows, VisitorSystem::windows},
      {kMac, VisitorSystem::macos},
      {kFedora, VisitorSystem::linux},
      {"Mozilla/5.0 (X11; FreeBSD amd64)", VisitorSystem::linux},
      {"curl/8.0", VisitorSystem::other},
      {"", VisitorSystem::other},
  };
  for (const auto& [ua, system] : systems) EXPECT_EQ(visitor_system(ua), system) << ua;

  struct Case {
    const char* ua;
    std::vector<std::string> files;  // buttons in order, the first is primary
  };
  const Case cases[] = {
      {kFedora, {"v-x64.rpm", "v-x64.deb", "v.flatpak"}},
      {kDebian, {"v-x64.deb", "v-x64.rpm", "v.flatpak"}},
      {"Mozilla/5.0 (X11; Linux Mint; Linux x86_64)", {"v-x64.deb", "v-x64.rpm", "v.flatpak"}},
      {"Mozilla/5.0 (X11; openSUSE; Linux x86_64)", {"v-x64.rpm", "v-x64.deb", "v.flatpak"}},
      {kUbuntuArm, {"v-arm64.deb", "v-arm64.rpm", "v.flatpak"}},  // no ARM flatpak: any one
      {kArch, {"v.flatpak", "v-x64.deb", "v-x64.rpm"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> files;
    for (const auto& offer : linux_offers(kAll, c.ua)) files.push_back(offer.entry->file);
    EXPECT_EQ(files, c.files) << c.ua;
  }
  EXPECT_EQ(linux_offers(kAll, kFedora)[0].label, "Fedora, openSUSE");
  EXPECT_TRUE(linux_offers({entry("windows", "x64", "msix", "v.msix")}, kFedora).empty());
  // Only the kinds the list has; the suited one first even when it is not first in order.
  const std::vector<InstallerEntry> two = {kAll[0], kAll[2]};
  std::vector<std::string> only;
  for (const auto& offer : linux_offers(two, kFedora)) only.push_back(offer.entry->file);
  EXPECT_EQ(only, (std::vector<std::string>{"v-x64.rpm", "v.flatpak"}));
}

std::size_t at(const std::string& html, const std::string& part) {
  auto pos = html.find(part);
  EXPECT_NE(pos, std::string::npos) << "missing: " << part;
  return pos;
}

TEST(InstallPageHtml, EachSystemGetsItsOfferUnderOneDocument) {
  InstallPageView view{.host = "veldrune.local:54326",
                       .machine_name = "Desk <One> & \"Two\"",
                       .user_agent = kFedora,
                       .entries = kAll,
                       .store_id = std::nullopt};
  std::string html = render_install_page(view);
  // The document.
  for (const char* part :
       {"<!DOCTYPE html>", "<html lang=\"en\">", "<meta charset=\"utf-8\">", "name=\"viewport\"",
        "<title>Install Veldrune</title>", "rel=\"icon\" type=\"image/svg+xml\" href=\"/icon.svg\"",
        "by Halvek", "One keyboard and mouse for all your computers.",
        "<h1>Install Veldrune on this computer</h1>",
        "<footer>From Desk &lt;One&gt; &amp; &quot;Two&quot;</footer>", "max-width: 600px",
        "prefers-color-scheme: dark", "\"Poppins\"", "\"Figtree\"", "data-copy", "\"Copied\""}) {
    at(html, part);
  }
  EXPECT_EQ(html.find("Desk <One>"), std::string::npos);
  // Fedora: rpm first and primary, then deb and flatpak, the note and the command block.
  auto rpm = at(html,
                "<a class=\"button primary\" href=\"/files/v-x64.rpm\" download>Fedora, openSUSE "
                "<small>30 MB</small></a>");
  auto deb =
      at(html, "<a class=\"button\" href=\"/files/v-x64.deb\" download>Ubuntu, Debian, Mint</a>");
  auto flatpak =
      at(html, "<a class=\"button\" href=\"/files/v.flatpak\" download>Any Linux (Flatpak)</a>");
  EXPECT_LT(rpm, deb);
  EXPECT_LT(deb, flatpak);
  EXPECT_LT(flatpak, at(html, "Open the file to install it."));
  at(html, "<p>Or open a terminal and paste this:</p>");
  at(html, "<code id=\"command\">curl -fsSL http://veldrune.local:54326/install | sh</code>");
  // Every listed file under "Other systems", with sizes.
  auto others = at(html, "<summary>Other systems</summary>");
  EXPECT_LT(others,
            at(html, "<li><a href=\"/files/v.dmg\" download>v.dmg</a> <small>40 MB</small></li>"));
  at(html, "<li><a href=\"/files/v.msix\" download>v.msix</a> <small>2 MB</small></li>");
  at(html, "<p>Mac and Linux:</p>");

  struct Case {
    const char* ua;
    std::vector<InstallerEntry> entries;
    std::optional<std::string> store;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {kDebian, kAll, std::nullopt, {"class=\"button primary\" href=\"/files/v-x64.deb\""}},
      {kArch,
       {kAll[5]},
       std::nullopt,
       {"<h1>Install Veldrune on this computer</h1>", "<p>Open a terminal and paste this:</p>",
        "doesn\u2019t" /* absent: a list exists */}},
      {kMac,
       kAll,
       std::nullopt,
       {"<h1>Install Veldrune on this Mac</h1>",
        "class=\"button primary\" href=\"/files/v.dmg\" download>Download for Mac <small>40 "
        "MB</small>",
        "Open it and drag Veldrune to Applications.", "<p>Or open Terminal and paste this:</p>"}},
      {kMac, {kAll[0]}, std::nullopt, {"<p>Open Terminal and paste this:</p>"}},
      {kWindows,
       kAll,
       "9NBLGGH4NNS1",
       {"<h1>Install Veldrune on this computer</h1>",
        "class=\"button primary\" href=\"ms-windows-store://pdp/?productid=9NBLGGH4NNS1\">Get it "
        "from Microsoft Store",
        "https://apps.microsoft.com/detail/9NBLGGH4NNS1",
        "<code id=\"winget\">winget install --id 9NBLGGH4NNS1 --source msstore</code>"}},
      {kWindows,
       kAll,
       std::nullopt,
       {"href=\"/files/v.msix\" download>Download for Windows <small>2 MB</small>",
        "Run it to install. If Windows warns, choose More info, then Run anyway."}},
      {kWindows,
       {},
       std::nullopt,
       {"ms-windows-store://search/?query=Veldrune\">Find it in Microsoft Store",
        "This copy of Veldrune doesn\u2019t include the installers."}},
      {kIphone,
       kAll,
       std::nullopt,
       {"<h1>Veldrune</h1>",
        "<p>Open this page on a Windows, Mac or Linux computer to install Veldrune.</p>"}},
      {"curl/8.0", {}, std::nullopt, {"<h1>Veldrune</h1>"}},
  };
  for (const Case& c : cases) {
    InstallPageView v{.host = "veldrune.local",
                      .machine_name = "m",
                      .user_agent = c.ua,
                      .entries = c.entries,
                      .store_id = c.store};
    std::string page = render_install_page(v);
    for (const auto& part : c.parts) {
      bool absent = part == "doesn\u2019t";
      EXPECT_EQ(page.find(part) == std::string::npos, absent) << c.ua << ": " << part;
    }
  }
  // File names reach the page escaped and their links encoded.
  InstallPageView odd{.host = "h",
                      .machine_name = "m",
                      .user_agent = kArch,
                      .entries = {entry("linux", "x64", "deb", "a\"><script>b.deb")},
                      .store_id = std::nullopt};
  std::string page = render_install_page(odd);
  EXPECT_EQ(page.find("<script>b"), std::string::npos);
  at(page, "href=\"/files/a%22%3E%3Cscript%3Eb.deb\"");
  at(page, ">a&quot;&gt;&lt;script&gt;b.deb</a>");
}

TEST(InstallPageHtml, TheStoreIdIsUsedOnlyWhenItIsLettersAndDigits) {
  EXPECT_EQ(read_store_id(R"({"store_id":"9NBLGGH4NNS1"})"), "9NBLGGH4NNS1");
  for (const char* text : {R"({"store_id":""})", R"({"store_id":"9N-1"})", R"({"store_id":"a\"b"})",
                           R"({"store_id":7})", R"({})", "[]", "nope"}) {
    EXPECT_FALSE(read_store_id(text)) << text;
  }
}

// Runs the served script as `curl ... | sh` would, with curl, uname and the home folder of a
// sandbox: "curl" copies the sandbox's site folder instead of reaching the network.
struct ScriptRun {
  int status = -1;
  std::string out;
};
ScriptRun run_script(const TempDir& box, const std::string& script) {
  write_test_file(
      box / "bin" / "curl",
      "#!/bin/sh\nout=''\nwhile [ $# -gt 0 ]; do\n  case \"$1\" in -o) out=\"$2\"; shift ;; "
      "http://*) url=\"$1\" ;; esac\n  shift\ndone\n"
      "file=\"" +
          (box / "site").string() +
          "/${url##*/}\"\n"
          "[ -f \"$file\" ] || exit 22\ncp \"$file\" \"$out\"\n");
  write_test_file(box / "bin" / "uname",
                  "#!/bin/sh\n[ \"$1\" = -m ] && echo x86_64 || echo Linux\n");
  std::filesystem::permissions(box / "bin" / "curl", std::filesystem::perms::owner_all);
  std::filesystem::permissions(box / "bin" / "uname", std::filesystem::perms::owner_all);
  write_test_file(box / "install.sh", script);
  std::string command = "cd '" + box.path().string() + "' && env -i HOME='" +
                        (box / "home").string() + "' PATH='" + (box / "bin").string() +
                        ":/usr/bin:/bin' sh install.sh 2>&1";
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(InstallPageHtml, TheScriptInstallsOnlyAnArchiveWithTheListedDigest) {
  // An archive whose install.sh leaves a mark in the home folder.
  TempDir archive;
  write_test_file(archive / "install.sh",
                  "#!/bin/sh\nmkdir -p \"$HOME\" && echo installed > \"$HOME/mark\"\n");
  ASSERT_EQ(std::system(("tar -czf '" + (archive / "a.tar.gz").string() + "' -C '" +
                         archive.path().string() + "' install.sh")
                            .c_str()),
            0);
  const std::string bytes = read_file(archive / "a.tar.gz").value_or("");
  ASSERT_FALSE(bytes.empty());
  const InstallerEntry listed = testing::entry_of({"linux", "x64", "tar", kLinuxX64Archive, bytes});
  InstallerEntry upper = listed;
  for (char& ch : *upper.sha256) ch = static_cast<char>(std::toupper(ch));
  InstallerEntry wrong = listed;
  (*wrong.sha256)[0] = (*wrong.sha256)[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::vector<InstallerEntry> entries;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"listed digest", {listed}, 0, "Done."},
      {"upper-case digest", {upper}, 0, "Done."},
      {"other digest",
       {wrong},
       1,
       "Veldrune was not installed: veldrune-linux-x64.tar.gz does not match its SHA-256"},
      {"not listed",
       {},
       1,
       "Veldrune was not installed: veldrune.local does not offer veldrune-linux-x64.tar.gz"},
  };
  for (const Case& c : cases) {
    TempDir box;
    write_test_file(box / "site" / kLinuxX64Archive, bytes);
    std::string script = render_install_script("veldrune.local", c.entries);
    EXPECT_EQ(script.find("__"), std::string::npos) << c.what;
    ScriptRun run = run_script(box, script);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out;
    EXPECT_NE(run.out.find("Installing Veldrune\u2026"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << c.what << "\n" << run.out;
    EXPECT_EQ(std::filesystem::exists(box / "home" / "mark"), c.status == 0) << c.what;
  }
}

}  // namespace
}  // namespace veldrune
