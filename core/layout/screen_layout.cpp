#include "core/layout/screen_layout.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"

namespace veldrune {
namespace {

using Json = nlohmann::json;

const Json* member_of(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer that fits 64 signed bits; none for fractions, texts and anything else.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
  }
  return std::nullopt;
}

// Missing and null read as empty; any other kind is the reader's "not a string".
std::expected<std::string, std::string> text_or_empty(const Json& object, std::string_view key) {
  auto text = json_nullable_str_or(object, key, std::string());
  if (!text) return std::unexpected(std::move(text.error()));
  return text->value_or(std::string());
}

std::expected<Placement, std::string> read_placement(const std::string& name, const Json& value) {
  if (is_blank(name) || utf16_len(name) > kMaxLayoutIdUnits || !value.is_object()) {
    return std::unexpected("layout: bad placement");
  }
  Placement placement;
  auto x = json_int_in_range(value, "x", 0, -kMaxPlacementMm, kMaxPlacementMm);
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = json_int_in_range(value, "y", 0, -kMaxPlacementMm, kMaxPlacementMm);
  if (!y) return std::unexpected(std::move(y.error()));
  auto key = text_or_empty(value, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  if (utf16_len(*key) > kMaxLayoutKeyUnits) return std::unexpected("layout: key too long");
  placement.x = *x;
  placement.y = *y;
  placement.key = std::move(*key);
  return placement;
}

void read_shortcut(const Json& object, std::string_view key, std::string& out) {
  const Json* value = member_of(object, key);
  if (value == nullptr || !value->is_string()) return;
  const auto& text = value->get_ref<const std::string&>();
  if (utf16_len(text) > kMaxShortcutUnits) return;
  out = trim_text(text);
}

void read_flag_option(const Json& object, std::string_view key, bool& out) {
  const Json* value = member_of(object, key);
  if (value != nullptr && value->is_boolean()) out = value->get<bool>();
}

}  // namespace

LayoutOptions default_layout_options() { return LayoutOptions{}; }

LayoutOptions read_layout_options(const Json& object, const LayoutOptions& base) {
  LayoutOptions options = base;
  if (!object.is_object()) return options;
  read_flag_option(object, "no_cross_while_button", options.no_cross_while_button);
  read_flag_option(object, "avoid_corners", options.avoid_corners);
  read_flag_option(object, "flash_on_cross", options.flash_on_cross);
  if (const Json* corner = member_of(object, "corner_px")) {
    if (auto n = whole_number(*corner)) {
      options.corner_px = static_cast<std::int32_t>(std::clamp<std::int64_t>(*n, 0, kMaxCornerPx));
    }
  }
  read_shortcut(object, "keep_local_shortcut", options.keep_local_shortcut);
  read_shortcut(object, "find_pointer_shortcut", options.find_pointer_shortcut);
  return options;
}

std::expected<Layout, std::string> read_layout(const Json& value) {
  if (!value.is_object()) return std::unexpected("layout: not an object");
  Layout layout;
  auto version =
      json_int_in_range(value, "version", 0, 0, std::numeric_limits<std::int64_t>::max());
  if (!version) return std::unexpected(std::move(version.error()));
  layout.version = *version;

  auto author = text_or_empty(value, "author");
  if (!author) return std::unexpected(std::move(author.error()));
  if (utf16_len(*author) > kMaxLayoutIdUnits) return std::unexpected("layout: author too long");
  layout.author = std::move(*author);

  if (const Json* placements = member_of(value, "placements");
      placements && !placements->is_null()) {
    if (!placements->is_object()) return std::unexpected("layout: placements: not an object");
    if (placements->size() > kMaxLayoutComputers) {
      return std::unexpected("layout: too many computers");
    }
    for (auto it = placements->begin(); it != placements->end(); ++it) {
      auto placement = read_placement(it.key(), *it);
      if (!placement) return std::unexpected(std::move(placement.error()));
      layout.placements.emplace(it.key(), std::move(*placement));
    }
  }

  if (const Json* options = member_of(value, "options"); options && options->is_object()) {
    layout.options = read_layout_options(*options, default_layout_options());
  }
  if (const Json* screens = member_of(value, "screens"))
    layout.screens = read_screen_sizes(*screens);
  if (const Json* stamp = member_of(value, "screens_version")) {
    auto n = whole_number(*stamp);
    layout.screens_version = n && *n > 0 ? *n : 0;
  }
  return layout;
}

J layout_options_json(const LayoutOptions& options) {
  return J::object()
      .f("no_cross_while_button", options.no_cross_while_button)
      .f("avoid_corners", options.avoid_corners)
      .f("corner_px", options.corner_px)
      .f("keep_local_shortcut", options.keep_local_shortcut)
      .f("find_pointer_shortcut", options.find_pointer_shortcut)
      .f("flash_on_cross", options.flash_on_cross);
}

J layout_json(const Layout& layout) {
  J placements = J::object();
  for (const auto& [node_id, p] : layout.placements) {
    placements.f(node_id, J::object().f("x", p.x).f("y", p.y).f("key", p.key));
  }
  J out = J::object()
              .f("version", layout.version)
              .f("author", layout.author)
              .f("placements", std::move(placements))
              .f("options", layout_options_json(layout.options));
  if (!layout.screens.empty()) out.f("screens", screen_sizes_json(layout.screens));
  if (layout.screens_version > 0) out.f("screens_version", layout.screens_version);
  return out;
}

std::filesystem::path screen_layout_path(const std::filesystem::path& data_dir) {
  return data_dir / "screen-layout.json";
}

Layout load_screen_layout(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxLayoutFileBytes) return Layout{};
  auto text = read_file(path);
  if (!text) return Layout{};
  auto parsed = parse_json(*text);
  if (!parsed) return Layout{};
  auto layout = read_layout(*parsed);
  return layout ? std::move(*layout) : Layout{};
}

std::expected<void, std::string> save_screen_layout(const Layout& layout,
                                                    const std::filesystem::path& path) {
  return write_file_atomic(path, json_to_pretty_text(layout_json(layout)), 0600);
}

const Placement* layout_placement(const Layout& layout, std::string_view node_id) {
  for (const auto& [id, placement] : layout.placements) {
    if (eq_ignore_case(id, node_id)) return &placement;
  }
  return nullptr;
}

bool layout_has_placement(const Layout& layout, std::string_view node_id) {
  return layout_placement(layout, node_id) != nullptr;
}

bool layout_includes(const Layout& layout, std::string_view node_id) {
  return layout.placements.size() >= 2 && layout_has_placement(layout, node_id);
}

bool layout_key_matches(const Layout& layout, std::string_view node_id, std::string_view key) {
  if (key.empty()) return false;
  const Placement* placement = layout_placement(layout, node_id);
  return placement != nullptr && placement->key == key;
}

bool layout_is_newer(const Layout& a, const Layout& b) {
  if (a.version != b.version) return a.version > b.version;
  // std::string compares as unsigned bytes (char_traits<char>::lt), shorter prefix first.
  return std::string_view(a.author).compare(b.author) > 0;
}

std::int64_t next_layout_version(std::int64_t previous, Ticks now) {
  if (now > previous) return now;
  return previous < std::numeric_limits<std::int64_t>::max() ? previous + 1 : previous;
}

}  // namespace veldrune
