#include "core/layout/layout_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace veldrune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The open ranges (a0, a0 + an) and (b0, b0 + bn) share at least one point.
bool overlap(std::int64_t a0, std::int64_t an, std::int64_t b0, std::int64_t bn) {
  return std::max(a0, b0) < std::min(a0 + an, b0 + bn);
}

// min and max that pass over values that are not numbers.
double min_num(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}
double max_num(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

std::int32_t saturate32(double v) {
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// The pixel of a millimetre coordinate along one axis of a screen.
std::int32_t axis_px(double mm, double origin_mm, double mm_per_px, std::int32_t p0,
                     std::int32_t length) {
  double offset = std::floor((mm - origin_mm) / mm_per_px);
  if (std::isnan(offset)) return p0;
  std::int64_t px = std::int64_t{p0} + saturate32(offset);
  px = std::clamp<std::int64_t>(px, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max());
  std::int64_t last = std::int64_t{p0} + std::max(length, 1) - 1;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(px, p0, last));
}

struct Local {
  const ScreenInfo* info;
  double mm_x, mm_y;  // per pixel
  double w_mm, h_mm;
  double x = kNaN, y = kNaN;
  bool placed = false;
};

// Places L against M when one of the four touching rules fits (pixel rectangles).
bool place_against(Local& l, const Local& m) {
  const ScreenInfo& lp = *l.info;
  const ScreenInfo& mp = *m.info;
  const std::int64_t mr = std::int64_t{mp.x} + mp.width, mb = std::int64_t{mp.y} + mp.height;
  const std::int64_t lr = std::int64_t{lp.x} + lp.width, lb = std::int64_t{lp.y} + lp.height;
  const bool rows = overlap(lp.y, lp.height, mp.y, mp.height);
  const bool columns = overlap(lp.x, lp.width, mp.x, mp.width);
  if (mr == lp.x && rows) {
    l.x = m.x + m.w_mm;
    l.y = m.y + double(std::int64_t{lp.y} - mp.y) * m.mm_y;
  } else if (lr == mp.x && rows) {
    l.x = m.x - l.w_mm;
    l.y = m.y + double(std::int64_t{lp.y} - mp.y) * m.mm_y;
  } else if (mb == lp.y && columns) {
    l.x = m.x + double(std::int64_t{lp.x} - mp.x) * m.mm_x;
    l.y = m.y + m.h_mm;
  } else if (lb == mp.y && columns) {
    l.x = m.x + double(std::int64_t{lp.x} - mp.x) * m.mm_x;
    l.y = m.y - l.h_mm;
  } else {
    return false;
  }
  l.placed = true;
  return true;
}

// One computer's screens in millimetres, its arrangement starting at (0, 0).
std::vector<Local> arrange(const std::vector<ScreenInfo>& screens) {
  std::vector<Local> out;
  for (const ScreenInfo& s : screens) {
    if (s.width <= 0 || s.height <= 0) continue;
    auto [mx, my] = mm_per_pixel(s);
    out.push_back({&s, mx, my, mx * s.width, my * s.height});
  }
  if (out.empty()) return out;
  std::size_t anchor = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (rect_contains_px({out[i].info->x, out[i].info->y, out[i].info->width,
                          out[i].info->height},
                         0, 0)) {
      anchor = i;
      break;
    }
  }
  out[anchor].x = 0, out[anchor].y = 0, out[anchor].placed = true;
  for (bool any = true; any;) {
    any = false;
    for (Local& l : out) {
      if (l.placed) continue;
      for (const Local& m : out) {
        if (&m != &l && m.placed && place_against(l, m)) {
          any = true;
          break;
        }
      }
    }
  }
  const Local& a = out[anchor];
  double min_x = kNaN, min_y = kNaN;
  for (Local& l : out) {
    if (!l.placed) {
      l.x = double(std::int64_t{l.info->x} - a.info->x) * a.mm_x;
      l.y = double(std::int64_t{l.info->y} - a.info->y) * a.mm_y;
    }
    min_x = min_num(min_x, l.x);
    min_y = min_num(min_y, l.y);
  }
  for (Local& l : out) {
    l.x -= min_x;
    l.y -= min_y;
  }
  return out;
}

// Trims the corners off and adds the segment when something is left.
void add_segment(std::vector<CrossingSegment>& segments, const Layout& layout,
                 const GeoScreen& from, const GeoScreen& to, std::uint8_t edge, double position,
                 double start, double end) {
  if (layout.options.avoid_corners) {
    double along = (edge == kEdgeTop || edge == kEdgeBottom) ? from.mm_x : from.mm_y;
    double inset = std::max(layout.options.corner_px, 0) * along;
    start += inset;
    end -= inset;
  }
  if (!(end > start)) return;
  segments.push_back({from.node_id, from.screen.id, to.node_id, to.screen.id, position, start,
                      end, edge});
}

void join(std::vector<CrossingSegment>& segments, const Layout& layout, const GeoScreen& a,
          const GeoScreen& b) {
  const MmRect& ra = a.layout;
  const MmRect& rb = b.layout;
  if (std::abs(ra.x + ra.w - rb.x) <= kJoinGapMm) {
    double top = max_num(ra.y, rb.y), bottom = min_num(ra.y + ra.h, rb.y + rb.h);
    if (bottom - top >= kMinSharedEdgeMm) {
      add_segment(segments, layout, a, b, kEdgeRight, ra.x + ra.w, top, bottom);
      add_segment(segments, layout, b, a, kEdgeLeft, rb.x, top, bottom);
    }
  }
  if (std::abs(ra.y + ra.h - rb.y) <= kJoinGapMm) {
    double left = max_num(ra.x, rb.x), right = min_num(ra.x + ra.w, rb.x + rb.w);
    if (right - left >= kMinSharedEdgeMm) {
      add_segment(segments, layout, a, b, kEdgeBottom, ra.y + ra.h, left, right);
      add_segment(segments, layout, b, a, kEdgeTop, rb.y, left, right);
    }
  }
}

// Squared pixel distance from the point to the rectangle (0 inside).
double distance_sq(const ScreenInfo& s, std::int32_t x, std::int32_t y) {
  auto outside = [](std::int64_t p, std::int64_t p0, std::int64_t n) -> double {
    std::int64_t last = p0 + n - 1;
    if (p < p0) return double(p0 - p);
    if (p > last) return double(p - last);
    return 0;
  };
  double dx = outside(x, s.x, s.width), dy = outside(y, s.y, s.height);
  return dx * dx + dy * dy;
}

std::int32_t clamp_to(std::int32_t p, std::int32_t p0, std::int32_t n) {
  std::int64_t last = std::int64_t{p0} + std::max(n, 1) - 1;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(p, p0, last));
}

}  // namespace

const char* edge_name(std::uint8_t edge) {
  switch (edge) {
    case kEdgeLeft:
      return "left";
    case kEdgeTop:
      return "top";
    case kEdgeRight:
      return "right";
    default:
      return "bottom";
  }
}

std::optional<std::uint8_t> edge_code(std::string_view name) {
  for (std::uint8_t edge = 0; edge < 4; ++edge) {
    if (name == edge_name(edge)) return edge;
  }
  return std::nullopt;
}

ScreenGeometry layout_geometry(const Layout& layout,
                               const std::vector<ComputerScreens>& computers) {
  ScreenGeometry geometry;
  // Screens join only across computers; node ids that differ in case alone are one computer.
  // Compared once per pair of computers here, not once per pair of screens below.
  std::vector<std::size_t> computer_of;
  for (std::size_t c = 0; c < computers.size(); ++c) {
    const ComputerScreens& computer = computers[c];
    std::size_t same = c;
    for (std::size_t k = 0; k < c; ++k) {
      if (eq_ignore_case(computers[k].node_id, computer.node_id)) {
        same = k;
        break;
      }
    }
    const Placement* placement = layout_placement(layout, computer.node_id);
    for (const Local& l : arrange(computer.screens)) {
      GeoScreen g;
      g.node_id = computer.node_id;
      g.screen = *l.info;
      g.local = {l.x, l.y, l.w_mm, l.h_mm};
      g.layout = g.local;
      g.placed = placement != nullptr;
      if (placement) {
        g.layout.x += double(placement->x);
        g.layout.y += double(placement->y);
      }
      g.mm_x = l.mm_x;
      g.mm_y = l.mm_y;
      geometry.screens.push_back(std::move(g));
      computer_of.push_back(same);
    }
  }
  // Every pair of screens is asked whether they touch; a compact copy of the edges keeps that
  // question in the cache for hundreds of screens.
  struct Edges {
    double left, top, right, bottom;
  };
  const auto& s = geometry.screens;
  std::vector<Edges> edges;
  edges.reserve(s.size());
  for (const GeoScreen& g : s) {
    edges.push_back({g.layout.x, g.layout.y, g.layout.x + g.layout.w, g.layout.y + g.layout.h});
  }
  auto may_touch = [](const Edges& a, const Edges& b) {
    auto near = [](double p, double q) { return std::abs(p - q) <= kJoinGapMm; };
    return near(a.right, b.left) || near(b.right, a.left) || near(a.bottom, b.top) ||
           near(b.bottom, a.top);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!s[i].placed) continue;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (!s[j].placed || computer_of[i] == computer_of[j] || !may_touch(edges[i], edges[j])) {
        continue;
      }
      join(geometry.segments, layout, s[i], s[j]);
      join(geometry.segments, layout, s[j], s[i]);
    }
  }
  return geometry;
}

std::optional<CrossTarget> cross_target(const ScreenGeometry& geometry, std::string_view node_id,
                                        std::string_view screen_id, std::uint8_t edge,
                                        std::int32_t x, std::int32_t y) {
  const GeoScreen* source = nullptr;
  if (!screen_id.empty()) source = find_geo_screen(geometry.screens, node_id, screen_id);
  if (source == nullptr) {
    for (const GeoScreen& g : geometry.screens) {
      if (eq_ignore_case(g.node_id, node_id) &&
          rect_contains_px({g.screen.x, g.screen.y, g.screen.width, g.screen.height}, x, y)) {
        source = &g;
        break;
      }
    }
  }
  if (source == nullptr) {
    double best = 0;
    for (const GeoScreen& g : geometry.screens) {
      if (!eq_ignore_case(g.node_id, node_id)) continue;
      double d = distance_sq(g.screen, x, y);
      if (source == nullptr || d < best) source = &g, best = d;
    }
  }
  if (source == nullptr || !source->placed) return std::nullopt;
  const ScreenInfo& from = source->screen;
  x = clamp_to(x, from.x, from.width);
  y = clamp_to(y, from.y, from.height);
  const double mx = double(std::int64_t{x} - from.x) * source->mm_x + source->layout.x;
  const double my = double(std::int64_t{y} - from.y) * source->mm_y + source->layout.y;
  const double along = (edge == kEdgeLeft || edge == kEdgeRight) ? my : mx;
  const CrossingSegment* segment = nullptr;
  for (const CrossingSegment& c : geometry.segments) {
    if (eq_ignore_case(c.from_node, node_id) && c.from_screen == from.id && c.edge == edge &&
        c.start <= along && along <= c.end) {
      segment = &c;
      break;
    }
  }
  if (segment == nullptr) return std::nullopt;
  const GeoScreen* to = find_geo_screen(geometry.screens, segment->to_node, segment->to_screen);
  if (to == nullptr) return std::nullopt;
  const ScreenInfo& t = to->screen;
  std::int32_t inset = 0;
  if (t.width >= 2 && t.height >= 2) inset = std::min({2, (t.width - 1) / 2, (t.height - 1) / 2});
  CrossTarget target{to->node_id, t.id, 0, 0};
  switch (edge) {
    case kEdgeLeft:
      target.x = static_cast<std::int32_t>(std::int64_t{t.x} + t.width - 1 - inset);
      target.y = mm_to_screen_px(*to, to->layout.x, my).second;
      break;
    case kEdgeRight:
      target.x = static_cast<std::int32_t>(std::int64_t{t.x} + inset);
      target.y = mm_to_screen_px(*to, to->layout.x, my).second;
      break;
    case kEdgeTop:
      target.y = static_cast<std::int32_t>(std::int64_t{t.y} + t.height - 1 - inset);
      target.x = mm_to_screen_px(*to, mx, to->layout.y).first;
      break;
    default:
      target.y = static_cast<std::int32_t>(std::int64_t{t.y} + inset);
      target.x = mm_to_screen_px(*to, mx, to->layout.y).first;
      break;
  }
  return target;
}

std::pair<std::int32_t, std::int32_t> mm_to_screen_px(const GeoScreen& screen, double mx,
                                                      double my) {
  const ScreenInfo& s = screen.screen;
  return {axis_px(mx, screen.layout.x, screen.mm_x, s.x, s.width),
          axis_px(my, screen.layout.y, screen.mm_y, s.y, s.height)};
}

const GeoScreen* find_geo_screen(const std::vector<GeoScreen>& screens, std::string_view node_id,
                                 std::string_view screen_id) {
  for (const GeoScreen& g : screens) {
    if (eq_ignore_case(g.node_id, node_id) && g.screen.id == screen_id) return &g;
  }
  return nullptr;
}

std::pair<bool, double> segment_point(double origin_mm, double mm_per_px,
                                      const CrossingSegment& segment, std::int64_t offset) {
  double position = origin_mm + double(offset) * mm_per_px;
  return {segment.start <= position && position <= segment.end, position};
}

std::vector<CaptureEdge> capture_edges(const ScreenGeometry& geometry, std::string_view node_id) {
  std::vector<CaptureEdge> edges;
  for (const CrossingSegment& c : geometry.segments) {
    if (!eq_ignore_case(c.from_node, node_id)) continue;
    const GeoScreen* g = find_geo_screen(geometry.screens, node_id, c.from_screen);
    if (g == nullptr) continue;
    const ScreenInfo& s = g->screen;
    const bool vertical = c.edge == kEdgeLeft || c.edge == kEdgeRight;
    const std::int64_t o = vertical ? s.y : s.x;
    const std::int64_t n = vertical ? s.height : s.width;
    const double m = vertical ? g->mm_y : g->mm_x;
    const double origin = vertical ? g->layout.y : g->layout.x;
    if (n <= 0 || !(m > 0)) continue;
    auto inside = [&](std::int64_t i) { return segment_point(origin, m, c, i).first; };
    double from = std::ceil((c.start - origin) / m);
    std::int64_t f = std::isnan(from) ? 0 : static_cast<std::int64_t>(std::clamp(from, 0.0, double(n)));
    while (f > 0 && inside(f - 1)) --f;
    while (f < n && !inside(f)) ++f;
    double to = std::floor((c.end - origin) / m);
    std::int64_t l = std::isnan(to) ? n - 1 : static_cast<std::int64_t>(std::clamp(to, -1.0, double(n - 1)));
    while (l < n - 1 && inside(l + 1)) ++l;
    while (l >= 0 && !inside(l)) --l;
    if (f >= n || l < f) continue;
    std::int64_t line = 0;
    switch (c.edge) {
      case kEdgeLeft:
        line = s.x;
        break;
      case kEdgeTop:
        line = s.y;
        break;
      case kEdgeRight:
        line = std::int64_t{s.x} + s.width;
        break;
      default:
        line = std::int64_t{s.y} + s.height;
        break;
    }
    edges.push_back({s.id, saturate32(double(line)), saturate32(double(o + f)),
                     saturate32(double(o + l)), c.edge});
  }
  return edges;
}

SharedMonitorAnswer redirect_to_shown(const std::vector<GeoScreen>& screens,
                                      const CrossTarget& target,
                                      const std::function<bool(const GeoScreen&)>& is_shown) {
  SharedMonitorAnswer answer;
  const GeoScreen* t = find_geo_screen(screens, target.node_id, target.screen_id);
  if (t == nullptr) return answer;
  answer.target = target;
  const std::string& key = t->screen.shared_key;
  answer.shared_key = key;
  if (key.empty()) {
    answer.kind = SharedMonitorAnswer::kUnchanged;
    return answer;
  }
  for (const GeoScreen& s : screens) {
    if (s.screen.shared_key != key || !is_shown(s)) continue;
    if (eq_ignore_case(s.node_id, target.node_id)) {
      answer.kind = SharedMonitorAnswer::kUnchanged;
      return answer;
    }
    const ScreenInfo& tr = t->screen;
    const ScreenInfo& sr = s.screen;
    auto relative = [](std::int32_t p, std::int32_t p0, std::int32_t n) {
      double span = n < 2 ? 1.0 : double(n);
      return double(std::int64_t{clamp_to(p, p0, n)} - p0) / span;
    };
    auto scaled = [](double f, std::int32_t p0, std::int32_t n) {
      return clamp_to(saturate32(double(p0) + std::floor(double(n) * f)), p0, n);
    };
    answer.kind = SharedMonitorAnswer::kRedirected;
    answer.target = {s.node_id, sr.id, scaled(relative(target.x, tr.x, tr.width), sr.x, sr.width),
                     scaled(relative(target.y, tr.y, tr.height), sr.y, sr.height)};
    return answer;
  }
  answer.kind = SharedMonitorAnswer::kNoneShown;
  return answer;
}

}  // namespace veldrune
