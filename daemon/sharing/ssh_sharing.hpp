// SSH sharing: what this computer learned about the other computers' SSH logins (kept in
// ssh.json), the program's own key pair, and the three SSH files rewritten from it: a managed
// block of Host entries in ~/.ssh/config, a known-hosts file of our own, and the peers' keys
// in the authorized keys.
//
// One SshSharing per engine. Its `mutex` guards every field listed under it; it is held to
// read or change them and while ssh.json is saved, never while files are rewritten, a key is
// made or the network is used. write_ssh_files runs under `files_mutex`, which is taken
// before `mutex`, so two rewrites never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"

namespace veldrune {

namespace fs = std::filesystem;

using SshLogSink = std::function<void(const std::string&)>;

// What this computer knows about one peer's SSH login.
struct SshPeer {
  std::string machine;  // display name, at most 64 UTF-16 units
  std::string alias;    // ssh_host_alias(machine)
  std::string user;
  std::string key;                     // normalized public key line
  std::vector<std::string> host_keys;  // normalized host keys of its SSH server
  std::string address;                 // IP address text, no port
  std::uint16_t port = 22;
  std::string os;  // "windows", "macos", "linux" or empty
  bool server_ready = false;
  Ticks seen_utc = 0;

  bool operator==(const SshPeer&) const = default;
};

struct SshPeerEntry {
  std::string node_id;
  SshPeer peer;

  bool operator==(const SshPeerEntry&) const = default;
};
using SshPeerList = std::vector<SshPeerEntry>;

// Places and facts fixed when the service is built.
struct SshSettings {
  fs::path data_dir;  // holds ssh.json
  fs::path home;
  fs::path ssh_dir;     // home/.ssh: the key pair, config and known hosts
  fs::path server_dir;  // the SSH server's configuration folder, /etc/ssh
  std::string os;       // this computer's system name, "linux" here
  std::uint16_t ssh_port = 22;
  std::string user;                          // this computer's login user name
  fs::path sshd_program = "/usr/sbin/sshd";  // tells "not installed" from "not running"
};

// The host keys the last probe of our own SSH server found.
struct HostKeyProbeCache {
  std::chrono::steady_clock::time_point at;
  std::vector<std::string> keys;
};

struct SshSharing {
  SshSettings settings;
  SshLogSink log;

  std::mutex mutex;
  bool enabled = false;
  SshPeerList peers;
  // The per-node maps are keyed by ssh_node_key (the upper-cased node id).
  std::map<std::string, std::string> names;  // computer names as discovery knows them
  std::map<std::string, std::chrono::steady_clock::time_point> attempts;
  std::map<std::string, std::string> status;  // the last problem text
  std::set<std::string> in_progress;          // exchanges running now
  std::optional<HostKeyProbeCache> probe_cache;
  std::string machine_name;         // this computer's name (key comment, hello)
  std::function<void()> on_change;  // the engine schedules a state write

  std::mutex files_mutex;
};

// Hands a line to the sharing's log, when it has one.
inline void report_ssh(const SshSharing& sharing, const std::string& line) {
  if (sharing.log) sharing.log(line);
}

// ---- building, the file ssh.json ----

// Reads ssh.json from the data folder; a missing or unreadable file, or one that fails the
// strict checks ("peers: not an object", "peer: not an object", "host_keys: not an array",
// "seen_utc: not a date"), gives sharing off with no peers. The machine name starts as the
// host name; the engine may replace it under the mutex.
std::shared_ptr<SshSharing> load_ssh_sharing(const fs::path& data_dir, const fs::path& home,
                                             const fs::path& ssh_server_dir,
                                             const std::string& user, SshLogSink log);

// The state as ssh.json's text and back (the pure halves of save and load).
std::string ssh_state_text(bool enabled, const SshPeerList& peers);
struct SshStoredState {
  bool enabled = false;
  SshPeerList peers;
};
std::expected<SshStoredState, std::string> read_ssh_state(std::string_view text);

fs::path ssh_state_path(const fs::path& data_dir);  // data folder / ssh.json

// Writes ssh.json (mode unchanged). The caller holds `mutex`.
std::expected<void, std::string> save_ssh_state(const SshSharing& sharing);

// ---- state ----

// The key of the per-node maps: the node id upper-cased.
std::string ssh_node_key(std::string_view node_id);

bool is_ssh_enabled(SshSharing& sharing);

// Position or record of the first entry whose node id equals `node_id` ignoring case.
std::optional<std::size_t> find_ssh_peer(const SshPeerList& peers, std::string_view node_id);
const SshPeer* find_ssh_peer_record(const SshPeerList& peers, std::string_view node_id);
// Replaces that entry's record or appends a new entry.
void upsert_ssh_peer(SshPeerList& peers, std::string_view node_id, SshPeer peer);

// ---- the key pair ----

fs::path ssh_key_path(const SshSharing& sharing);     // F/veldrune_ed25519
fs::path ssh_config_path(const SshSharing& sharing);  // home/.ssh/config

// Makes the key pair with ssh-keygen when either file is missing. Returns the error text
// ("ssh-keygen did not start", "ssh-keygen failed: {}", a read or folder error), or none
// when the key exists.
std::optional<std::string> ensure_ssh_key(SshSharing& sharing);
// The public key's trimmed text, making the pair first when needed.
std::expected<std::string, std::string> ssh_public_key(SshSharing& sharing);

// ---- this computer's SSH server ----

// A TCP connection to 127.0.0.1 on the port succeeds within 1 second.
bool ssh_server_listening(std::uint16_t port);
// Guidance when the SSH server here is not ready, by this computer's system name.
std::optional<std::string> ssh_server_problem(const SshSharing& sharing);
// Only Windows computers need an administrator's one-time setup: always false here.
bool ssh_needs_admin_setup(const SshSharing& sharing);

// ---- texts of the managed files ----

inline constexpr std::string_view kAuthorizedKeysFirst =
    "# >>> Veldrune: keys of Veldrune peers. Veldrune rewrites this block. >>>";
inline constexpr std::string_view kAuthorizedKeysLast =
    "# <<< Veldrune: keys of Veldrune peers <<<";
inline constexpr std::string_view kConfigFirst =
    "# >>> Veldrune: managed hosts. Veldrune rewrites this block; add your own hosts outside "
    "it. >>>";
inline constexpr std::string_view kConfigLast = "# <<< Veldrune: managed hosts <<<";

// The SSH host alias for a computer name: lower-cased, only 0-9 a-z - . _, no ".local"
// ending, at most 63 characters, "veldrune-peer" when nothing is left.
std::string ssh_host_alias(std::string_view machine_name);

// The text with the block between the two marker lines replaced by `body` (or appended after
// an empty line when there is none); a blank body removes the block with its line break.
// Keeps the text's "\r\n" line breaks. Markers count only as whole lines. The block is the
// start marker nearest before the last end marker, up to the first end marker after it: a
// marker left without its partner (a hand edit, a copied file) and the user's lines around it
// are kept as they are.
std::string replace_managed_block(std::string_view text, std::string_view first,
                                  std::string_view last, std::string_view body);

// Host names the user wrote outside the managed block, upper-cased; patterns with "*" or "?"
// and negated names are left out.
std::set<std::string> user_ssh_host_names(std::string_view config_text);
// The same for a configuration file; an unreadable or missing file gives none.
std::set<std::string> read_user_ssh_host_names(const fs::path& config_path);

// A public key line "type base64[ comment]" in normalized form ("type base64"), or none when
// the type is not accepted or the blob does not name that type.
std::optional<std::string> parse_public_key_line(std::string_view text);

// "~/" and the rest when the path lies inside the home folder, else the path.
std::string tilde_path(const fs::path& path, const fs::path& home);
// The text in double quotes when it contains a space.
std::string quote_if_spaced(std::string_view text);

// Replaces the file at the path atomically (write_file_atomic; mode 0600 when owner_only).
// When the path is a symbolic link (a user's dotfiles), the file it leads to is replaced and
// the link stays.
std::expected<void, std::string> write_file_replace(const fs::path& path, std::string_view bytes,
                                                    bool owner_only);

// Where the peers' keys go: a file written whole, or the user's authorized_keys with a
// managed block; none when the SSH server reads neither.
struct AuthorizedKeysTarget {
  fs::path path;
  bool whole_file = false;
};
std::optional<AuthorizedKeysTarget> authorized_keys_target(const SshSettings& settings);

// Rewrites the three managed files from a copy of the state. Failures are logged as
// "[SSH] Could not update SSH files: {}", never returned.
void write_ssh_files(SshSharing& sharing);

// ---- the state document's view ----

struct SshListedComputer {
  std::string node_id;
  std::string machine_name;
  std::int32_t services_port = 0;
  bool ssh = false;  // it announces SSH sharing
};

// The state document's "ssh" section for the discovered computers.
J ssh_state_json(SshSharing& sharing, const std::vector<SshListedComputer>& computers);

}  // namespace veldrune
