// The application's read-only view of the engine's screen layout: the computers taking part,
// where their screens lie in the shared plane (millimetres, y growing downward), the crossing
// edges, the options, where the pointer is, a layout another computer offers, and this desk's
// monitors. Tolerant records: only a computer's node id is required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/desk.hpp"
#include "app/model/json_read.hpp"

namespace veldrune::app {

// A position in the plane, in millimetres.
struct LayoutPoint {
  double x = 0;
  double y = 0;

  bool operator==(const LayoutPoint&) const = default;
};

// A rectangle in millimetres; its width or height may be negative as read.
struct MMRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;

  bool operator==(const MMRect&) const = default;
};

struct ScreenLayout {
  struct Screen {
    std::string id;
    std::string key;
    std::string name;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t scale_percent = 0;
    double width_mm = 0;
    double height_mm = 0;
    bool size_known = false;
    std::string shared_key;
    MMRect group_mm;  // (0, 0, width_mm, height_mm) when read without a width or height

    const MMRect& rect() const { return group_mm; }
    bool operator==(const Screen&) const = default;
  };

  struct Computer {
    std::string node_id;       // never empty
    std::string machine_name;  // the node id when missing or not text; an empty text stays
    bool this_ = false;        // JSON key "this"
    bool online = false;
    bool can_cross = false;
    std::string reason;
    bool placed = false;
    double x_mm = 0;
    double y_mm = 0;
    std::vector<Screen> screens;

    const std::string& id() const { return node_id; }
    // The screens' rectangles with a usable size, or the single 300 by 190 mm rectangle.
    std::vector<MMRect> rects() const;
    // From the arrangement's origin to the far corner of its screens.
    MMSize size() const;
    bool operator==(const Computer&) const = default;
  };

  struct Segment {
    std::string from_node;
    std::string from_screen;
    std::string to_node;
    std::string to_screen;
    std::string edge;  // side of the `from` screen: "left", "top", "right" or "bottom"
    double x1_mm = 0;
    double y1_mm = 0;
    double x2_mm = 0;
    double y2_mm = 0;

    bool operator==(const Segment&) const = default;
  };

  struct Options {
    bool no_cross_while_button = true;
    bool avoid_corners = true;
    std::int64_t corner_px = 40;
    std::string keep_local_shortcut = "ScrollLock";
    std::string find_pointer_shortcut = "Ctrl+Alt+F";
    bool flash_on_cross = false;

    bool operator==(const Options&) const = default;
  };

  struct Offer {
    std::string from;
    std::string machine_name;
    std::int64_t version = 0;
    std::vector<std::string> computers;  // read as a whole

    bool operator==(const Offer&) const = default;
  };

  bool available = false;
  std::string unavailable_reason;
  bool active = false;
  std::int64_t version = 0;
  std::string author;
  std::vector<Computer> computers;
  std::vector<Segment> segments;
  Options options;
  bool keep_local = false;
  std::string pointer_on;
  std::string pointer_on_name;
  std::string pointer_here_from;
  std::string pointer_here_from_name;
  std::optional<Offer> offer;
  std::string last_event;
  Desk desk;

  bool operator==(const ScreenLayout&) const = default;
};

bool read_value(const Json& value, ScreenLayout& out);
bool read_value(const Json& value, ScreenLayout::Computer& out);
bool read_value(const Json& value, ScreenLayout::Screen& out);
bool read_value(const Json& value, ScreenLayout::Segment& out);
bool read_value(const Json& value, ScreenLayout::Options& out);
bool read_value(const Json& value, ScreenLayout::Offer& out);
bool read_value(const Json& value, MMRect& out);

}  // namespace veldrune::app
