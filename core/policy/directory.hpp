// Who is signed in, in which directory groups, and how directory names compare: "DOMAIN\name",
// "name@domain.example", plain names and Windows security identifiers ("S-1-5-...").
//
// The reading of the system's own user and group database lives with the engine
// (daemon/directory); here are the pure rules and the parsers of the texts it reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/policy/machine_policy.hpp"

namespace veldrune {

struct DirectoryIdentity {
  std::string user;                 // as the source gives it, with or without a domain part
  std::string domain;
  std::vector<std::string> groups;  // in the order found, no exact duplicates
  bool operator==(const DirectoryIdentity&) const = default;
};

// A directory name as compared: both parts lower-cased; the domain is its first label only.
struct DirectoryName {
  std::string name;
  std::string domain;
  bool operator==(const DirectoryName&) const = default;
};

// "DOMAIN\name" and "name@domain.example" split at the first backslash or "@"; a plain name
// has no domain.
DirectoryName parse_directory_name(std::string_view text);
// Trimmed and lower-cased, up to its first ".".
std::string domain_first_label(std::string_view text);
// At least 5 bytes, starting with "s-1-" in any ASCII case.
bool looks_like_sid(std::string_view text);
// Whether two group names (or person keys) denote the same thing. Identifiers compare
// ignoring ASCII case; names must be equal, and their domains too when both have one.
bool group_names_match(std::string_view a, std::string_view b);
// With DesksByUser and a known user and domain: "{name}@{first label of the domain}", the
// key under which desks follow the person; empty otherwise.
std::string desk_person_key(const MachinePolicy& policy, const DirectoryIdentity& identity);

// The group rules that apply to the identity, in rule order.
std::vector<const GroupRule*> applying_group_rules(const MachinePolicy& policy,
                                                   const DirectoryIdentity& identity);

// The identity a test directory object describes ("user", "domain", "groups" texts); members
// that are missing or of another type stay empty.
DirectoryIdentity read_test_directory(const nlohmann::json& value);
// Appends each non-blank comma-separated piece, trimmed (no duplicate check).
void add_listed_groups(DirectoryIdentity& identity, std::string_view comma_separated);

// The domain written into a user name: after its first "@", else before its first backslash.
std::string domain_of_user_name(std::string_view user);

// The domain of the first realm `realm list` reports (its "domain-name", else its heading).
std::string domain_from_realm_list(std::string_view output);
// The domain of the first "[domain/NAME]" section of sssd.conf: its "ad_domain" or
// "krb5_realm" when set, else NAME.
std::string domain_from_sssd_conf(std::string_view text);
// True when a line of /etc/passwd names the user: its account is local, not a network one.
bool passwd_lists_user(std::string_view passwd, std::string_view user);

}  // namespace veldrune
