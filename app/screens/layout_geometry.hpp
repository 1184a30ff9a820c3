// The plane of the screens editor: rectangles in millimetres (y growing downward), the rules
// that move, snap and place a rigid group of monitors among the others, and the mapping from
// millimetres to points on the canvas.
#pragma once

#include <QPointF>
#include <QSizeF>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/screen_layout.hpp"

namespace veldrune::app {

// A rectangle that can also be null, the "no rectangle" that a union ignores and a missed
// intersection gives. Two rectangles that only touch intersect in a zero-wide one, which is
// not null. (QRectF calls both null and touching rectangles empty, so it cannot tell these
// apart.)
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool null = false;

  static Rect none() { return {0, 0, 0, 0, true}; }
  static Rect at(LayoutPoint p, MMSize size) { return {p.x, p.y, size.width, size.height}; }

  double minX() const { return w < 0 ? x + w : x; }
  double maxX() const { return w < 0 ? x : x + w; }
  double minY() const { return h < 0 ? y + h : y; }
  double maxY() const { return h < 0 ? y : y + h; }
  double width() const { return w < 0 ? -w : w; }
  double height() const { return h < 0 ? -h : h; }
  double midX() const { return (minX() + maxX()) / 2; }
  double midY() const { return (minY() + maxY()) / 2; }
  // Null, or without area.
  bool empty() const { return null || w == 0 || h == 0; }

  Rect moved(LayoutPoint by) const;
  Rect intersected(const Rect& other) const;
  Rect united(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

// The union of the rectangles; null for none.
Rect union_of(const std::vector<Rect>& rects);

// Halves away from zero, as every position the editor writes.
double round_mm(double mm);

struct LayoutGeometry {
  static constexpr double snap = 10.0;
  static constexpr double tolerance = 1.0;

  static std::vector<Rect> moved(const std::vector<Rect>& rects, LayoutPoint to);
  // The group at `at` covers another rectangle by more than the tolerance both ways.
  static bool overlaps(const std::vector<Rect>& rects, LayoutPoint at,
                       const std::vector<Rect>& others);
  // `at` shifted per axis onto the nearest edge of the others within the snapping distance.
  static LayoutPoint snapped(const std::vector<Rect>& rects, LayoutPoint at,
                             const std::vector<Rect>& others);
  // The whole-millimetre place nearest `desired` where the group overlaps nothing: the snapped
  // point itself, else a place flush against a side of another rectangle; none when every
  // candidate overlaps.
  static std::optional<LayoutPoint> resolve(const std::vector<Rect>& rects, LayoutPoint desired,
                                            const std::vector<Rect>& others);
  // A place right of everything placed, level with its top.
  static LayoutPoint nextFree(const std::vector<Rect>& rects, const std::vector<Rect>& others);
};

using Segment = std::pair<LayoutPoint, LayoutPoint>;
// The lines along which rectangles of different groups touch (within 1 mm, over more than
// 1 mm): where the pointer can cross between them.
std::vector<Segment> shared_edges(const std::vector<std::pair<std::string, Rect>>& rects);

// How the plane is drawn: the point at the canvas's top-left corner, and points per mm.
struct Viewport {
  LayoutPoint origin;
  double scale = 1;

  QPointF point(LayoutPoint mm) const;
  LayoutPoint mm(QPointF point) const;
  // `r` (or 1400 x 500 mm at the origin when it has no area) with a margin of `pad` times its
  // longer side, at least 30 mm, on every side.
  static Rect padded(const Rect& r, double pad = 0.05);
  static Viewport centred(const Rect& r, QSizeF size, double scale);
  static Viewport fitting(const Rect& r, QSizeF size, double pad = 0.05);
  bool operator==(const Viewport&) const = default;
};

}  // namespace veldrune::app
