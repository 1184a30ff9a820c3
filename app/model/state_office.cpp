#include "app/model/state_office.hpp"

namespace veldrune::app::state {

int SiteSetting::choice() const {
  if (mode == "default") return value ? 1 : 2;
  if (mode == "locked") return value ? 3 : 4;
  return 0;
}

bool read_value(const Json& value, SiteWaiting& out) {
  Strict s(value);
  s.required("node_id", out.node_id);
  s.required("machine_name", out.machine_name);
  s.optional("at", out.at);
  return s.ok();
}

bool read_value(const Json& value, SiteMember& out) {
  Strict s(value);
  s.required("node_id", out.node_id);
  s.required("machine_name", out.machine_name);
  s.required("os", out.os);
  s.required("this", out.this_);
  return s.ok();
}

bool read_value(const Json& value, SiteDesk& out) {
  Strict s(value);
  s.required("id", out.id);
  s.required("name", out.name);
  s.required("members", out.members);
  s.required("waiting", out.waiting);
  return s.ok();
}

bool read_value(const Json& value, SiteSetting& out) {
  Strict s(value);
  s.required("key", out.key);
  s.required("label", out.label);
  s.required("mode", out.mode);
  s.required("value", out.value);
  return s.ok();
}

bool read_value(const Json& value, SiteAdmin& out) {
  Strict s(value);
  s.required("locked", out.locked);
  s.required("desks", out.desks);
  s.optional("settings", out.settings);
  return s.ok();
}

bool read_value(const Json& value, SiteAdminChange& out) {
  Strict s(value);
  s.required("node_id", out.node_id);
  s.required("machine_name", out.machine_name);
  s.required("identity", out.identity);
  s.required("first", out.first);
  s.required("locked", out.locked);
  s.required("settings", out.settings);
  return s.ok();
}

bool read_value(const Json& value, Site& out) {
  Strict s(value);
  s.required("office", out.office);
  s.required("locked", out.locked);
  s.required("pending", out.pending);
  s.optional("admin", out.admin);
  s.optional("admin_change", out.admin_change);
  return s.ok();
}

bool read_value(const Json& value, SettingsPolicy::Rule& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.value = keys->get("value", false);
  out.locked = keys->get("locked", false);
  out.source = keys->get("source", std::string());
  return true;
}

bool read_value(const Json& value, SettingsPolicy::Directory& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.user = keys->get("user", std::string());
  out.desks_by_user = keys->get("desks_by_user", false);
  return true;
}

bool read_value(const Json& value, SettingsPolicy& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.settings = keys->get("settings", std::map<std::string, SettingsPolicy::Rule>());
  out.directory = keys->maybe<SettingsPolicy::Directory>("directory");
  return true;
}

bool read_value(const Json& value, SettingsSync& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.on = keys->get("on", true);
  return true;
}

bool read_value(const Json& value, Update& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  Update fallback;
  out.current = keys->get("current", fallback.current);
  out.newest = keys->get("newest", fallback.newest);
  out.from = keys->get("from", fallback.from);
  out.available = keys->get("available", fallback.available);
  out.channel = keys->get("channel", fallback.channel);
  out.settable = keys->get("settable", fallback.settable);
  out.mode = keys->get("mode", fallback.mode);
  return true;
}

bool read_value(const Json& value, SignIn& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.available = keys->get("available", false);
  out.on = keys->get("on", false);
  out.helper = keys->get("helper", std::string());
  out.may_type = keys->maybe<bool>("may_type");
  return true;
}

bool read_value(const Json& value, Shortcuts& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.enabled = keys->get("enabled", true);
  out.quick = keys->get("quick", std::string());
  out.nodes = keys->get("nodes", std::map<std::string, std::string>());
  return true;
}

bool read_value(const Json& value, InputSharing& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.share = keys->get("share", true);
  out.accept_mouse = keys->get("accept_mouse", true);
  out.accept_keyboard = keys->get("accept_keyboard", true);
  out.hide_pointer = keys->get("hide_pointer", true);
  return true;
}

bool read_value(const Json& value, Flash& out) {
  Strict s(value);
  s.required("seq", out.seq);
  s.required("x", out.x);
  s.required("y", out.y);
  s.required("w", out.w);
  s.required("h", out.h);
  return s.ok();
}

}  // namespace veldrune::app::state

namespace veldrune::app {

bool read_value(const Json& value, AccountStatus& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.signed_in = keys->get("signed_in", false);
  out.email = keys->get("email", std::string());
  out.provider = keys->get("provider", std::string());
  out.busy = keys->get("busy", std::string());
  out.code_sent_to = keys->get("code_sent_to", std::string());
  out.message = keys->get("message", std::string());
  out.update_emails = keys->maybe<bool>("update_emails");
  out.update_emails_text = keys->get("update_emails_text", std::string());
  return true;
}

}  // namespace veldrune::app
