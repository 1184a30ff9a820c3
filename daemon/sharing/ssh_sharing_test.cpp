#include "daemon/sharing/ssh_sharing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/net.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A public key line of the given type whose blob names `blob_type`.
std::string key_line(std::string_view type, std::string_view blob_type, char fill = 'k',
                     std::size_t size = 32) {
  std::string blob;
  const auto put_string = [&](std::string_view s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    blob += static_cast<char>(n >> 24);
    blob += static_cast<char>(n >> 16);
    blob += static_cast<char>(n >> 8);
    blob += static_cast<char>(n);
    blob += s;
  };
  put_string(blob_type);
  put_string(std::string(size, fill));
  return std::string(type) + " " + base64_encode(blob);
}

std::string sharing_ed_key(char fill = 'k') { return key_line("ssh-ed25519", "ssh-ed25519", fill); }

std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string("<missing>");
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

SshPeer make_peer(std::string machine, std::string address) {
  SshPeer peer;
  peer.machine = machine;
  peer.alias = ssh_host_alias(machine);
  peer.user = "ann";
  peer.key = sharing_ed_key();
  peer.address = std::move(address);
  return peer;
}

// A sharing service whose every folder lies in a temporary directory.
struct SshFixture {
  TempDir dir;
  std::vector<std::string> lines;
  std::shared_ptr<SshSharing> sharing;

  SshFixture() { reload(); }
  void reload() {
    sharing = load_ssh_sharing(dir / "data", dir / "home", dir / "etc-ssh", "ann",
                               [this](const std::string& line) { lines.push_back(line); });
    sharing->settings.ssh_port = closed_port();
    sharing->settings.sshd_program = dir / "no-sshd";
  }
  fs::path home() const { return dir / "home"; }
  fs::path ssh() const { return dir / "home" / ".ssh"; }
  void add(std::string node_id, SshPeer peer) {
    std::lock_guard lock(sharing->mutex);
    upsert_ssh_peer(sharing->peers, node_id, std::move(peer));
  }
  void set_enabled(bool on) {
    std::lock_guard lock(sharing->mutex);
    sharing->enabled = on;
  }
  // A loopback port nobody listens on.
  static std::uint16_t closed_port() {
    auto listener = listen_tcp(SocketAddress{IpAddress::loopback_v4(), 0});
    return listener ? listener->second : 1;  // the listener closes here
  }
};

// ---- ssh.json ----

TEST(SshState, SavedStateReadsBackTheSame) {
  SshFixture f;
  SshPeer full = make_peer("Ann's Mac.local", "10.0.0.5");
  full.host_keys = {sharing_ed_key('h'), key_line("ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256")};
  full.port = 2222;
  full.os = "macos";
  full.server_ready = true;
  full.seen_utc = 638'000'000'000'000'123;
  f.add("node-b", full);
  f.add("NODE-A", make_peer("Box", "10.0.0.6"));
  {
    std::lock_guard lock(f.sharing->mutex);
    f.sharing->enabled = true;
    ASSERT_TRUE(save_ssh_state(*f.sharing));
  }
  f.reload();
  EXPECT_TRUE(f.sharing->enabled);
  ASSERT_EQ(f.sharing->peers.size(), 2u);
  // The file's objects come back in key order.
  EXPECT_EQ(f.sharing->peers[0].node_id, "NODE-A");
  EXPECT_EQ(f.sharing->peers[1].node_id, "node-b");
  EXPECT_EQ(f.sharing->peers[1].peer, full);
  const std::string text = read_text(ssh_state_path(f.dir / "data"));
  EXPECT_LT(text.find("\"machine\""), text.find("\"seen_utc\""));
  EXPECT_NE(text.find("\"port\": 2222"), std::string::npos);
}

TEST(SshState, DamagedFileMeansOffWithoutPeers) {
  const std::vector<std::string> texts = {
      "{not json",
      R"({"enabled": true, "peers": []})",
      R"({"enabled": true, "peers": {"A": 5}})",
      R"({"enabled": true, "peers": {"A": {"host_keys": "ssh-ed25519 AAAA"}}})",
      R"({"enabled": true, "peers": {"A": {"seen_utc": "yesterday"}}})",
      R"({"enabled": "yes"})",
  };
  for (const auto& text : texts) {
    SshFixture f;
    ASSERT_TRUE(write_file_atomic(ssh_state_path(f.dir / "data"), text));
    f.reload();
    EXPECT_FALSE(f.sharing->enabled) << text;
    EXPECT_TRUE(f.sharing->peers.empty()) << text;
  }
}

TEST(SshState, LenientPeerFieldsTakeDefaults) {
  auto state = read_ssh_state(R"({"enabled": true, "peers": {"A": {"port": 0, "machine": 7,
      "host_keys": ["x", 3], "server_ready": "yes"}}})");
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->peers.size(), 1u);
  const SshPeer& peer = state->peers[0].peer;
  EXPECT_EQ(peer.port, 22);
  EXPECT_EQ(peer.machine, "");
  EXPECT_EQ(peer.host_keys, std::vector<std::string>{"x"});
  EXPECT_FALSE(peer.server_ready);
  EXPECT_EQ(peer.seen_utc, 0);
}

TEST(SshState, PeersAreFoundIgnoringCaseAndReplaced) {
  SshPeerList peers;
  upsert_ssh_peer(peers, "abc", make_peer("One", "10.0.0.1"));
  upsert_ssh_peer(peers, "DEF", make_peer("Two", "10.0.0.2"));
  upsert_ssh_peer(peers, "ABC", make_peer("Three", "10.0.0.3"));
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].node_id, "abc");
  EXPECT_EQ(peers[0].peer.machine, "Three");
  EXPECT_EQ(find_ssh_peer(peers, "def"), 1u);
  EXPECT_EQ(find_ssh_peer(peers, "xyz"), std::nullopt);
  EXPECT_EQ(find_ssh_peer_record(peers, "xyz"), nullptr);
}

// ---- texts ----

TEST(SshTexts, HostAlias) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ann's MacBook Pro.local", "ann-s-macbook-pro"},
      {"--.local", "local"},
      {"...", "veldrune-peer"},
      {"", "veldrune-peer"},
      {"  Studio.LOCAL  ", "studio"},
      {"build_box-2.lan", "build_box-2.lan"},
      {"Zoë Box", "zo--box"},
      {"a\xF0\x9F\x98\x80z", "a--z"},  // one character outside the BMP: two hyphens
      {std::string(80, 'Q'), std::string(63, 'q')},
  };
  for (const auto& [name, alias] : cases) EXPECT_EQ(ssh_host_alias(name), alias) << name;
}

TEST(SshTexts, ManagedBlockKeepsTheUsersLines) {
  const std::string first = "# >>> begin", last = "# <<< end";
  // Appended after an empty line; a missing final line break is added first.
  const std::string appended = replace_managed_block("Host mine", first, last, "a\nb\n\n");
  EXPECT_EQ(appended, "Host mine\n\n# >>> begin\na\nb\n# <<< end\n");
  EXPECT_EQ(replace_managed_block("", first, last, "a"), "# >>> begin\na\n# <<< end\n");

  // Replaced in place, with the lines before and after kept; the same body changes nothing.
  const std::string text = "before\n# >>> begin\nold\n# <<< end\nafter\n";
  EXPECT_EQ(replace_managed_block(text, first, last, "new"),
            "before\n# >>> begin\nnew\n# <<< end\nafter\n");
  EXPECT_EQ(replace_managed_block(appended, first, last, "a\nb"), appended);

  // A blank body removes the block with its line break; without a block nothing changes.
  EXPECT_EQ(replace_managed_block(text, first, last, " \n"), "before\nafter\n");
  EXPECT_EQ(replace_managed_block("x\n", first, last, ""), "x\n");

  // "\r\n" files keep them inside the block.
  EXPECT_EQ(replace_managed_block("a\r\n", first, last, "x\r\ny\n"),
            "a\r\n\r\n# >>> begin\r\nx\r\ny\r\n# <<< end\r\n");
  EXPECT_EQ(replace_managed_block("a\r\n# >>> begin\r\nx\r\n# <<< end\r\nz", first, last, ""),
            "a\r\nz");
}

// A start marker left behind (a hand edit, a file copied from another computer) once made
// the next rewrite drop every line of the user's between it and the real block.
TEST(SshTexts, MarkersWithoutTheirPartnerAndTheLinesAroundThemStay) {
  const std::string first = "# >>> begin", last = "# <<< end";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"orphan start before the block",
       "# >>> begin\nHost mine\n# >>> begin\nold\n# <<< end\nafter\n",
       "# >>> begin\nHost mine\n# >>> begin\nnew\n# <<< end\nafter\n"},
      {"orphan start only: the block is appended", "# >>> begin\nHost mine\n",
       "# >>> begin\nHost mine\n\n# >>> begin\nnew\n# <<< end\n"},
      {"orphan end only: the block is appended", "Host mine\n# <<< end\n",
       "Host mine\n# <<< end\n\n# >>> begin\nnew\n# <<< end\n"},
      {"orphan end after the block", "# >>> begin\nold\n# <<< end\nHost mine\n# <<< end\n",
       "# >>> begin\nnew\n# <<< end\nHost mine\n# <<< end\n"},
      {"markers inside other lines are no markers",
       "Host a # >>> begin\n# >>> begin\nold\n# <<< end\nHost b # <<< end\n",
       "Host a # >>> begin\n# >>> begin\nnew\n# <<< end\nHost b # <<< end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = replace_managed_block(c.text, first, last, "new");
    EXPECT_EQ(written, c.expected);
    EXPECT_EQ(replace_managed_block(written, first, last, "new"), written) << "stable";
  }
}

TEST(SshTexts, UserHostNamesLeaveOutTheManagedBlock) {
  const std::string config = std::string("Host work Laptop\n  HostName 1.2.3.4\n") +
                             "  host\tTabbed  *.corp  db?  !skip\n" + "Hostname notahost\n" +
                             std::string(kConfigFirst) + "\nHost managed\n" +
                             std::string(kConfigLast) + "\nHOST after\n";
  EXPECT_EQ(user_ssh_host_names(config),
            (std::set<std::string>{"WORK", "LAPTOP", "TABBED", "AFTER"}));
  TempDir dir;
  EXPECT_TRUE(read_user_ssh_host_names(dir / "missing").empty());
}

TEST(SshTexts, PublicKeyLines) {
  const std::string key = sharing_ed_key();
  const std::string padded = key_line("ssh-ed25519", "ssh-ed25519", 'k', 30);
  ASSERT_TRUE(padded.ends_with("==") && !key.ends_with("="));
  EXPECT_EQ(parse_public_key_line(padded + " c"), padded);
  EXPECT_EQ(parse_public_key_line("  " + key + " ann@laptop\n"), key);
  EXPECT_EQ(parse_public_key_line(key), key);
  const std::vector<std::string> bad = {
      "",
      key_line("ssh-ed25519", "ssh-rsa"),  // the blob names another type
      key_line("ssh-dss", "ssh-dss"),
      padded + "==",         // four "="
      key + "\tcomment",     // a tab before the comment
      key + " caf\xC3\xA9",  // a comment byte above 0x7E
      "ssh-ed25519",         // no key text
      "ssh-ed25519 AAAA",    // a blob too short to name its type
      key + " " + std::string(201, 'c'),
  };
  for (const auto& line : bad) EXPECT_EQ(parse_public_key_line(line), std::nullopt) << line;
  const std::string sk = key_line("sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519@openssh.com");
  EXPECT_EQ(parse_public_key_line(sk), sk);
}

TEST(SshTexts, TildePathAndQuotes) {
  EXPECT_EQ(tilde_path("/home/ann/.ssh/key", "/home/ann"), "~/.ssh/key");
  EXPECT_EQ(tilde_path("/home/annex/key", "/home/ann"), "/home/annex/key");
  EXPECT_EQ(tilde_path("/etc/ssh", "/home/ann"), "/etc/ssh");
  EXPECT_EQ(quote_if_spaced("John Smith"), "\"John Smith\"");
  EXPECT_EQ(quote_if_spaced("john"), "john");
}

// ---- the managed files ----

TEST(SshFiles, AuthorizedKeysTarget) {
  struct Case {
    std::optional<std::string> sshd_config;
    std::optional<std::string> file;  // relative to home; none: no target
    bool whole_file;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ".ssh/authorized_keys", false},
      {"#AuthorizedKeysFile .ssh/veldrune_authorized_keys\n", ".ssh/authorized_keys", false},
      {"AuthorizedKeysFile .ssh/authorized_keys2\n", std::nullopt, false},
      {"authorizedkeysfile\t.ssh/veldrune_authorized_keys .ssh/authorized_keys\n",
       ".ssh/veldrune_authorized_keys", true},
      // The first global line wins; lines inside a Match section do not count.
      {"Match User bob\n AuthorizedKeysFile .ssh/veldrune_authorized_keys\n",
       ".ssh/authorized_keys", false},
      {"AuthorizedKeysFile x\nAuthorizedKeysFile .ssh/authorized_keys\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SshFixture f;
    if (c.sshd_config) {
      ASSERT_TRUE(write_file_atomic(f.dir / "etc-ssh" / "sshd_config", *c.sshd_config));
    }
    auto target = authorized_keys_target(f.sharing->settings);
    const std::string label = c.sshd_config.value_or("<none>");
    ASSERT_EQ(target.has_value(), c.file.has_value()) << label;
    if (!target) continue;
    EXPECT_EQ(target->path, f.home() / *c.file) << label;
    EXPECT_EQ(target->whole_file, c.whole_file) << label;
  }
}

TEST(SshFiles, WritesHostsKnownHostsAndKeysAndRewritesNothingTwice) {
  SshFixture f;
  f.set_enabled(true);
  SshPeer mac = make_peer("Ann's MacBook Pro.local", "10.0.0.5");
  mac.host_keys = {sharing_ed_key('h')};
  mac.server_ready = true;
  SshPeer box = make_peer("box", "10.0.0.6");
  box.port = 2200;
  box.user = "John Smith";
  SshPeer taken = make_peer("Work", "10.0.0.7");  // the user has a Host of that name
  taken.host_keys = {sharing_ed_key('w')};
  f.add("N1", mac);
  f.add("N2", box);
  f.add("N3", taken);
  const std::string user_lines = "Host work\n  HostName 192.168.1.9\n";
  ASSERT_TRUE(write_file_atomic(f.ssh() / "config", user_lines));

  write_ssh_files(*f.sharing);
  EXPECT_TRUE(f.lines.empty()) << f.lines.front();
  const std::string config = read_text(f.ssh() / "config");
  const std::string expected = user_lines + "\n" + std::string(kConfigFirst) +
                               "\n"
                               "Host ann-s-macbook-pro\n"
                               "    HostName 10.0.0.5\n"
                               "    User ann\n"
                               "    IdentityFile ~/.ssh/veldrune_ed25519\n"
                               "    IdentitiesOnly yes\n"
                               "    HostKeyAlias ann-s-macbook-pro\n"
                               "    UserKnownHostsFile ~/.ssh/known_hosts_veldrune\n"
                               "    StrictHostKeyChecking yes\n"
                               "    ConnectTimeout 8\n"
                               "Host box\n"
                               "    HostName 10.0.0.6\n"
                               "    User \"John Smith\"\n"
                               "    Port 2200\n"
                               "    IdentityFile ~/.ssh/veldrune_ed25519\n"
                               "    IdentitiesOnly yes\n"
                               "    HostKeyAlias box\n"
                               "    UserKnownHostsFile ~/.ssh/known_hosts_veldrune\n"
                               "    StrictHostKeyChecking accept-new\n"
                               "    ConnectTimeout 8\n" +
                               std::string(kConfigLast) + "\n";
  EXPECT_EQ(config, expected);
  EXPECT_EQ(read_text(f.ssh() / "known_hosts_veldrune"),
            "ann-s-macbook-pro " + sharing_ed_key('h') + "\n");
  const std::string keys = read_text(f.ssh() / "authorized_keys");
  EXPECT_EQ(keys, std::string(kAuthorizedKeysFirst) + "\n" + sharing_ed_key() +
                      " veldrune:ann-s-macbook-pro\n" + sharing_ed_key() + " veldrune:box\n" +
                      sharing_ed_key() + " veldrune:work\n" + std::string(kAuthorizedKeysLast) +
                      "\n");
  struct stat st {};
  ASSERT_EQ(::stat((f.ssh() / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same state again: every file stays as it is, not even replaced.
  const ino_t config_inode = inode_of(f.ssh() / "config");
  const ino_t known_inode = inode_of(f.ssh() / "known_hosts_veldrune");
  const ino_t keys_inode = inode_of(f.ssh() / "authorized_keys");
  write_ssh_files(*f.sharing);
  EXPECT_EQ(read_text(f.ssh() / "config"), expected);
  EXPECT_EQ(inode_of(f.ssh() / "config"), config_inode);
  EXPECT_EQ(inode_of(f.ssh() / "known_hosts_veldrune"), known_inode);
  EXPECT_EQ(inode_of(f.ssh() / "authorized_keys"), keys_inode);

  // The user adds lines after the block; they survive the next rewrite.
  ASSERT_TRUE(write_file_atomic(f.ssh() / "config", expected + "Host later\n"));
  f.add("N2", make_peer("box", "10.0.0.66"));
  write_ssh_files(*f.sharing);
  const std::string moved = read_text(f.ssh() / "config");
  EXPECT_TRUE(moved.starts_with(user_lines + "\n" + std::string(kConfigFirst)));
  EXPECT_TRUE(moved.ends_with(std::string(kConfigLast) + "\nHost later\n"));
  EXPECT_NE(moved.find("HostName 10.0.0.66"), std::string::npos);
}

// A user whose ~/.ssh/config is a link into their dotfiles keeps the link; the file it leads
// to gets the hosts, and nothing is written through a link planted at a temporary name.
TEST(SshFiles, WritesThroughALinkedConfigToItsTarget) {
  SshFixture f;
  f.set_enabled(true);
  f.add("N1", make_peer("box", "10.0.0.6"));
  const fs::path dotfiles = f.dir / "dotfiles" / "ssh_config";
  ASSERT_TRUE(write_file_atomic(dotfiles, "Host mine\n", 0644));
  fs::create_directories(f.ssh());
  fs::create_symlink(dotfiles, f.ssh() / "config");
  fs::create_symlink(f.dir / "elsewhere", f.ssh() / "config.veldrune-tmp");
  write_ssh_files(*f.sharing);
  EXPECT_TRUE(f.lines.empty()) << f.lines.front();
  EXPECT_TRUE(fs::is_symlink(f.ssh() / "config"));
  const std::string config = read_text(dotfiles);
  EXPECT_TRUE(config.starts_with("Host mine\n\n" + std::string(kConfigFirst))) << config;
  EXPECT_NE(config.find("Host box\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.dir / "elsewhere"));
}

TEST(SshFiles, TurningOffRemovesTheBlocksAndTheKnownHosts) {
  SshFixture f;
  f.set_enabled(true);
  SshPeer peer = make_peer("box", "10.0.0.6");
  peer.host_keys = {sharing_ed_key('h')};
  f.add("N1", peer);
  ASSERT_TRUE(write_file_atomic(f.ssh() / "config", "Host mine\n"));
  ASSERT_TRUE(write_file_atomic(f.ssh() / "authorized_keys", "ssh-ed25519 AAAAmine me\n"));
  ASSERT_TRUE(write_file_atomic(f.ssh() / "veldrune_authorized_keys", "stale\n"));
  write_ssh_files(*f.sharing);
  ASSERT_TRUE(fs::exists(f.ssh() / "known_hosts_veldrune"));

  {
    std::lock_guard lock(f.sharing->mutex);
    f.sharing->enabled = false;
    f.sharing->peers.clear();
  }
  write_ssh_files(*f.sharing);
  EXPECT_EQ(read_text(f.ssh() / "config"), "Host mine\n\n");
  EXPECT_EQ(read_text(f.ssh() / "authorized_keys"), "ssh-ed25519 AAAAmine me\n\n");
  EXPECT_FALSE(fs::exists(f.ssh() / "known_hosts_veldrune"));
  EXPECT_FALSE(fs::exists(f.ssh() / "veldrune_authorized_keys"));
  EXPECT_TRUE(f.lines.empty());
}

TEST(SshFiles, WholeFileTargetAndNoTarget) {
  SshFixture f;
  f.set_enabled(true);
  f.add("N1", make_peer("box", "10.0.0.6"));
  ASSERT_TRUE(write_file_atomic(f.dir / "etc-ssh" / "sshd_config",
                                "AuthorizedKeysFile .ssh/veldrune_authorized_keys\n"));
  write_ssh_files(*f.sharing);
  EXPECT_EQ(read_text(f.ssh() / "veldrune_authorized_keys"),
            std::string(kAuthorizedKeysFirst) + "\n" + sharing_ed_key() + " veldrune:box\n" +
                std::string(kAuthorizedKeysLast) + "\n");
  EXPECT_FALSE(fs::exists(f.ssh() / "authorized_keys"));

  // Only authorized_keys2: the keys are written nowhere.
  ASSERT_TRUE(write_file_atomic(f.dir / "etc-ssh" / "sshd_config",
                                "AuthorizedKeysFile .ssh/authorized_keys2\n"));
  fs::remove(f.ssh() / "veldrune_authorized_keys");
  write_ssh_files(*f.sharing);
  EXPECT_FALSE(fs::exists(f.ssh() / "authorized_keys"));
  EXPECT_FALSE(fs::exists(f.ssh() / "authorized_keys2"));
  EXPECT_FALSE(fs::exists(f.ssh() / "veldrune_authorized_keys"));
}

TEST(SshFiles, FailureIsLoggedOnce) {
  SshFixture f;
  f.set_enabled(true);
  f.add("N1", make_peer("box", "10.0.0.6"));
  ASSERT_TRUE(write_file_atomic(f.home() / ".ssh", "a file where the folder belongs"));
  write_ssh_files(*f.sharing);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(f.lines[0].starts_with("[SSH] Could not update SSH files: ")) << f.lines[0];
}

// ---- the key pair and the server ----

TEST(SshKey, MadeOnceBySshKeygen) {
  SshFixture f;
  {
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(ensure_ssh_key(*f.sharing), "ssh-keygen did not start");
  }
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(f.lines[0].starts_with("[SSH] ssh-keygen did not start: ")) << f.lines[0];
  f.lines.clear();
  if (!fs::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  f.sharing->machine_name = "Ann's Laptop";
  auto key = ssh_public_key(*f.sharing);
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(key->starts_with("ssh-ed25519 "));
  EXPECT_TRUE(key->ends_with(" veldrune@ann-s-laptop"));
  EXPECT_TRUE(parse_public_key_line(*key));
  struct stat st {};
  ASSERT_EQ(::stat(f.ssh().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], "[SSH] Created key " + (f.ssh() / "veldrune_ed25519").string());

  // An existing pair is read, not remade.
  EXPECT_EQ(ssh_public_key(*f.sharing), key);
  EXPECT_EQ(f.lines.size(), 1u);

  // Half a pair is made whole again instead of failing for ever.
  fs::remove(f.ssh() / "veldrune_ed25519.pub");
  EXPECT_EQ(ensure_ssh_key(*f.sharing), std::nullopt);
  EXPECT_TRUE(fs::exists(f.ssh() / "veldrune_ed25519.pub"));
}

TEST(SshServer, ProblemTextsByListeningAndSystem) {
  SshFixture f;
  SshSettings& s = f.sharing->settings;
  s.os = "linux";
  EXPECT_EQ(ssh_server_problem(*f.sharing),
            "Install an SSH server: sudo apt install openssh-server");
  ASSERT_TRUE(write_file_atomic(s.sshd_program, ""));
  EXPECT_EQ(ssh_server_problem(*f.sharing),
            "Start the SSH server: sudo systemctl enable --now ssh");
  s.os = "macos";
  EXPECT_EQ(ssh_server_problem(*f.sharing),
            "Turn on Remote Login in System Settings › General › Sharing.");
  s.os = "windows";
  EXPECT_EQ(ssh_server_problem(*f.sharing), "OpenSSH Server is not running.");

  auto listener = listen_tcp(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(listener);
  s.ssh_port = listener->second;
  EXPECT_EQ(ssh_server_problem(*f.sharing), std::nullopt);
  ASSERT_TRUE(write_file_atomic(f.dir / "etc-ssh" / "sshd_config", "AuthorizedKeysFile x\n"));
  EXPECT_EQ(ssh_server_problem(*f.sharing),
            "OpenSSH Server needs a one-time setup (asks for administrator approval).");
  s.os = "linux";
  EXPECT_EQ(ssh_server_problem(*f.sharing), std::nullopt);
  EXPECT_FALSE(ssh_needs_admin_setup(*f.sharing));
}

// ---- the state view ----

TEST(SshView, StateTextsPerComputer) {
  SshFixture f;
  ASSERT_TRUE(write_file_atomic(f.ssh() / "config", "Host Taken\n"));
  SshPeer ready = make_peer("Ready Box", "10.0.0.2");
  ready.server_ready = true;
  ready.port = 2222;
  ready.os = "linux";
  SshPeer mac = make_peer("Mac", "10.0.0.3");
  mac.os = "macos";
  SshPeer pc = make_peer("PC", "10.0.0.4");
  pc.os = "windows";
  SshPeer taken = make_peer("taken", "10.0.0.5");
  taken.server_ready = true;
  f.add("ready", ready);
  f.add("mac", mac);
  f.add("pc", pc);
  f.add("taken", taken);
  {
    std::lock_guard lock(f.sharing->mutex);
    f.sharing->status[ssh_node_key("failed")] = "Not allowed there";
  }
  const std::vector<SshListedComputer> computers = {
      {"READY", "Ready Box", 54321, true}, {"mac", "Mac", 54321, true},
      {"pc", "PC", 54321, true},           {"taken", "taken", 54321, true},
      {"failed", "Failed", 54321, true},   {"new", "New One.local", 54321, true},
      {"quiet", "Quiet", 54321, false},    {"noservices", "Gone", 0, true},
  };
  const auto states = [&] {
    J view = ssh_state_json(*f.sharing, computers);
    std::vector<std::string> out;
    for (const auto& peer : view.find("peers")->items()) {
      out.emplace_back(peer.find("state")->text());
    }
    return std::pair(std::move(view), out);
  };

  auto [off_view, off_states] = states();
  EXPECT_EQ(off_states, std::vector<std::string>(7, "SSH is off here"));

  f.set_enabled(true);
  auto [view, on_states] = states();
  EXPECT_EQ(on_states, (std::vector<std::string>{
                           "ssh ready-box", "Remote Login is off on that Mac",
                           "No SSH server there", "Your ~/.ssh/config already has Host taken",
                           "Not allowed there", "Connecting…", "SSH is off there"}));
  const auto peers = view.find("peers")->items();
  const J& first = peers[0];
  std::vector<std::string> keys;
  for (const auto& member : first.members()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "machine_name", "alias", "state", "ready",
                                            "user", "address", "port", "os"}));
  EXPECT_EQ(first.find("node_id")->text(), "READY");
  EXPECT_TRUE(first.find("ready")->as_bool());
  EXPECT_EQ(first.find("port")->as_int(), 2222);
  EXPECT_EQ(first.find("address")->text(), "10.0.0.2");
  EXPECT_FALSE(peers[3].find("ready")->as_bool());  // ready, but the user's own Host wins
  const J& fresh = peers[5];
  EXPECT_EQ(fresh.find("alias")->text(), "new-one");
  EXPECT_EQ(fresh.find("port")->as_int(), 22);
  EXPECT_EQ(fresh.find("user")->text(), "");
  EXPECT_EQ(fresh.find("os")->text(), "");

  std::vector<std::string> top;
  for (const auto& member : view.members()) top.push_back(member.key);
  EXPECT_EQ(top, (std::vector<std::string>{"enabled", "problem", "needs_setup", "key_path",
                                           "config_path", "peers"}));
  EXPECT_EQ(view.find("key_path")->text(), (f.ssh() / "veldrune_ed25519").string());
  EXPECT_EQ(view.find("config_path")->text(), (f.ssh() / "config").string());
  EXPECT_EQ(view.find("problem")->kind(), JKind::string);
}

}  // namespace
}  // namespace veldrune
