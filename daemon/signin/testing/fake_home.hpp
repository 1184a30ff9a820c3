// A user's home as the login-window helper finds it, made by a test: the data folder with
// signin-heartbeat.json, identity.key and trusted-computers.json, the config folder with
// config.json, every file and folder owned by the user. Tests run as root, so the owner can be
// any user id; one no process on the machine has keeps the helper from seeing an engine.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/discovery/heartbeat.hpp"
#include "core/json.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/trust.hpp"
#include "daemon/signin/helper.hpp"

namespace veldrune::testing {

// A user id no process runs as.
inline constexpr uid_t kFakeUser = 61234;

struct FakeComputerKey {
  std::string node_id;
  std::shared_ptr<const Identity> identity = generate_identity();
};

class FakeHome {
 public:
  FakeHome(std::filesystem::path home, std::string node_id, uid_t owner = kFakeUser,
           std::uint16_t input_port = 54322,
           std::shared_ptr<const Identity> identity = generate_identity())
      : home_(std::move(home)),
        owner_(owner),
        node_id_(std::move(node_id)),
        identity_(std::move(identity)) {
    make_folder(home_);
    make_folder(home_ / ".local");
    make_folder(home_ / ".local/share");
    make_folder(data());
    make_folder(home_ / ".config");
    make_folder(config());
    PeerInfo heartbeat = default_heartbeat(0);
    heartbeat.node_id = node_id_;
    heartbeat.machine_name = "login-" + node_id_;
    heartbeat.node_key = identity_->public_key_text();
    heartbeat.input_port = input_port;
    heartbeat.monitor_group_key = "monitor-of-" + node_id_;
    write("data", "signin-heartbeat.json", json_to_text(heartbeat_json(heartbeat)));
    write("data", "identity.key", secret_key_text(*identity_));
    write_config(R"({"SignInScreen": true})");
  }

  std::filesystem::path data() const { return home_ / kUserDataFolder; }
  std::filesystem::path config() const { return home_ / kUserConfigFolder; }
  const std::filesystem::path& home() const { return home_; }
  uid_t owner() const { return owner_; }
  const std::string& node_id() const { return node_id_; }
  const Identity& identity() const { return *identity_; }
  SigninCandidate candidate() const { return {home_, owner_, {}}; }

  void write_config(const std::string& text) { write("config", "config.json", text); }
  void trust(const std::vector<const FakeComputerKey*>& computers) {
    std::vector<TrustedPeer> entries;
    for (const FakeComputerKey* c : computers) {
      TrustedPeer entry;
      entry.node_id = c->node_id;
      entry.key = c->identity->public_key_text();
      entry.same_monitor = true;
      entries.push_back(entry);
    }
    write("data", "trusted-computers.json", json_to_text(trusted_peers_json(entries)));
  }
  // A file of the data ("data") or config ("config") folder, the user's and 0600.
  void write(const std::string& where, const std::string& name, const std::string& text) {
    auto path = (where == "data" ? data() : config()) / name;
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    own(path, 0600);
  }
  void make_folder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    own(path, 0700);
  }
  void own(const std::filesystem::path& path, mode_t mode) {
    [[maybe_unused]] int a = ::lchown(path.c_str(), owner_, owner_);
    if (!std::filesystem::is_symlink(path)) ::chmod(path.c_str(), mode);
  }

 private:
  std::filesystem::path home_;
  uid_t owner_;
  std::string node_id_;
  std::shared_ptr<const Identity> identity_;
};

}  // namespace veldrune::testing
