// The records folder sync sends through peer messages: one path's index entry and one folder
// that a computer offers, with their JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldrune {

// What this computer last knew of one path of a synced folder.
struct IndexEntry {
  std::optional<std::string> o;  // node id of the computer that made this version
  std::int64_t s = 0;            // size in bytes; 0 for folders and deletion records
  std::int64_t m = 0;            // the version's time (100 ns units since 1970)
  std::int64_t b = 0;            // the `m` of the version this one replaced; 0 when new
  bool d = false;                // deletion record
  bool dir = false;              // the path is a folder
  bool operator==(const IndexEntry&) const = default;
};

// Members in the order "s", "m", "d", "dir", "b", "o". The compact form (peer messages) leaves
// out "s", "m" when 0; both forms write "d" and "dir" only when true, "b" only when not 0 and
// "o" only when present.
J index_entry_json(const IndexEntry& entry, bool compact);
// "entry: not an object", or the field reader's text for a member of the wrong kind.
std::expected<IndexEntry, std::string> read_index_entry(const nlohmann::json& value);

// A folder another computer offers to sync.
struct OfferedFolder {
  std::string id;
  std::string label;
  std::string rel;
  std::int64_t gen = 0;
  bool operator==(const OfferedFolder&) const = default;
};

// {"id", "label", "rel", "gen" (left out when 0)}.
J offered_folder_json(const OfferedFolder& folder);
// Each element must be an object ("folder: not an object"); texts missing or null read as
// empty; `gen` is a 64-bit integer, 0 when missing.
std::expected<std::vector<OfferedFolder>, std::string> read_offered_folders(
    const nlohmann::json& array);

}  // namespace veldrune
