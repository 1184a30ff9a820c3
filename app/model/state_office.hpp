// The state document's sections about desks, policy, settings sync, updates, the login
// window, shortcuts, input sharing, the screen flash and the account. The site and the flash
// are strict records; the others are tolerant.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model/json_read.hpp"

namespace veldrune::app::state {

// Strict records of the `site` section.
struct SiteWaiting {
  std::string node_id;
  std::string machine_name;
  std::optional<std::string> at;

  std::string id() const { return node_id + at.value_or(""); }
  bool operator==(const SiteWaiting&) const = default;
};

struct SiteMember {
  std::string node_id;
  std::string machine_name;
  std::string os;
  bool this_ = false;  // JSON key "this"

  bool operator==(const SiteMember&) const = default;
};

struct SiteDesk {
  std::string id;
  std::string name;
  std::vector<SiteMember> members;
  std::vector<SiteWaiting> waiting;

  bool operator==(const SiteDesk&) const = default;
};

struct SiteSetting {
  std::string key;
  std::string label;
  std::string mode;  // "default", "locked", anything else: each computer decides
  bool value = false;

  const std::string& id() const { return key; }
  // 0 each computer decides, 1 on to start with, 2 off to start with, 3 always on, 4 always off.
  int choice() const;
  bool operator==(const SiteSetting&) const = default;
};

struct SiteAdmin {
  bool locked = false;
  std::vector<SiteDesk> desks;
  std::optional<std::vector<SiteSetting>> settings;

  bool operator==(const SiteAdmin&) const = default;
};

// A computer offering to be the desk administrator, or signing the site policy with another
// key than the administrator this computer follows: its policy waits for the user's approval.
struct SiteAdminChange {
  std::string node_id;
  std::string machine_name;
  std::string identity;  // fingerprint of its key
  bool first = false;    // no administrator is followed yet
  bool locked = false;   // its policy locks desks
  std::vector<SiteSetting> settings;

  bool operator==(const SiteAdminChange&) const = default;
};

struct Site {
  using Waiting = SiteWaiting;
  using Member = SiteMember;
  using Desk = SiteDesk;
  using Setting = SiteSetting;
  using Admin = SiteAdmin;
  using AdminChange = SiteAdminChange;

  bool office = false;
  bool locked = false;
  std::vector<Waiting> pending;
  std::optional<Admin> admin;
  std::optional<AdminChange> admin_change;

  bool operator==(const Site&) const = default;
};

// Tolerant records.
struct SettingsPolicy {
  struct Rule {
    bool value = false;
    bool locked = false;
    std::string source;

    bool operator==(const Rule&) const = default;
  };
  struct Directory {
    std::string user;
    bool desks_by_user = false;

    bool operator==(const Directory&) const = default;
  };

  std::map<std::string, Rule> settings;  // read as a whole
  std::optional<Directory> directory;

  bool operator==(const SettingsPolicy&) const = default;
};

struct SettingsSync {
  bool on = true;

  bool operator==(const SettingsSync&) const = default;
};

struct Update {
  std::string current;
  std::string newest;
  std::string from;
  bool available = false;
  std::string channel = "none";
  bool settable = false;
  std::string mode = "tell";

  bool operator==(const Update&) const = default;
};

struct SignIn {
  bool available = false;
  bool on = false;
  std::string helper;  // "missing" when the login-window helper is not installed
  std::optional<bool> may_type;

  bool operator==(const SignIn&) const = default;
};

struct Shortcuts {
  bool enabled = true;
  std::string quick;
  std::map<std::string, std::string> nodes;  // read as a whole

  bool operator==(const Shortcuts&) const = default;
};

struct InputSharing {
  bool share = true;
  bool accept_mouse = true;
  bool accept_keyboard = true;
  bool hide_pointer = true;

  bool operator==(const InputSharing&) const = default;
};

// Strict: a request to light up a rectangle of this computer's screens.
struct Flash {
  std::int64_t seq = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;

  bool operator==(const Flash&) const = default;
};

}  // namespace veldrune::app::state

namespace veldrune::app {

struct AccountStatus {
  bool signed_in = false;
  std::string email;
  std::string provider;
  std::string busy;  // "browser", "code_sent", "checking", "deleting" or empty
  std::string code_sent_to;
  std::string message;
  std::optional<bool> update_emails;
  std::string update_emails_text;

  bool operator==(const AccountStatus&) const = default;
};

bool read_value(const Json& value, AccountStatus& out);

}  // namespace veldrune::app

namespace veldrune::app::state {

bool read_value(const Json& value, SiteWaiting& out);
bool read_value(const Json& value, SiteMember& out);
bool read_value(const Json& value, SiteDesk& out);
bool read_value(const Json& value, SiteSetting& out);
bool read_value(const Json& value, SiteAdmin& out);
bool read_value(const Json& value, SiteAdminChange& out);
bool read_value(const Json& value, Site& out);
bool read_value(const Json& value, SettingsPolicy::Rule& out);
bool read_value(const Json& value, SettingsPolicy::Directory& out);
bool read_value(const Json& value, SettingsPolicy& out);
bool read_value(const Json& value, SettingsSync& out);
bool read_value(const Json& value, Update& out);
bool read_value(const Json& value, SignIn& out);
bool read_value(const Json& value, Shortcuts& out);
bool read_value(const Json& value, InputSharing& out);
bool read_value(const Json& value, Flash& out);

}  // namespace veldrune::app::state
