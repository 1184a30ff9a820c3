#include "app/shell/command_line.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace veldrune::app {

namespace {

// Our options that take the next argument as their value.
constexpr std::string_view kValued[] = {"--snapshot", "--sample", "--prefix", "--pages"};
// The toolkit's own options, with and without a value; it reads them itself. A session
// manager restarts programs with "-session".
constexpr std::string_view kToolkitValued[] = {
    "platform",    "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "display", "geometry",
    "style",       "stylesheet",         "name",          "title"};
constexpr std::string_view kToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

template <std::size_t N>
bool among(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// "-platform" or "--platform" as "platform"; empty for anything else.
std::string_view toolkit_word(std::string_view argument) {
  if (argument.starts_with("--")) return argument.substr(2);
  if (argument.starts_with("-")) return argument.substr(1);
  return {};
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

Invocation read_invocation(const std::vector<std::string>& arguments) {
  using Kind = Invocation::Kind;
  Invocation wanted;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    bool last = i + 1 == arguments.size();
    if (argument == "-h" || argument == "--help") return {Kind::help, {}};
    if (argument == "--version") return {Kind::version, {}};
    if (argument == "--sheets") continue;
    if (among(argument, kValued)) {
      if (argument == "--snapshot" && !last) wanted.kind = Kind::snapshot;
      if (!last) ++i;
      continue;
    }
    std::string_view word = toolkit_word(argument);
    if (among(word, kToolkitFlags)) continue;
    if (among(word, kToolkitValued) && !last) {
      ++i;
      continue;
    }
    std::string what = argument.starts_with("-") ? "option" : "argument";
    return {Kind::misuse,
            "Veldrune: unknown " + what + " \u201c" + std::string(argument) + "\u201d."};
  }
  return wanted;
}

std::string usage_text() {
  return "Usage: Veldrune [--sample FILE]\n"
         "       Veldrune --snapshot FOLDER [--sample FILE] [--prefix TEXT] [--pages NAMES]"
         " [--sheets]\n"
         "\n"
         "Shares one keyboard and mouse across your computers. Veldrune sits in the system\n"
         "tray, runs its engine (veldrune-agent) and shows its settings.\n"
         "\n"
         "  --sample FILE      show this state document instead of the engine's\n"
         "  --snapshot FOLDER  write pictures of the windows, light and dark, to FOLDER and end;\n"
         "                     starts no engine\n"
         "  --prefix TEXT      put TEXT and \"-\" before the names of tab and sheet pictures\n"
         "  --pages NAMES      only the tab pictures named (separated by \",\")\n"
         "  --sheets           also the account sign-in sheet\n"
         "  -h, --help         show this text and end\n"
         "  --version          show the version and end\n";
}

std::string version_text() { return std::string("Veldrune ") + VELDRUNE_VERSION; }

std::optional<std::string> display_problem() {
  std::string platform = env("QT_QPA_PLATFORM");
  // Another platform (offscreen, wayland, vnc ...) answers for itself.
  if (!platform.empty() && !platform.starts_with("xcb")) return std::nullopt;
  std::string display = env("DISPLAY");
  if (display.empty()) {
    // The toolkit may reach a Wayland display itself.
    if (platform.empty() && !env("WAYLAND_DISPLAY").empty()) return std::nullopt;
    return "Veldrune needs a graphical session: no display is set (DISPLAY is empty).";
  }
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool reached = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  if (reached) return std::nullopt;
  return "Veldrune can't reach the display " + display + ".";
}

}  // namespace veldrune::app
