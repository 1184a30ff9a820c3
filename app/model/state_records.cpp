#include "app/model/state_records.hpp"

namespace veldrune::app::state {

std::string SshPeer::target() const {
  if (!address || address->empty()) return {};
  std::string text = user.value_or("") + "@" + *address;
  if (port && *port != 22) text += " port " + std::to_string(*port);
  return text;
}

bool read_value(const Json& value, Computer& out) {
  Strict s(value);
  s.required("node_id", out.node_id);
  s.required("machine_name", out.machine_name);
  s.required("address", out.address);
  s.required("same_monitor", out.same_monitor);
  s.required("relation_text", out.relation_text);
  s.required("identity", out.identity);
  s.required("allow_tools", out.allow_tools);
  s.required("approved_same_monitor", out.approved_same_monitor);
  s.required("key_conflict", out.key_conflict);
  s.optional("os", out.os);
  s.optional("online", out.online);
  s.optional("check_again", out.check_again);
  s.optional("ver", out.ver);
  s.optional("outdated", out.outdated);
  return s.ok();
}

bool read_value(const Json& value, Peer& out) {
  Strict s(value);
  s.required("node_id", out.node_id);
  s.required("machine_name", out.machine_name);
  s.required("address", out.address);
  s.required("services", out.services);
  s.required("ssh", out.ssh);
  return s.ok();
}

bool read_value(const Json& value, SyncedFolder& out) {
  Strict s(value);
  s.required("id", out.id);
  s.required("label", out.label);
  s.required("path", out.path);
  s.required("status", out.status);
  s.required("files", out.files);
  s.required("bytes", out.bytes);
  s.required("peers", out.peers);
  return s.ok();
}

bool read_value(const Json& value, OfferedFolder& out) {
  Strict s(value);
  s.required("id", out.id);
  s.required("label", out.label);
  s.required("rel", out.rel);
  s.required("from", out.from);
  s.required("default_path", out.default_path);
  return s.ok();
}

bool read_value(const Json& value, SshPeer& out) {
  Strict s(value);
  s.required("node_id", out.node_id);
  s.required("machine_name", out.machine_name);
  s.required("alias", out.alias);
  s.required("state", out.state);
  s.required("ready", out.ready);
  s.optional("user", out.user);
  s.optional("address", out.address);
  s.optional("port", out.port);
  s.optional("os", out.os);
  return s.ok();
}

bool read_value(const Json& value, SshState& out) {
  Strict s(value);
  s.required("enabled", out.enabled);
  s.optional("problem", out.problem);
  s.required("key_path", out.key_path);
  s.required("peers", out.peers);
  return s.ok();
}

bool read_value(const Json& value, CommandResult& out) {
  Strict s(value);
  s.required("ok", out.ok);
  s.required("message", out.message);
  return s.ok();
}

bool read_value(const Json& value, Permissions& out) {
  Strict s(value);
  s.optional("accessibility", out.accessibility);
  s.optional("input_monitoring", out.input_monitoring);
  s.optional("post_events", out.post_events);
  return s.ok();
}

}  // namespace veldrune::app::state
