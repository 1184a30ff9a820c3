#include "core/installers/install_page_html.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/installers/web_text.hpp"
#include "core/json.hpp"

namespace veldrune {

namespace {

bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_arm_arch(std::string_view arch) { return arch == "arm64" || arch == "aarch64"; }

// " <small>12 MB</small>" for a positive size, else nothing.
std::string size_note(const InstallerEntry& entry) {
  if (!entry.size || *entry.size == 0) return {};
  auto mib = std::llround(static_cast<double>(*entry.size) / (1024.0 * 1024.0));
  return fmt::format(" <small>{} MB</small>", mib);
}

std::string file_link(const InstallerEntry& entry) {
  return "/files/" + percent_encode(entry.file);
}

std::string button(std::string_view href, std::string_view label_html, bool primary) {
  return fmt::format("<a class=\"button{}\" href=\"{}\">{}</a>\n", primary ? " primary" : "",
                     html_escape(href), label_html);
}

std::string download_button(const InstallerEntry& entry, std::string_view label, bool primary) {
  return fmt::format("<a class=\"button{}\" href=\"{}\" download>{}{}</a>\n",
                     primary ? " primary" : "", file_link(entry), html_escape(label),
                     size_note(entry));
}

std::string note(std::string_view html) { return fmt::format("<p class=\"note\">{}</p>\n", html); }

// A lead text, a command in a code element and a Copy button for it.
std::string copy_block(std::string_view lead, std::string_view command, std::string_view id) {
  return fmt::format(
      "<p>{}</p>\n<div class=\"command\"><code id=\"{}\">{}</code>"
      "<button type=\"button\" data-copy=\"{}\">Copy</button></div>\n",
      html_escape(lead), id, html_escape(command), id);
}

const InstallerEntry* first_of(const std::vector<InstallerEntry>& entries, std::string_view os,
                               std::string_view kind = {}) {
  for (const auto& entry : entries) {
    if (entry.os == os && (kind.empty() || entry.kind == kind)) return &entry;
  }
  return nullptr;
}

std::string offer_html(const InstallPageView& view, VisitorSystem system, std::string& heading) {
  const std::string command = install_command(view.host);
  std::string out;
  switch (system) {
    case VisitorSystem::macos: {
      heading = "Install Veldrune on this Mac";
      if (const auto* dmg = first_of(view.entries, "macos", "dmg")) {
        out += download_button(*dmg, "Download for Mac", true);
        out += note("Open it and drag Veldrune to Applications.");
        out += copy_block("Or open Terminal and paste this:", command, "command");
      } else {
        out += copy_block("Open Terminal and paste this:", command, "command");
      }
      break;
    }
    case VisitorSystem::windows: {
      heading = "Install Veldrune on this computer";
      if (view.store_id) {
        const std::string& id = *view.store_id;
        out +=
            button("ms-windows-store://pdp/?productid=" + id, "Get it from Microsoft Store", true);
        out +=
            note(fmt::format("Or see it on the <a href=\"https://apps.microsoft.com/detail/{}\">"
                             "Microsoft Store web site</a>.",
                             html_escape(id)));
        out += copy_block("Or open Terminal and paste this:",
                          fmt::format("winget install --id {} --source msstore", id), "winget");
      } else if (const auto* exe = first_of(view.entries, "windows")) {
        out += download_button(*exe, "Download for Windows", true);
        out += note("Run it to install. If Windows warns, choose More info, then Run anyway.");
      } else {
        out +=
            button("ms-windows-store://search/?query=Veldrune", "Find it in Microsoft Store", true);
      }
      break;
    }
    case VisitorSystem::linux: {
      heading = "Install Veldrune on this computer";
      auto offers = linux_offers(view.entries, view.user_agent);
      if (offers.empty()) {
        out += copy_block("Open a terminal and paste this:", command, "command");
        break;
      }
      out += "<div class=\"buttons\">\n";
      for (std::size_t i = 0; i < offers.size(); ++i) {
        out += download_button(*offers[i].entry, offers[i].label, i == 0);
      }
      out += "</div>\n";
      out += note("Open the file to install it.");
      out += copy_block("Or open a terminal and paste this:", command, "command");
      break;
    }
    case VisitorSystem::mobile:
    case VisitorSystem::other:
      heading = "Veldrune";
      out += "<p>Open this page on a Windows, Mac or Linux computer to install Veldrune.</p>\n";
      break;
  }
  return out;
}

std::string other_systems_html(const InstallPageView& view) {
  if (view.entries.empty())
    return note("This copy of Veldrune doesn\u2019t include the installers.");
  std::string out = "<details class=\"others\">\n<summary>Other systems</summary>\n<ul>\n";
  for (const auto& entry : view.entries) {
    out += fmt::format("<li><a href=\"{}\" download>{}</a>{}</li>\n", file_link(entry),
                       html_escape(entry.file), size_note(entry));
  }
  out += "</ul>\n";
  out += copy_block("Mac and Linux:", install_command(view.host), "command-other");
  out += "</details>\n";
  return out;
}

// Headings in Poppins and text in Figtree where the visitor has them, else the system's fonts:
// this build serves no font files, and a font rule naming one would fail to load in every
// browser that opens the page.
constexpr std::string_view kStyle = R"css(
:root { color-scheme: light dark; --bg: #f6f7f9; --panel: #ffffff; --text: #1c2430;
  --muted: #5d6878; --line: #dde2ea; --accent: #2f6fde; --accent-text: #ffffff; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #12161c; --panel: #1b212a; --text: #e8edf4; --muted: #9aa6b6;
    --line: #2c3542; --accent: #6b9cf5; --accent-text: #0d1420; } }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text);
  font: 16px/1.5 "Figtree", system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
main { max-width: 600px; margin: 0 auto; padding: 32px 20px 48px; }
header { display: flex; align-items: center; gap: 10px; }
header img { width: 36px; height: 36px; }
header .by { color: var(--muted); font-size: 14px; }
h1, .product { font-family: "Poppins", system-ui, sans-serif; font-weight: 600; }
.product { font-size: 20px; }
h1 { font-size: 26px; margin: 28px 0 8px; }
.lead { color: var(--muted); margin: 6px 0 0; }
.panel { background: var(--panel); border: 1px solid var(--line); border-radius: 12px;
  padding: 20px; margin-top: 20px; }
.panel > :first-child { margin-top: 0; }
.panel > :last-child { margin-bottom: 0; }
.buttons { display: flex; flex-direction: column; gap: 10px; }
.button { display: block; text-align: center; padding: 12px 16px; border-radius: 8px;
  border: 1px solid var(--line); color: var(--text); text-decoration: none; font-weight: 600; }
.button.primary { background: var(--accent); border-color: var(--accent); color: var(--accent-text); }
.button small { font-weight: 400; opacity: 0.8; margin-left: 6px; }
a { color: var(--accent); }
.note { color: var(--muted); font-size: 14px; }
.command { display: flex; gap: 8px; align-items: center; border: 1px solid var(--line);
  border-radius: 8px; padding: 8px 8px 8px 12px; }
.command code { flex: 1; overflow-x: auto; white-space: nowrap; font-size: 14px; }
.command button { font: inherit; font-size: 14px; padding: 6px 12px; border-radius: 6px;
  border: 1px solid var(--line); background: var(--bg); color: var(--text); cursor: pointer; }
details.others { margin-top: 24px; }
details.others summary { cursor: pointer; font-weight: 600; }
details.others li small { color: var(--muted); margin-left: 6px; }
footer { margin-top: 40px; color: var(--muted); font-size: 13px; }
)css";

// Browsers give the clipboard interface to secure pages only, and this page is plain HTTP on
// the local network: there the button selects the command and copies the selection, which
// also leaves the command selected for the visitor's own copy should that fail.
constexpr std::string_view kCopyScript = R"js(
function copySelected(source) {
  var range = document.createRange();
  range.selectNodeContents(source);
  var selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  try { return document.execCommand("copy"); } catch (e) { return false; }
}
document.querySelectorAll("button[data-copy]").forEach(function (b) {
  b.addEventListener("click", function () {
    var source = document.getElementById(b.getAttribute("data-copy"));
    if (!source) return;
    var copied = function () { b.textContent = "Copied"; };
    if (window.isSecureContext && navigator.clipboard) {
      navigator.clipboard.writeText(source.textContent).then(copied, function () {
        if (copySelected(source)) copied();
      });
    } else if (copySelected(source)) {
      copied();
    }
  });
});
)js";

constexpr std::string_view kIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
<rect width="64" height="64" rx="14" fill="#2f6fde"/>
<rect x="10" y="14" width="19" height="14" rx="2.5" fill="#fff"/>
<rect x="35" y="14" width="19" height="14" rx="2.5" fill="#fff" opacity="0.75"/>
<path d="M29 21h6" stroke="#fff" stroke-width="2.5" stroke-linecap="round"/>
<rect x="12" y="36" width="28" height="14" rx="3" fill="none" stroke="#fff" stroke-width="2.5"/>
<path d="M17 41h2M22 41h2M27 41h2M32 41h2M18 45h14" stroke="#fff" stroke-width="2" stroke-linecap="round"/>
<rect x="44" y="35" width="10" height="16" rx="5" fill="none" stroke="#fff" stroke-width="2.5"/>
<path d="M49 38v4" stroke="#fff" stroke-width="2" stroke-linecap="round"/>
</svg>
)svg";

}  // namespace

VisitorSystem visitor_system(std::string_view ua) {
  if (holds(ua, "iPhone") || holds(ua, "iPad")) return VisitorSystem::mobile;
  if (holds(ua, "Windows")) return VisitorSystem::windows;
  if (holds(ua, "Macintosh") || holds(ua, "Mac OS X")) return VisitorSystem::macos;
  if (holds(ua, "Linux") || holds(ua, "X11")) return VisitorSystem::linux;
  return VisitorSystem::other;
}

bool is_arm_visitor(std::string_view ua) {
  return holds(ua, "aarch64") || holds(ua, "arm64") || holds(ua, "ARM");
}

std::vector<LinuxOffer> linux_offers(const std::vector<InstallerEntry>& entries,
                                     std::string_view ua) {
  struct Kind {
    const char* kind;
    const char* label;
  };
  constexpr Kind kKinds[] = {{"deb", "Ubuntu, Debian, Mint"},
                             {"rpm", "Fedora, openSUSE"},
                             {"flatpak", "Any Linux (Flatpak)"}};
  const bool arm = is_arm_visitor(ua);
  std::vector<LinuxOffer> offers;
  for (const Kind& kind : kKinds) {
    const InstallerEntry* any = nullptr;
    const InstallerEntry* suited = nullptr;
    for (const auto& entry : entries) {
      if (entry.os != "linux" || entry.kind != kind.kind) continue;
      if (!any) any = &entry;
      if (!suited && is_arm_arch(entry.arch) == arm) suited = &entry;
    }
    if (any) offers.push_back({kind.label, suited ? suited : any});
  }
  std::string_view suits = "Any Linux (Flatpak)";
  if (holds(ua, "Fedora") || holds(ua, "SUSE")) {
    suits = "Fedora, openSUSE";
  } else if (holds(ua, "Ubuntu") || holds(ua, "Debian") || holds(ua, "Mint")) {
    suits = "Ubuntu, Debian, Mint";
  }
  auto suited = std::find_if(offers.begin(), offers.end(),
                             [&](const LinuxOffer& offer) { return offer.label == suits; });
  if (suited != offers.end()) std::rotate(offers.begin(), suited, suited + 1);
  return offers;
}

std::optional<std::string> read_store_id(std::string_view store_json) {
  auto parsed = parse_json(store_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = parsed->find("store_id");
  if (id == parsed->end() || !id->is_string()) return std::nullopt;
  std::string text = id->get<std::string>();
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  return text;
}

std::string install_command(std::string_view host) {
  return fmt::format("curl -fsSL http://{}/install | sh", host);
}

std::string render_install_page(const InstallPageView& view) {
  std::string heading;
  const std::string offer = offer_html(view, visitor_system(view.user_agent), heading);
  std::string out;
  out.reserve(8192);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Install Veldrune</title>\n";
  out += "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/icon.svg\">\n";
  out += fmt::format("<style>{}</style>\n</head>\n<body>\n<main>\n", kStyle);
  out +=
      "<header><img src=\"/icon.svg\" alt=\"\"><span class=\"product\">Veldrune</span>"
      "<span class=\"by\">by Halvek</span></header>\n";
  out += "<p class=\"lead\">One keyboard and mouse for all your computers.</p>\n";
  out += fmt::format("<h1>{}</h1>\n", html_escape(heading));
  out += fmt::format("<section class=\"panel\">\n{}</section>\n", offer);
  out += other_systems_html(view);
  out += fmt::format("<footer>From {}</footer>\n</main>\n", html_escape(view.machine_name));
  out += fmt::format("<script>{}</script>\n</body>\n</html>\n", kCopyScript);
  return out;
}

std::string render_install_script(std::string_view host,
                                  const std::vector<InstallerEntry>& entries) {
  auto digest_of = [&](const char* name) -> std::string {
    const InstallerEntry* entry = find_installer(entries, name);
    return entry && has_sha256(*entry) ? *entry->sha256 : std::string();
  };
  std::string script(install_script_template());
  auto replace_all = [&](std::string_view from, std::string_view to) {
    for (auto at = script.find(from); at != std::string::npos;
         at = script.find(from, at + to.size())) {
      script.replace(at, from.size(), to);
    }
  };
  replace_all("__SHA256_MACOS__", digest_of(kMacArchive));
  replace_all("__SHA256_LINUX_X64__", digest_of(kLinuxX64Archive));
  replace_all("__SHA256_LINUX_ARM64__", digest_of(kLinuxArm64Archive));
  replace_all("__HOST__", host);
  return script;
}

std::string_view install_page_icon() { return kIcon; }

}  // namespace veldrune
