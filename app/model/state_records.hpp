// The state document's sections about other computers and command answers: computers,
// peers, shared folders, SSH, results and permissions. All are strict records: a required
// member that is missing, null or of the wrong kind fails the record, and one failing element
// fails the whole list or map that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/json_read.hpp"

namespace veldrune::app::state {

struct Computer {
  std::string node_id;
  std::string machine_name;
  std::string address;  // empty when it is not on the network
  bool same_monitor = false;
  std::string relation_text;
  std::string identity;
  bool allow_tools = false;
  bool approved_same_monitor = false;
  bool key_conflict = false;
  std::optional<std::string> os;
  std::optional<bool> online;
  std::optional<bool> check_again;
  std::optional<std::string> ver;
  std::optional<bool> outdated;

  const std::string& id() const { return node_id; }
  // A record without `online` counts as online.
  bool isOnline() const { return online.value_or(true); }
  // Its record means more than being seen now: trust granted, a conflict, or known but away.
  bool remembered() const {
    return allow_tools || approved_same_monitor || key_conflict || online == false;
  }
  bool operator==(const Computer&) const = default;
};

struct Peer {
  std::string node_id;
  std::string machine_name;
  std::string address;
  bool services = false;
  bool ssh = false;

  const std::string& id() const { return node_id; }
  bool operator==(const Peer&) const = default;
};

struct SyncedFolder {
  std::string id;
  std::string label;
  std::string path;
  std::string status;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::vector<std::string> peers;

  bool operator==(const SyncedFolder&) const = default;
};

struct OfferedFolder {
  std::string id;
  std::string label;
  std::string rel;
  std::string from;
  std::string default_path;

  bool operator==(const OfferedFolder&) const = default;
};

struct SshPeer {
  std::string node_id;
  std::string machine_name;
  std::string alias;
  std::string state;
  bool ready = false;
  std::optional<std::string> user;
  std::optional<std::string> address;
  std::optional<std::int64_t> port;
  std::optional<std::string> os;

  const std::string& id() const { return node_id; }
  // "user@address", with " port N" unless the port is 22; empty without an address.
  std::string target() const;
  bool operator==(const SshPeer&) const = default;
};

struct SshState {
  bool enabled = false;
  std::optional<std::string> problem;
  std::string key_path;
  std::vector<SshPeer> peers;

  bool operator==(const SshState&) const = default;
};

struct CommandResult {
  bool ok = false;
  std::string message;

  bool operator==(const CommandResult&) const = default;
};

struct Permissions {
  std::optional<bool> accessibility;
  std::optional<bool> input_monitoring;
  std::optional<bool> post_events;

  // An absent permission counts as granted; posting events is not consulted.
  bool missing() const { return accessibility == false || input_monitoring == false; }
  bool operator==(const Permissions&) const = default;
};

bool read_value(const Json& value, Computer& out);
bool read_value(const Json& value, Peer& out);
bool read_value(const Json& value, SyncedFolder& out);
bool read_value(const Json& value, OfferedFolder& out);
bool read_value(const Json& value, SshPeer& out);
bool read_value(const Json& value, SshState& out);
bool read_value(const Json& value, CommandResult& out);
bool read_value(const Json& value, Permissions& out);

}  // namespace veldrune::app::state
