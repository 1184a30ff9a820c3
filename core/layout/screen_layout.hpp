// The screen layout: where each computer's screens sit relative to the others, in
// millimetres, so that the pointer can leave one computer's screen and enter the next one's.
// One `Layout` lives in the engine, is saved as "screen-layout.json" in the data folder and
// travels whole between computers. Plain values and pure functions; no locks, no threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/discovery/heartbeat.hpp"  // ScreenSizes, read_screen_sizes, screen_sizes_json
#include "core/json.hpp"
#include "core/time.hpp"

namespace veldrune {

inline constexpr std::size_t kMaxLayoutComputers = 32;
inline constexpr std::size_t kMaxLayoutIdUnits = 64;      // author and node ids, UTF-16 units
inline constexpr std::size_t kMaxLayoutKeyUnits = 512;    // identity key texts
inline constexpr std::size_t kMaxShortcutUnits = 64;      // option shortcut texts
inline constexpr std::int64_t kMaxPlacementMm = 100'000;  // |x| and |y|
inline constexpr std::int32_t kMaxCornerPx = 400;
// A layout file larger than this is not read at all (a real one is a few kilobytes).
inline constexpr std::uintmax_t kMaxLayoutFileBytes = 1 << 20;

// Where one computer's screens sit: an offset in millimetres added to its own screen
// rectangles, and the identity key of the computer that was placed, so that a new computer
// taking over an old node id is not trusted with the old place.
struct Placement {
  std::int64_t x = 0;  // -100000..=100000
  std::int64_t y = 0;
  std::string key;  // identity key text; may be empty
  friend bool operator==(const Placement&, const Placement&) = default;
};

// Crossing options shared by every computer of a layout.
struct LayoutOptions {
  std::string keep_local_shortcut = "ScrollLock";
  std::string find_pointer_shortcut = "Ctrl+Alt+F";
  std::int32_t corner_px = 40;  // 0..=400
  bool no_cross_while_button = true;
  bool avoid_corners = true;
  bool flash_on_cross = false;
  friend bool operator==(const LayoutOptions&, const LayoutOptions&) = default;
};

LayoutOptions default_layout_options();

// One arrangement. The empty layout (the default value) places nobody; with fewer than two
// placements every screen edge is a wall.
struct Layout {
  std::int64_t version = 0;  // ticks of the change; never negative
  std::string author;        // node id of the computer whose user made it; may be empty
  // Node id as written -> placement, iterated in byte order of the node id; at most 32.
  std::map<std::string, Placement> placements;
  LayoutOptions options;
  ScreenSizes screens;               // per screen key: name, size and rotation set by the user
  std::int64_t screens_version = 0;  // ticks of the last change of `screens`; 0 when never
  friend bool operator==(const Layout&, const Layout&) = default;
};

// Reads a layout, refusing with the first fault: "layout: not an object", "version: not a
// number", "version: out of range", "author: not a string", "layout: author too long",
// "layout: placements: not an object", "layout: too many computers", "layout: bad
// placement", "x: ..." / "y: ..." (as for version), "key: not a string", "layout: key too
// long". Options, screens and screens_version never refuse: what does not read keeps its
// default.
std::expected<Layout, std::string> read_layout(const nlohmann::json& value);

// Each option from the object over `base`; members of the wrong kind keep the base value.
LayoutOptions read_layout_options(const nlohmann::json& object, const LayoutOptions& base);

// Members in the order version, author, placements, options, screens (only when not empty),
// screens_version (only when above 0).
J layout_json(const Layout& layout);
J layout_options_json(const LayoutOptions& options);

// "screen-layout.json" in the data folder.
std::filesystem::path screen_layout_path(const std::filesystem::path& data_dir);

// The file's layout; the empty layout when it is missing, too large, unreadable, not JSON or
// refused. Logs nothing and never touches the file.
Layout load_screen_layout(const std::filesystem::path& path);
// Writes the layout indented, atomically, owner-only; the error is the system's text.
std::expected<void, std::string> save_screen_layout(const Layout& layout,
                                                    const std::filesystem::path& path);

// The first placement (map order) whose node id equals `node_id` ignoring case.
const Placement* layout_placement(const Layout& layout, std::string_view node_id);
bool layout_has_placement(const Layout& layout, std::string_view node_id);
// At least two placements, one of them this node: a layout of one computer includes nobody.
bool layout_includes(const Layout& layout, std::string_view node_id);
// The key is not empty and equals the node's placement key byte for byte.
bool layout_key_matches(const Layout& layout, std::string_view node_id, std::string_view key);
// Ordered by version, then by the author's bytes (a longer text with an equal beginning is
// greater).
bool layout_is_newer(const Layout& a, const Layout& b);

// The version of a new arrangement: now, or the previous version + 1 when the clock is not
// ahead of it. The same rule serves screens_version.
std::int64_t next_layout_version(std::int64_t previous, Ticks now);

}  // namespace veldrune
