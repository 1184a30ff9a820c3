#include "core/layout/layout_words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/json.hpp"
#include "core/text.hpp"

namespace veldrune {
namespace {

using Json = nlohmann::json;

std::optional<double> json_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// A JSON number, or a text holding one (blanks around it allowed).
std::optional<double> number_or_numeric_text(const Json& value) {
  if (auto n = json_number(value)) return n;
  if (!value.is_string()) return std::nullopt;
  std::string text = trim_text(value.get_ref<const std::string&>());
  double out = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) {
    return std::nullopt;
  }
  return out;
}

bool flag(const Json& object, const char* key) {
  const Json* v = json_member(object, key);
  return v && ((v->is_boolean() && v->get<bool>()) ||
               (v->is_string() && v->get_ref<const std::string&>() == "true"));
}

// Positions given per screen become placements: a computer goes where its first listed screen
// puts it, less that screen's offset within the computer.
std::expected<Json, std::string> placements_from_screens(const Json& screens,
                                                         const LayoutSetContext& context) {
  Json placements = Json::object();
  for (const auto& [node_id, placement] : context.current.placements) {
    placements[node_id] = {{"x", placement.x}, {"y", placement.y}};
  }
  std::vector<std::string> done;
  for (const GeoScreen& g : context.screens) {
    bool seen = std::any_of(done.begin(), done.end(),
                            [&](const std::string& id) { return eq_ignore_case(id, g.node_id); });
    if (seen) continue;
    const Json* entry = json_member(screens, screen_key(g.node_id, g.screen).c_str());
    if (entry == nullptr) continue;
    done.push_back(g.node_id);
    const Json* x = json_member(*entry, "x");
    const Json* y = json_member(*entry, "y");
    auto mx = x ? json_number(*x) : std::nullopt;
    auto my = y ? json_number(*y) : std::nullopt;
    if (!mx || !my) return std::unexpected("A screen's position is missing.");
    // A computer placed under another spelling of its node id keeps one entry.
    std::string name = g.node_id;
    if (const Placement* p = layout_placement(context.current, g.node_id)) {
      for (const auto& [id, placed] : context.current.placements) {
        if (&placed == p) name = id;
      }
    }
    placements[name] = {{"x", round_saturating(*mx - g.local.x)},
                        {"y", round_saturating(*my - g.local.y)}};
  }
  return placements;
}

// A whole number within the placement range.
std::optional<std::int64_t> placement_coordinate(const Json& entry, const char* key) {
  const Json* v = json_member(entry, key);
  auto n = v ? json_number(*v) : std::nullopt;
  if (!n || std::floor(*n) != *n || std::abs(*n) > double(kMaxPlacementMm)) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

}  // namespace

std::expected<Layout, std::string> build_layout_set(std::string_view argument,
                                                    const LayoutSetContext& context) {
  auto parsed = parse_json(argument);
  if (!parsed) return std::unexpected("The screen layout could not be read.");
  Json args = std::move(*parsed);
  if (const Json* screens = json_member(args, "screens"); screens && screens->is_object()) {
    auto placements = placements_from_screens(*screens, context);
    if (!placements) return std::unexpected(placements.error());
    args["placements"] = std::move(*placements);
  }
  const Json* placements = json_member(args, "placements");
  if (placements == nullptr || !placements->is_object()) {
    return std::unexpected("The screen layout has no placements.");
  }
  if (placements->size() > kMaxLayoutComputers) {
    return std::unexpected("Too many computers in the screen layout.");
  }
  Layout next;
  for (const auto& [name, entry] : placements->items()) {
    auto x = placement_coordinate(entry, "x");
    auto y = placement_coordinate(entry, "y");
    if (!x || !y) return std::unexpected("A placement is out of range.");
    std::string node_id, key;
    if (eq_ignore_case(name, context.own_node_id)) {
      node_id = context.own_node_id;
      key = context.own_key;
    } else if (auto peer = context.find_peer ? context.find_peer(name) : std::nullopt) {
      if (peer->layout < 1) {
        return std::unexpected(
            fmt::format("{} needs a newer Veldrune for the screen layout.", peer->machine_name));
      }
      bool placed_now = layout_has_placement(context.current, peer->node_id);
      if (!placed_now && context.allowed_by_desk && !context.allowed_by_desk(*peer)) {
        return std::unexpected(fmt::format("{} is on someone else's desk.", peer->machine_name));
      }
      if (context.identity_changed && context.identity_changed(*peer)) {
        return std::unexpected(fmt::format(
            "{}'s identity changed. Forget it first, then place it again.", peer->machine_name));
      }
      node_id = peer->node_id;
      key = peer->key;
    } else if (const Placement* kept = layout_placement(context.current, name)) {
      node_id = name;
      key = kept->key;
    } else {
      return std::unexpected("That computer is offline.");
    }
    next.placements[node_id] = {*x, *y, key};
  }
  next.options = context.current.options;
  if (const Json* options = json_member(args, "options"); options && options->is_object()) {
    next.options = read_layout_options(*options, context.current.options);
  }
  next.version = next_layout_version(context.current.version, context.now);
  next.author = context.own_node_id;
  next.screens = context.current.screens;
  next.screens_version = context.current.screens_version;
  return next;
}

std::expected<Layout, std::string> build_screen_set(std::string_view argument,
                                                    const Layout& current,
                                                    const std::string& own_node_id, Ticks now) {
  auto parsed = parse_json(argument);
  if (!parsed || !parsed->is_object()) return std::unexpected("That could not be read.");
  const Json& args = *parsed;
  const Json* key_value = json_member(args, "key");
  std::string key = key_value && key_value->is_string()
                        ? trim_text(key_value->get_ref<const std::string&>())
                        : std::string();
  if (key.empty() || utf16_len(key) > 160) return std::unexpected("Which screen?");

  ScreenSize details;
  if (auto it = current.screens.find(key); it != current.screens.end() && !flag(args, "reset")) {
    details = it->second;
  }
  if (const Json* name = json_member(args, "name"); name && name->is_string()) {
    details.name = truncate_utf16(trim_text(name->get_ref<const std::string&>()), 64);
  }
  const Json* width = json_member(args, "width_mm");
  const Json* height = json_member(args, "height_mm");
  if ((width == nullptr) != (height == nullptr)) {
    return std::unexpected("Give both the width and the height.");
  }
  if (width != nullptr) {
    auto w = number_or_numeric_text(*width);
    auto h = number_or_numeric_text(*height);
    if (w && h && *w == 0 && *h == 0) {
      details.w_mm = details.h_mm = 0;
    } else {
      auto in_range = [](std::optional<double> v) { return v && *v >= 20 && *v <= 5000; };
      if (!in_range(w) || !in_range(h)) {
        return std::unexpected("A screen's size is between 20 and 5000 mm.");
      }
      details.w_mm = static_cast<std::uint32_t>(round_saturating(*w));
      details.h_mm = static_cast<std::uint32_t>(round_saturating(*h));
    }
  }
  if (const Json* rotation = json_member(args, "rotation")) {
    auto r = number_or_numeric_text(*rotation);
    if (!r || (*r != 0 && *r != 90 && *r != 180 && *r != 270)) {
      return std::unexpected("Rotation is 0, 90, 180 or 270.");
    }
    details.rotation = static_cast<std::uint32_t>(*r);
  }
  Layout next = current;
  if (details.name.empty() && details.w_mm == 0 && details.h_mm == 0 && details.rotation == 0) {
    next.screens.erase(key);
  } else {
    next.screens[key] = details;
  }
  next.author = own_node_id;
  next.version = next_layout_version(current.version, now);
  next.screens_version = next_layout_version(current.screens_version, now);
  return next;
}

}  // namespace veldrune
