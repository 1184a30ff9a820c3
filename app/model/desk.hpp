// The physical monitors of this desk, whichever computers they are cabled to, as the engine
// reports them in the screen layout's `desk` member. Lengths are millimetres. Tolerant
// records, each with one required identity member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/json_read.hpp"

namespace veldrune::app {

struct MMSize {
  double width = 0;
  double height = 0;

  bool operator==(const MMSize&) const = default;
};

struct DeskScreen {
  struct Computer {
    std::string node_id;
    std::string machine_name;  // the node id when missing or empty
    bool this_ = false;        // JSON key "this"
    bool online = false;
    bool positioned = true;
    bool can_cross = true;
    std::string reason;

    const std::string& id() const { return node_id; }
    bool operator==(const Computer&) const = default;
  };

  struct Input {
    std::int64_t code = 0;  // always greater than 0
    std::string name;       // "Input {code}" when missing or empty
    bool empty = false;
    std::string node_id;
    std::string machine_name;
    std::string how = "unknown";
    std::vector<std::string> maybe;  // read as a whole

    std::int64_t id() const { return code; }
    // A computer is recorded on this input and known by more than a guess.
    bool occupied() const { return !node_id.empty() && how != "unknown"; }
    bool operator==(const Input&) const = default;
  };

  std::string key;
  std::string name;
  double width_mm = 0;
  double height_mm = 0;
  bool placed = false;
  double x_mm = 0;
  double y_mm = 0;
  bool this_ = false;  // JSON key "this"
  std::string showing;
  bool pointer = false;
  std::vector<Computer> computers;
  std::vector<Input> inputs;
  std::string detected_name;
  std::string size_source = "monitor";
  bool size_doubtful = false;
  double detected_width_mm = 0;
  double detected_height_mm = 0;
  std::int64_t diagonal_in = 0;
  bool portrait = false;
  bool rotation_known = true;
  std::int64_t rotation = 0;

  const std::string& id() const { return key; }
  // Each unknown side counts as 520 by 300 mm on its own.
  MMSize size() const;
  // The name, or "Screen".
  std::string title() const;
  // The diagonal for display, such as 27″; empty when it cannot be told.
  std::string inches() const;
  // The first input whose computer is `node_id`, compared without regard to case.
  std::optional<Input> input(const std::string& node_id) const;
  // The monitor shows that computer now.
  bool isShowing(const std::string& node_id) const;
  bool operator==(const DeskScreen&) const = default;
};

struct Desk {
  std::vector<DeskScreen> screens;

  bool operator==(const Desk&) const = default;
};

// Node ids compare without regard to case.
bool same_node_id(const std::string& a, const std::string& b);

bool read_value(const Json& value, Desk& out);
bool read_value(const Json& value, DeskScreen& out);
bool read_value(const Json& value, DeskScreen::Computer& out);
bool read_value(const Json& value, DeskScreen::Input& out);

}  // namespace veldrune::app
