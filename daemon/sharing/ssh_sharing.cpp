#include "daemon/sharing/ssh_sharing.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "core/base64.hpp"
#include "core/discovery/heartbeat.hpp"
#include "core/files.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "daemon/linux/child_process.hpp"

namespace veldrune {

namespace {

constexpr std::string_view kKeyName = "veldrune_ed25519";
constexpr std::string_view kKnownHostsName = "known_hosts_veldrune";
constexpr std::string_view kOwnAuthorizedKeys = ".ssh/veldrune_authorized_keys";
constexpr std::chrono::seconds kKeygenLimit{30};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string ascii_upper_text(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
  return out;
}

bool ascii_less_ignore_case(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(ascii_lower(x)) < static_cast<unsigned char>(ascii_lower(y));
  });
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The file's content; a missing file reads as empty.
std::expected<std::string, std::string> read_or_empty(const fs::path& path) {
  if (!path_exists(path)) return std::string();
  auto text = read_file(path);
  if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error()));
  return text;
}

std::expected<void, std::string> create_folder(const fs::path& path) {
  if (auto made = make_private_folders(path); !made) {
    return std::unexpected(fmt::format("{}: {}", path.string(), made.error()));
  }
  return {};
}

std::expected<void, std::string> remove_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  return {};
}

std::string local_host_name() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return buf.data();
}

std::string system_user_name() {
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) return entry->pw_name;
  return {};
}

// ---- ssh.json ----

J peer_json(const SshPeer& peer) {
  return J::object()
      .f("machine", peer.machine)
      .f("alias", peer.alias)
      .f("user", peer.user)
      .f("key", peer.key)
      .f("host_keys", peer.host_keys)
      .f("address", peer.address)
      .f("port", peer.port)
      .f("os", peer.os)
      .f("server_ready", peer.server_ready)
      .f("seen_utc", ticks_json(peer.seen_utc));
}

std::expected<SshPeer, std::string> read_peer(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected("peer: not an object");
  SshPeer peer;
  peer.machine = json_text(value, "machine");
  peer.alias = json_text(value, "alias");
  peer.user = json_text(value, "user");
  peer.key = json_text(value, "key");
  if (auto it = value.find("host_keys"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected("host_keys: not an array");
    for (const auto& item : *it) {
      if (item.is_string()) peer.host_keys.push_back(item.get<std::string>());
    }
  }
  peer.address = json_text(value, "address");
  const std::uint16_t port = json_port(value, "port");
  peer.port = port > 0 ? port : 22;
  peer.os = json_text(value, "os");
  const auto ready = json_bool_or(value, "server_ready", false);
  peer.server_ready = ready && *ready;
  auto seen = json_date(value, "seen_utc");
  if (!seen) return std::unexpected(seen.error());
  peer.seen_utc = seen->value_or(0);
  return peer;
}

// ---- key lines ----

constexpr std::array<std::string_view, 6> kKeyTypes = {
    "ssh-ed25519",         "ssh-rsa",
    "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com",
};

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The blob starts with an SSH string holding exactly the type.
bool blob_names_type(const std::vector<std::uint8_t>& blob, std::string_view type) {
  if (blob.size() <= 3) return false;
  const std::uint32_t n = (std::uint32_t{blob[0]} << 24) | (std::uint32_t{blob[1]} << 16) |
                          (std::uint32_t{blob[2]} << 8) | std::uint32_t{blob[3]};
  if (n == 0 || (n & 0x80000000u) != 0 || blob.size() - 4 < n) return false;
  return std::equal(type.begin(), type.end(), blob.begin() + 4, blob.begin() + 4 + n) &&
         n == type.size();
}

// ---- the managed files ----

struct HostEntry {
  std::string alias;
  std::string address;
  std::string user;
  std::uint16_t port = 22;
  bool has_host_keys = false;
};

std::string host_entry_lines(const HostEntry& entry, const std::string& key_path,
                             const std::string& known_hosts_path) {
  std::string out = fmt::format("Host {}\n    HostName {}\n    User {}\n", entry.alias,
                                entry.address, quote_if_spaced(entry.user));
  if (entry.port > 0 && entry.port != 22) out += fmt::format("    Port {}\n", entry.port);
  out += fmt::format(
      "    IdentityFile {}\n    IdentitiesOnly yes\n    HostKeyAlias {}\n"
      "    UserKnownHostsFile {}\n    StrictHostKeyChecking {}\n    ConnectTimeout 8\n",
      quote_if_spaced(key_path), entry.alias, quote_if_spaced(known_hosts_path),
      entry.has_host_keys ? "yes" : "accept-new");
  return out;
}

std::string authorized_keys_body(const SshPeerList& peers) {
  std::string body;
  for (const auto& entry : peers) {
    auto key = parse_public_key_line(entry.peer.key);
    if (!key) continue;
    std::string comment;
    for (char c : "veldrune:" + entry.peer.alias) {
      if (c >= '!' && c <= '~') comment += c;
    }
    body += *key;
    if (!comment.empty()) body += " " + comment;
    body += "\n";
  }
  return body;
}

std::expected<void, std::string> write_authorized_keys(const SshSettings& settings, bool authorize,
                                                       const SshPeerList& peers) {
  const std::string body = authorize ? authorized_keys_body(peers) : std::string();
  const auto target = authorized_keys_target(settings);
  if (target && target->whole_file) {
    const std::string content =
        body.empty() ? std::string()
                     : fmt::format("{}\n{}{}\n", kAuthorizedKeysFirst, body, kAuthorizedKeysLast);
    auto present = read_or_empty(target->path);
    if (!present) return std::unexpected(present.error());
    if (content == *present) return {};
    return write_file_replace(target->path, content, true);
  }
  if (target) {
    auto present = read_or_empty(target->path);
    if (!present) return std::unexpected(present.error());
    const std::string updated =
        replace_managed_block(*present, kAuthorizedKeysFirst, kAuthorizedKeysLast, body);
    if (updated != *present) {
      if (auto ok = write_file_replace(target->path, updated, true); !ok) return ok;
    }
  }
  if (!authorize) return remove_if_present(settings.home / kOwnAuthorizedKeys);
  return {};
}

std::expected<void, std::string> rewrite_ssh_files(const SshSettings& settings, bool authorize,
                                                   SshPeerList peers) {
  std::stable_sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
    return a.peer.alias < b.peer.alias;  // aliases are ASCII: byte order is unit order
  });
  const fs::path folder = settings.ssh_dir;
  if (auto ok = create_folder(folder); !ok) return ok;
  if (auto ok = write_authorized_keys(settings, authorize, peers); !ok) return ok;

  const fs::path config_path = folder / "config";
  auto config = read_or_empty(config_path);
  if (!config) return std::unexpected(config.error());
  const std::set<std::string> user_hosts = user_ssh_host_names(*config);
  const fs::path known_hosts_path = folder / kKnownHostsName;
  std::vector<HostEntry> entries;
  std::string known_hosts;
  if (authorize) {
    for (const auto& [node_id, peer] : peers) {
      const std::string upper = ascii_upper_text(peer.alias);
      const bool taken = std::any_of(entries.begin(), entries.end(), [&](const HostEntry& e) {
        return ascii_upper_text(e.alias) == upper;
      });
      if (taken || user_hosts.contains(upper)) continue;
      entries.push_back({peer.alias, peer.address, peer.user, peer.port, !peer.host_keys.empty()});
      for (const auto& host_key : peer.host_keys) known_hosts += peer.alias + " " + host_key + "\n";
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return ascii_less_ignore_case(a.alias, b.alias);
  });
  const std::string key_path = tilde_path(folder / kKeyName, settings.home);
  const std::string known_hosts_text = tilde_path(known_hosts_path, settings.home);
  std::string body;
  for (const auto& entry : entries) body += host_entry_lines(entry, key_path, known_hosts_text);
  const std::string updated = replace_managed_block(*config, kConfigFirst, kConfigLast, body);
  if (updated != *config) {
    if (auto ok = write_file_replace(config_path, updated, true); !ok) return ok;
  }

  if (known_hosts.empty()) return remove_if_present(known_hosts_path);
  auto present = read_or_empty(known_hosts_path);
  if (!present) return std::unexpected(present.error());
  if (*present == known_hosts) return {};
  if (auto ok = create_folder(folder); !ok) return ok;
  return write_file_replace(known_hosts_path, known_hosts, true);
}

// ---- the state view ----

struct PeerView {
  std::string node_id;
  std::string machine_name;
  std::string alias;
  std::string state;
  bool ready = false;
  std::string user;
  std::string address;
  std::uint32_t port = 22;
  std::string os;
};

PeerView peer_view(const SshSharing& sharing, const SshListedComputer& computer,
                   const std::set<std::string>& user_hosts) {
  PeerView view;
  view.node_id = computer.node_id;
  view.machine_name = computer.machine_name;
  view.alias = ssh_host_alias(computer.machine_name);
  const SshPeer* record = find_ssh_peer_record(sharing.peers, computer.node_id);
  if (record) {
    view.alias = record->alias;
    view.user = record->user;
    view.address = record->address;
    view.port = record->port;
    view.os = record->os;
  }
  if (!sharing.enabled) {
    view.state = "SSH is off here";
  } else if (!computer.ssh) {
    view.state = "SSH is off there";
  } else if (!record) {
    auto status = sharing.status.find(ssh_node_key(computer.node_id));
    view.state = status != sharing.status.end() ? status->second : "Connecting…";
  } else if (user_hosts.contains(ascii_upper_text(record->alias))) {
    view.state = fmt::format("Your ~/.ssh/config already has Host {}", record->alias);
  } else if (record->server_ready) {
    view.state = fmt::format("ssh {}", record->alias);
    view.ready = true;
  } else {
    view.state = record->os == "macos" ? "Remote Login is off on that Mac" : "No SSH server there";
  }
  return view;
}

J peer_view_json(PeerView view) {
  return J::object()
      .f("node_id", std::move(view.node_id))
      .f("machine_name", std::move(view.machine_name))
      .f("alias", std::move(view.alias))
      .f("state", std::move(view.state))
      .f("ready", view.ready)
      .f("user", std::move(view.user))
      .f("address", std::move(view.address))
      .f("port", view.port)
      .f("os", std::move(view.os));
}

}  // namespace

// ---- building, ssh.json ----

fs::path ssh_state_path(const fs::path& data_dir) { return data_dir / "ssh.json"; }

std::string ssh_state_text(bool enabled, const SshPeerList& peers) {
  J peer_map = J::object();
  for (const auto& entry : peers) peer_map.f(entry.node_id, peer_json(entry.peer));
  return json_to_pretty_text(J::object().f("enabled", enabled).f("peers", std::move(peer_map)));
}

std::expected<SshStoredState, std::string> read_ssh_state(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  if (auto ok = require_object(*value); !ok) return std::unexpected(ok.error());
  SshStoredState state;
  auto enabled = json_bool_or(*value, "enabled", false);
  if (!enabled) return std::unexpected(enabled.error());
  state.enabled = *enabled;
  auto peers = value->find("peers");
  if (peers == value->end() || peers->is_null()) return state;
  if (!peers->is_object()) return std::unexpected("peers: not an object");
  for (const auto& [node_id, item] : peers->items()) {
    auto peer = read_peer(item);
    if (!peer) return std::unexpected(peer.error());
    if (find_ssh_peer(state.peers, node_id)) continue;  // the first spelling wins
    state.peers.push_back({node_id, std::move(*peer)});
  }
  return state;
}

std::shared_ptr<SshSharing> load_ssh_sharing(const fs::path& data_dir, const fs::path& home,
                                             const fs::path& ssh_server_dir,
                                             const std::string& user, SshLogSink log) {
  auto sharing = std::make_shared<SshSharing>();
  sharing->settings.data_dir = data_dir;
  sharing->settings.home = home;
  sharing->settings.ssh_dir = home / ".ssh";
  sharing->settings.server_dir = ssh_server_dir;
  sharing->settings.os = running_os_name();
  sharing->settings.user = user.empty() ? system_user_name() : user;
  sharing->log = std::move(log);
  sharing->machine_name = local_host_name();
  if (auto text = read_file(ssh_state_path(data_dir))) {
    if (auto state = read_ssh_state(*text)) {
      sharing->enabled = state->enabled;
      sharing->peers = std::move(state->peers);
    }
  }
  return sharing;
}

std::expected<void, std::string> save_ssh_state(const SshSharing& sharing) {
  const fs::path path = ssh_state_path(sharing.settings.data_dir);
  return write_file_atomic(path, ssh_state_text(sharing.enabled, sharing.peers));
}

// ---- state ----

std::string ssh_node_key(std::string_view node_id) { return to_upper_utf16(node_id); }

bool is_ssh_enabled(SshSharing& sharing) {
  std::lock_guard lock(sharing.mutex);
  return sharing.enabled;
}

std::optional<std::size_t> find_ssh_peer(const SshPeerList& peers, std::string_view node_id) {
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (eq_ignore_case(peers[i].node_id, node_id)) return i;
  }
  return std::nullopt;
}

const SshPeer* find_ssh_peer_record(const SshPeerList& peers, std::string_view node_id) {
  auto index = find_ssh_peer(peers, node_id);
  return index ? &peers[*index].peer : nullptr;
}

void upsert_ssh_peer(SshPeerList& peers, std::string_view node_id, SshPeer peer) {
  if (auto index = find_ssh_peer(peers, node_id)) {
    peers[*index].peer = std::move(peer);
  } else {
    peers.push_back({std::string(node_id), std::move(peer)});
  }
}

// ---- the key pair ----

fs::path ssh_key_path(const SshSharing& sharing) { return sharing.settings.ssh_dir / kKeyName; }

fs::path ssh_config_path(const SshSharing& sharing) {
  return sharing.settings.home / ".ssh" / "config";
}

namespace {

std::expected<std::string, std::string> read_public_key(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error()));
  return trim_text(*text);
}

}  // namespace

std::expected<std::string, std::string> ssh_public_key(SshSharing& sharing) {
  const fs::path key = ssh_key_path(sharing);
  fs::path pub = key;
  pub += ".pub";
  const bool have_key = path_exists(key);
  const bool have_pub = path_exists(pub);
  if (have_key && have_pub) return read_public_key(pub);

  const fs::path folder = key.parent_path();
  if (auto ok = create_folder(folder); !ok) return std::unexpected(ok.error());
  ::chmod(folder.c_str(), 0700);
  // ssh-keygen asks before overwriting, and nobody can answer: half a pair is removed first.
  if (have_key || have_pub) {
    for (const auto& stray : {key, pub}) {
      if (auto ok = remove_if_present(stray); !ok) return std::unexpected(ok.error());
    }
  }
  std::string machine;
  {
    std::lock_guard lock(sharing.mutex);
    machine = sharing.machine_name;
  }
  const std::vector<std::string> argv = {
      "ssh-keygen", "-q",        "-t", "ed25519",
      "-N",         "",          "-C", "veldrune@" + ssh_host_alias(machine),
      "-f",         key.string()};
  ChildRun run;
  run.time_limit = kKeygenLimit;
  run.output_limit = 64 << 10;
  auto result = run_child(argv, run);
  if (!result) {
    report_ssh(sharing, fmt::format("[SSH] ssh-keygen did not start: {} (it comes with the "
                                    "openssh-client package)",
                                    result.error()));
    return std::unexpected("ssh-keygen did not start");
  }
  if (!result->timed_out && result->exit_code == 0 && path_exists(pub)) {
    report_ssh(sharing, fmt::format("[SSH] Created key {}", key.string()));
    return read_public_key(pub);
  }
  return std::unexpected(fmt::format("ssh-keygen failed: {}", trim_text(result->error_output)));
}

std::optional<std::string> ensure_ssh_key(SshSharing& sharing) {
  auto key = ssh_public_key(sharing);
  if (!key) return key.error();
  return std::nullopt;
}

// ---- this computer's SSH server ----

bool ssh_server_listening(std::uint16_t port) {
  return connect_tcp(SocketAddress{IpAddress::loopback_v4(), port}, std::chrono::seconds(1))
      .has_value();
}

std::optional<std::string> ssh_server_problem(const SshSharing& sharing) {
  const SshSettings& settings = sharing.settings;
  const bool listening = ssh_server_listening(settings.ssh_port);
  if (settings.os == "macos") {
    if (listening) return std::nullopt;
    return "Turn on Remote Login in System Settings › General › Sharing.";
  }
  if (settings.os == "linux") {
    if (listening) return std::nullopt;
    if (path_exists(settings.sshd_program)) {
      return "Start the SSH server: sudo systemctl enable --now ssh";
    }
    return "Install an SSH server: sudo apt install openssh-server";
  }
  if (!listening) return "OpenSSH Server is not running.";
  if (authorized_keys_target(settings)) return std::nullopt;
  return "OpenSSH Server needs a one-time setup (asks for administrator approval).";
}

bool ssh_needs_admin_setup(const SshSharing&) { return false; }

// ---- texts of the managed files ----

std::string ssh_host_alias(std::string_view machine_name) {
  const std::string lower = to_lower_text(trim_text(machine_name));
  std::string alias;
  for (std::size_t pos = 0; pos < lower.size();) {
    const char32_t c = next_utf8(lower, pos);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_') {
      alias += static_cast<char>(c);
    } else {
      alias += c > 0xFFFF ? "--" : "-";
    }
  }
  const auto edge = [](char c) { return c == '-' || c == '.'; };
  while (!alias.empty() && edge(alias.back())) alias.pop_back();
  const auto first = std::find_if_not(alias.begin(), alias.end(), edge);
  alias.erase(alias.begin(), first);
  if (alias.ends_with(".local")) alias.resize(alias.size() - 6);
  if (alias.size() > 63) alias.resize(63);
  return alias.empty() ? "veldrune-peer" : alias;
}

namespace {

// Where each line that is exactly `marker` starts and where its line break ends.
std::vector<std::pair<std::size_t, std::size_t>> marker_lines(std::string_view text,
                                                              std::string_view marker) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line =
        text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == marker) found.emplace_back(start, next);
    start = next;
  }
  return found;
}

// The managed block's first byte and the byte after its last line, when the text has one.
std::optional<std::pair<std::size_t, std::size_t>> managed_block_span(std::string_view text,
                                                                      std::string_view first,
                                                                      std::string_view last) {
  const auto starts = marker_lines(text, first);
  const auto ends = marker_lines(text, last);
  if (ends.empty()) return std::nullopt;
  const std::size_t last_end = ends.back().first;
  auto start = std::find_if(starts.rbegin(), starts.rend(),
                            [&](const auto& line) { return line.first < last_end; });
  if (start == starts.rend()) return std::nullopt;
  auto end = std::find_if(ends.begin(), ends.end(),
                          [&](const auto& line) { return line.first > start->first; });
  return std::make_pair(start->first, end->second);
}

}  // namespace

std::string replace_managed_block(std::string_view text, std::string_view first,
                                  std::string_view last, std::string_view body) {
  const std::string_view br = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string block;
  if (!is_blank(body)) {
    std::string lines;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
      lines += body[i];
    }
    while (lines.ends_with('\n')) lines.pop_back();
    block.append(first).append(br);
    for (char c : lines) {
      if (c == '\n') {
        block.append(br);
      } else {
        block += c;
      }
    }
    block.append(br).append(last).append(br);
  }
  if (auto span = managed_block_span(text, first, last)) {
    return std::string(text.substr(0, span->first)) + block +
           std::string(text.substr(span->second));
  }
  std::string out(text);
  if (block.empty()) return out;
  if (!out.empty() && !out.ends_with('\n')) out.append(br);
  if (!out.empty()) out.append(br);
  return out + block;
}

std::set<std::string> user_ssh_host_names(std::string_view config_text) {
  const std::string text = replace_managed_block(config_text, kConfigFirst, kConfigLast, "");
  std::set<std::string> names;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim_view(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.size() < 5 || !eq_ignore_case(line.substr(0, 4), "Host") ||
        (line[4] != ' ' && line[4] != '\t')) {
      continue;
    }
    std::string_view rest = line.substr(5);
    while (!rest.empty()) {
      const std::size_t cut = rest.find_first_of(" \t");
      const std::string_view word = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      if (word.empty() || word.find_first_of("*?") != std::string_view::npos ||
          word.front() == '!') {
        continue;
      }
      names.insert(ascii_upper_text(word));
    }
  }
  return names;
}

std::set<std::string> read_user_ssh_host_names(const fs::path& config_path) {
  auto text = read_file(config_path);
  return text ? user_ssh_host_names(*text) : std::set<std::string>{};
}

std::optional<std::string> parse_public_key_line(std::string_view text) {
  const std::string_view line = trim_view(text);
  if (line.empty() || line.size() > 4096 || line.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view type = line.substr(0, space);
  if (std::find(kKeyTypes.begin(), kKeyTypes.end(), type) == kKeyTypes.end()) return std::nullopt;
  const std::string_view rest = line.substr(space + 1);
  std::size_t n = 0;
  while (n < rest.size() && is_base64_char(rest[n])) ++n;
  if (n == 0) return std::nullopt;
  std::size_t padded = n;
  while (padded < rest.size() && rest[padded] == '=') ++padded;
  if (padded - n > 3) return std::nullopt;
  const std::string_view tail = rest.substr(padded);
  if (!tail.empty()) {
    if (tail.front() != ' ' || tail.size() - 1 > 200) return std::nullopt;
    for (char c : tail.substr(1)) {
      if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
  }
  const std::string_view base64 = rest.substr(0, padded);
  auto blob = base64_decode(base64);
  if (!blob || !blob_names_type(*blob, type)) return std::nullopt;
  return fmt::format("{} {}", type, base64);
}

std::string tilde_path(const fs::path& path, const fs::path& home) {
  const fs::path relative = path.lexically_relative(home);
  if (home.empty() || relative.empty() || *relative.begin() == "..") return path.string();
  std::string out = "~";
  for (const auto& part : relative) {
    if (part == ".") continue;
    out += "/" + part.string();
  }
  return out;
}

std::string quote_if_spaced(std::string_view text) {
  if (text.find(' ') == std::string_view::npos) return std::string(text);
  return fmt::format("\"{}\"", text);
}

std::expected<void, std::string> write_file_replace(const fs::path& path, std::string_view bytes,
                                                    bool owner_only) {
  // Follow the links to the file itself (at most as many as the system would).
  fs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(target, ec)) break;
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", target.string(), ec.message()));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  auto written = write_file_atomic(target, bytes, owner_only ? 0600 : 0666);
  if (!written) return std::unexpected(fmt::format("{}: {}", target.string(), written.error()));
  return {};
}

std::optional<AuthorizedKeysTarget> authorized_keys_target(const SshSettings& settings) {
  const fs::path config = settings.server_dir / "sshd_config";
  std::string text;
  if (path_exists(config)) {
    auto read = read_file(config);
    if (read) {
      text = std::move(*read);
    } else if (settings.os != "windows") {
      return std::nullopt;
    }
  }
  std::optional<std::vector<std::string>> files;
  bool in_match = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim_view(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> words;
    for (std::string_view rest = line; !rest.empty();) {
      const std::size_t cut = rest.find_first_of(" \t");
      if (cut != 0) words.emplace_back(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    if (words.empty()) continue;
    if (eq_ignore_case(words[0], "Match")) {
      // Only the administrators' section of Windows computers counts; this computer's
      // administrator test says no, so every Match section is passed over.
      in_match = true;
    } else if (eq_ignore_case(words[0], "AuthorizedKeysFile") && !in_match && !files) {
      files.emplace(words.begin() + 1, words.end());
    }
  }
  if (!files) files = std::vector<std::string>{".ssh/authorized_keys", ".ssh/authorized_keys2"};
  const auto lists = [&](std::string_view name) {
    return std::find(files->begin(), files->end(), name) != files->end();
  };
  if (lists(kOwnAuthorizedKeys))
    return AuthorizedKeysTarget{settings.home / kOwnAuthorizedKeys, true};
  if (lists(".ssh/authorized_keys")) {
    return AuthorizedKeysTarget{settings.home / ".ssh" / "authorized_keys", false};
  }
  return std::nullopt;
}

void write_ssh_files(SshSharing& sharing) {
  std::lock_guard files(sharing.files_mutex);
  bool enabled = false;
  SshPeerList peers;
  {
    std::lock_guard lock(sharing.mutex);
    enabled = sharing.enabled;
    peers = sharing.peers;
  }
  if (auto ok = rewrite_ssh_files(sharing.settings, enabled, std::move(peers)); !ok) {
    report_ssh(sharing, fmt::format("[SSH] Could not update SSH files: {}", ok.error()));
  }
}

// ---- the state document's view ----

J ssh_state_json(SshSharing& sharing, const std::vector<SshListedComputer>& computers) {
  const std::set<std::string> user_hosts = read_user_ssh_host_names(ssh_config_path(sharing));
  bool enabled = false;
  std::vector<PeerView> views;
  {
    std::lock_guard lock(sharing.mutex);
    enabled = sharing.enabled;
    for (const auto& computer : computers) {
      if (computer.services_port > 0) views.push_back(peer_view(sharing, computer, user_hosts));
    }
  }
  J peers = J::array();
  for (auto& view : views) peers.push(peer_view_json(std::move(view)));
  return J::object()
      .f("enabled", enabled)
      .f("problem", ssh_server_problem(sharing))
      .f("needs_setup", ssh_needs_admin_setup(sharing))
      .f("key_path", ssh_key_path(sharing).string())
      .f("config_path", ssh_config_path(sharing).string())
      .f("peers", std::move(peers));
}

}  // namespace veldrune
