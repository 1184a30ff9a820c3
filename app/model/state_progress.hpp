// The state document's sections about this computer's own progress: first-run setup, sound
// sharing and file pastes. Tolerant records: every member has a default, and a record fails
// only when its value is not an object (a sound choice also fails without a node id).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/json_read.hpp"

namespace veldrune::app {

struct SetupState {
  bool done = true;
  std::string stage = "done";
  std::vector<std::string> others;  // read as a whole: one element that is not text empties it
  std::string permission_missing;
  std::string install_url;
  bool show = false;

  bool operator==(const SetupState&) const = default;
};

struct SoundState {
  struct Choice {
    std::string node_id;
    std::string machine_name;
    bool this_ = false;  // JSON key "this"

    const std::string& id() const { return node_id; }
    bool operator==(const Choice&) const = default;
  };

  std::string speakers;  // node id; empty when none is chosen
  bool play_shared_here = false;
  std::vector<Choice> choices;  // failing elements are dropped
  bool multi_paired_keyboard = false;

  bool operator==(const SoundState&) const = default;
};

struct Transfer {
  std::string offer;
  std::string from;
  std::string title;
  std::int64_t bytes_total = 0;
  std::int64_t bytes_done = 0;
  std::string state;  // "copying", "done" or "failed"
  std::string error;

  const std::string& id() const { return offer; }
  // The menu's line: progress while copying, the reason when failed, none otherwise.
  std::optional<std::string> line() const;
  bool operator==(const Transfer&) const = default;
};

bool read_value(const Json& value, SetupState& out);
bool read_value(const Json& value, SoundState& out);
bool read_value(const Json& value, SoundState::Choice& out);
bool read_value(const Json& value, Transfer& out);

}  // namespace veldrune::app
