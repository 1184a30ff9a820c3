#include "daemon/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "daemon/command_words.hpp"
#include "daemon/ipc.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "run | status | computers | allow ID tools|monitor|none | forget ID | paths | share PATH | "
    "join ID [PATH] | leave ID | ssh on|off | send LINE | send -";

// What `--help` adds below the usage line: each command in a few words.
constexpr const char* kCommandHelp = R"(
The engine of Veldrune and its command-line client. The settings application starts the
engine and sends it the user's commands; these are the same commands by hand.

  run [OPTIONS]        run the engine (also with no command); run --help names the options
  status               print the engine's state document
  computers            list this computer and the computers the engine knows
  allow ID tools|monitor|none
                       trust a computer: tools (sharing), monitor (also on this monitor), none
  forget ID            forget a computer: it is a stranger again
  paths                print where the state document, folders, settings and pipe are
  share PATH           offer a folder to the trusted computers
  join ID [PATH]       join a folder another computer offers (ID from status)
  leave ID             stop syncing a folder
  ssh on|off           share SSH settings with the trusted computers, or stop
  send LINE            send one command line to the running engine
  send -               the same, the line read from standard input
  version              print the version
)";

constexpr const char* kRunUsage = "run [--port N] [--monitor-group TEXT] [--after-pid PID]";
constexpr const char* kRunHelp = R"(
Runs the engine of this user's session until it is told to quit (send quit) or gets SIGINT
or SIGTERM. It finds other computers by broadcasting on the network it runs in.

  --port N              TCP port for sessions with other computers, a whole number from 0 to
                        65535 (default 54324; 54327, then 54328 when taken)
  --monitor-group TEXT  the monitor this computer announces, in place of the detected one
  --after-pid PID       first wait until that process has ended (at most 20 s)
)";

bool asks_for_help(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

bool contains(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string current_dir_text() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

// The command text of `send -`: standard input to its end, without one final line break. Lines
// that carry a secret come this way, since a program's arguments are readable by every local
// user while it runs.
std::optional<std::string> read_standard_input() {
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err(fmt::format("Cannot read the command from standard input: {}.\n", std::strerror(errno)));
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

bool cli_send_line(const Paths& paths, const std::string& line) {
  auto sent = send_pipe_line(pipe_endpoint_name(paths.instance_suffix()), line, 3s, true);
  if (sent) return true;
  if (sent.error().kind == PipeErrorKind::kNotFound || sent.error().kind == PipeErrorKind::kTimedOut) {
    err("Veldrune is not running.\n");
  } else {
    err(sent.error().text + "\n");
  }
  return false;
}

int request_and_wait(const Paths& paths, const std::string& word,
                     const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string rid = new_nonce().substr(0, 12);  // 12 uppercase hexadecimal characters
  J args = J::object();
  for (const auto& [key, value] : pairs) args = std::move(args).f(key, value);
  args = std::move(args).f("rid", rid);
  if (!cli_send_line(paths, word + ":" + json_to_text(args))) return 1;

  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      err("No answer from Veldrune.\n");
      return 1;
    }
    std::this_thread::sleep_for(250ms);
    auto state = read_state_document(paths.data_dir);
    if (!state) continue;
    auto results = state->find("results");
    if (results == state->end() || !results->is_object()) continue;
    auto answer = results->find(rid);
    if (answer == results->end() || !answer->is_object()) continue;
    auto ok_member = answer->find("ok");
    bool ok = ok_member != answer->end() && ok_member->is_boolean() && ok_member->get<bool>();
    std::string message = state_text_field(*answer, "message") + "\n";
    if (ok) {
      out(message);
      return 0;
    }
    err(message);
    return 1;
  }
}

// The state document for a command that lists from it; a document that is not there yet means
// the engine never ran for this user (or this instance).
std::expected<nlohmann::json, std::string> state_for_listing(const Paths& paths) {
  auto bytes = read_file(peer_features_state_path(paths.data_dir));
  if (!bytes) return std::unexpected("Veldrune has not run yet.");
  return parse_json(decode_text(*bytes));
}

int list_computers(const Paths& paths) {
  auto state = state_for_listing(paths);
  if (!state) {
    err(state.error() + "\n");
    return 1;
  }
  out(fmt::format("This computer: {}  identity {}\n", state_text_field(*state, "machine_name"),
                  state_text_field(*state, "identity")));
  auto computers = state->find("computers");
  if (computers != state->end() && computers->is_array()) {
    for (const auto& c : *computers) {
      out(fmt::format("{:<28} {:<18} {:<16} identity {}  {}\n", state_text_field(c, "node_id"),
                      state_text_field(c, "machine_name"), state_text_field(c, "address"),
                      state_text_field(c, "identity"), state_text_field(c, "relation_text")));
    }
  }
  return 0;
}

int join_folder(const Paths& paths, const std::string& id, const std::optional<std::string>& path) {
  auto state = state_for_listing(paths);
  if (!state) {
    err(state.error() + "\n");
    return 1;
  }
  auto folders = state->find("network_folders");
  if (folders != state->end() && folders->is_array()) {
    for (const auto& folder : *folders) {
      if (state_text_field(folder, "id") != id) continue;
      std::string label = state_text_field(folder, "label");
      if (label.empty()) label = id;
      std::string local = path ? *path : state_text_field(folder, "default_path");
      return request_and_wait(paths, "sync_join",
                              {{"id", id},
                               {"label", label},
                               {"rel", state_text_field(folder, "rel")},
                               {"path", absolute_path_text(local, current_dir_text())}});
    }
  }
  err("No computer offers a folder with that ID right now.\n");
  return 1;
}

int show_paths(const Paths& paths) {
  auto text = [](const std::filesystem::path& p) { return sanitize_utf8(p.string()); };
  J object = J::object()
                 .f("state", text(peer_features_state_path(paths.data_dir)))
                 .f("recovered", text(recovered_files_dir(paths.data_dir)))
                 .f("sync", text(sync_dir(paths.data_dir)))
                 .f("config", text(config_path(paths.config_dir)))
                 .f("pipe", pipe_endpoint_name(paths.instance_suffix()));
  out(json_to_text(object) + "\n");
  return 0;
}

// The client commands with their arguments; none when the words are not one of them.
std::optional<int> client_command(const Paths& paths, const std::vector<std::string>& args) {
  const std::string& command = args[0];
  std::size_t extra = args.size() - 1;
  if (command == "--help" || command == "-h" || command == "help") {
    out(fmt::format("usage: {} {}\n{}", program_name(), kUsage, kCommandHelp));
    return 0;
  }
  if (command == "run") {  // only with --help here: every other run is the engine's
    out(fmt::format("usage: {} {}\n{}", program_name(), kRunUsage, kRunHelp));
    return 0;
  }
  if (command == "--version" || command == "version") {
    out(fmt::format("{} {}\n", program_name(), kVersionText));
    return 0;
  }
  if (command == "status") {
    auto bytes = read_file(peer_features_state_path(paths.data_dir));
    if (!bytes) {
      err("Veldrune has not run yet.\n");
      return 1;
    }
    out(decode_text(*bytes) + "\n");
    return 0;
  }
  if (command == "paths") return show_paths(paths);
  if (command == "share" && extra >= 1) {
    return request_and_wait(paths, "sync_share",
                            {{"path", absolute_path_text(args[1], current_dir_text())}});
  }
  if (command == "join" && extra >= 1) {
    return join_folder(paths, args[1], extra >= 2 ? std::optional(args[2]) : std::nullopt);
  }
  if (command == "leave" && extra >= 1) return request_and_wait(paths, "sync_leave", {{"id", args[1]}});
  if (command == "ssh" && extra >= 1 && (args[1] == "on" || args[1] == "off")) {
    return request_and_wait(paths, args[1] == "on" ? "ssh_enable" : "ssh_disable", {});
  }
  if (command == "send" && extra == 1 && args[1] == "-") {
    auto line = read_standard_input();
    return line && cli_send_line(paths, *line) ? 0 : 1;
  }
  if (command == "send" && extra >= 1) {
    std::string line = fmt::format("{}", fmt::join(args.begin() + 1, args.end(), " "));
    return cli_send_line(paths, line) ? 0 : 1;
  }
  if (command == "computers") return list_computers(paths);
  if (command == "allow" && extra >= 2 &&
      (args[2] == "tools" || args[2] == "monitor" || args[2] == "none")) {
    std::string tools = args[2] == "none" ? "false" : "true";
    std::string monitor = args[2] == "monitor" ? "true" : "false";
    return request_and_wait(paths, "peer_trust",
                            {{"id", args[1]}, {"tools", tools}, {"monitor", monitor}});
  }
  if (command == "forget" && extra >= 1) return request_and_wait(paths, "peer_forget", {{"id", args[1]}});
  return std::nullopt;
}

// The line a window flag or raw command word stands for.
std::optional<std::string> window_line(const std::string& first) {
  if (first == "--settings" || first == "-s" || first == "--settings-window") return "open_settings";
  if (first == "--close-settings") return "close_settings";
  if (first == "--flyout" || first == "--toggle-flyout" || first == "-f") return "toggle_flyout";
  if (first == "--show-flyout") return "show_flyout";
  if (first == "--hide-flyout") return "hide_flyout";
  if (first.starts_with("--tab-")) return "switch_tab:tab-" + first.substr(6);
  if (first.starts_with("--switch-to:")) return "switch_to:" + first.substr(12);
  std::string word = first.substr(0, first.find(':'));
  if (contains(feature_commands(), word) || contains(app_commands(), word)) return first;
  return std::nullopt;
}

}  // namespace

std::string absolute_path_text(const std::string& argument, const std::string& current_dir) {
  if (argument.empty()) return argument;
  std::string full;
  if (argument[0] == '/') {
    full = argument;
  } else {
    if (current_dir.empty()) return argument;
    full = current_dir + "/" + argument;
  }
  // A leading "//" (exactly two) is kept; three or more become one.
  std::string prefix = "/";
  if (full.size() >= 2 && full[1] == '/' && (full.size() == 2 || full[2] != '/')) prefix = "//";
  bool trailing = full.size() > 1 && full.back() == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= full.size()) {
    std::size_t next = full.find('/', pos);
    if (next == std::string::npos) next = full.size();
    std::string part = full.substr(pos, next - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = next + 1;
  }
  std::string result = prefix + fmt::format("{}", fmt::join(parts, "/"));
  if (trailing && result.back() != '/') result += '/';
  return result;
}

std::expected<nlohmann::json, std::string> read_state_document(const std::filesystem::path& data_dir) {
  auto bytes = read_file(peer_features_state_path(data_dir));
  if (!bytes) return std::unexpected(bytes.error());
  return parse_json(decode_text(*bytes));
}

std::string state_text_field(const nlohmann::json& value, const std::string& key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool is_engine_role(const std::vector<std::string>& args) {
  if (args.empty()) return true;
  if (args[0] == "run") return !asks_for_help(args);
  return args[0] == "signin" || args[0] == "debug-macos";
}

int cli_main(const std::vector<std::string>& args) {
  Paths paths = Paths::from_environment();
  if (auto status = client_command(paths, args)) return *status;
  if (auto line = window_line(args[0])) {
    auto sent = send_pipe_line(pipe_endpoint_name(paths.instance_suffix()), *line, 2500ms, true);
    if (sent) {
      out(fmt::format("Sent '{}' signal to running Veldrune instance.\n", *line));
      return 0;
    }
    out(fmt::format("Could not connect to Veldrune instance: {}\n", sent.error().text));
    return 1;
  }
  err(fmt::format("usage: {} {}\n", program_name(), kUsage));
  return 2;
}

}  // namespace veldrune
