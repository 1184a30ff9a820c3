// The settings application's two layout-changing words, read and checked before anything is
// changed: `layout_set` (where each computer sits, by placement or by screen position, and the
// crossing options) and `screen_set` (one screen's name, size and rotation). Each answers the
// new layout or the sentence the user sees.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout/layout_geometry.hpp"
#include "core/layout/screen_layout.hpp"
#include "core/time.hpp"

namespace veldrune {

// A discovered computer as layout_set needs it.
struct LayoutCandidate {
  std::string node_id;  // as announced
  std::string machine_name;
  std::uint32_t layout = 0;  // layout support announced
  std::string key;           // identity key announced
};

struct LayoutSetContext {
  Layout current;
  std::string own_node_id;
  std::string own_key;
  // The current geometry's screens (for positions given per screen).
  std::vector<GeoScreen> screens;
  std::function<std::optional<LayoutCandidate>(std::string_view node_id)> find_peer;
  // The announced key is not a valid key, or the trusted computers pin another one.
  std::function<bool(const LayoutCandidate&)> identity_changed;
  // The computer may be placed here as far as desks go.
  std::function<bool(const LayoutCandidate&)> allowed_by_desk;
  Ticks now = 0;
};

// The new layout (authored here, version after the current one) or the refusal.
std::expected<Layout, std::string> build_layout_set(std::string_view argument,
                                                    const LayoutSetContext& context);

std::expected<Layout, std::string> build_screen_set(std::string_view argument,
                                                    const Layout& current,
                                                    const std::string& own_node_id, Ticks now);

}  // namespace veldrune
