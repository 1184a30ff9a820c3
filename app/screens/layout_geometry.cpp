#include "app/screens/layout_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace veldrune::app {

Rect Rect::moved(LayoutPoint by) const {
  if (null) return *this;
  return {x + by.x, y + by.y, w, h};
}

Rect Rect::intersected(const Rect& other) const {
  if (null || other.null) return none();
  double x0 = std::max(minX(), other.minX());
  double x1 = std::min(maxX(), other.maxX());
  double y0 = std::max(minY(), other.minY());
  double y1 = std::min(maxY(), other.maxY());
  if (x0 > x1 || y0 > y1) return none();
  return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::united(const Rect& other) const {
  if (null) return other;
  if (other.null) return *this;
  double x0 = std::min(minX(), other.minX());
  double y0 = std::min(minY(), other.minY());
  return {x0, y0, std::max(maxX(), other.maxX()) - x0, std::max(maxY(), other.maxY()) - y0};
}

Rect union_of(const std::vector<Rect>& rects) {
  Rect all = Rect::none();
  for (const Rect& r : rects) all = all.united(r);
  return all;
}

double round_mm(double mm) { return std::round(mm); }

namespace {

LayoutPoint rounded(LayoutPoint p) { return {round_mm(p.x), round_mm(p.y)}; }

// Keeps the smaller shift; on a tie the one found first.
void consider(std::optional<double>& best, double shift) {
  if (std::abs(shift) > LayoutGeometry::snap) return;
  if (!best || std::abs(shift) < std::abs(*best)) best = shift;
}

}  // namespace

std::vector<Rect> LayoutGeometry::moved(const std::vector<Rect>& rects, LayoutPoint to) {
  std::vector<Rect> out;
  out.reserve(rects.size());
  for (const Rect& r : rects) out.push_back(r.moved(to));
  return out;
}

bool LayoutGeometry::overlaps(const std::vector<Rect>& rects, LayoutPoint at,
                              const std::vector<Rect>& others) {
  for (const Rect& r : moved(rects, at)) {
    for (const Rect& o : others) {
      Rect common = r.intersected(o);
      if (!common.null && common.width() > tolerance && common.height() > tolerance) return true;
    }
  }
  return false;
}

LayoutPoint LayoutGeometry::snapped(const std::vector<Rect>& rects, LayoutPoint at,
                                    const std::vector<Rect>& others) {
  std::optional<double> dx, dy;
  for (const Rect& r : moved(rects, at)) {
    for (const Rect& o : others) {
      if (r.minY() < o.maxY() + snap && r.maxY() > o.minY() - snap) {
        for (double d :
             {o.maxX() - r.minX(), o.minX() - r.maxX(), o.minX() - r.minX(), o.maxX() - r.maxX()}) {
          consider(dx, d);
        }
      }
      if (r.minX() < o.maxX() + snap && r.maxX() > o.minX() - snap) {
        for (double d :
             {o.maxY() - r.minY(), o.minY() - r.maxY(), o.minY() - r.minY(), o.maxY() - r.maxY()}) {
          consider(dy, d);
        }
      }
    }
  }
  return {at.x + dx.value_or(0), at.y + dy.value_or(0)};
}

std::optional<LayoutPoint> LayoutGeometry::resolve(const std::vector<Rect>& rects,
                                                   LayoutPoint desired,
                                                   const std::vector<Rect>& others) {
  LayoutPoint first = rounded(snapped(rects, desired, others));
  if (!overlaps(rects, first, others)) return first;

  std::vector<LayoutPoint> candidates;
  for (const Rect& r : rects) {
    for (const Rect& o : others) {
      for (LayoutPoint c : {LayoutPoint{o.minX() - r.maxX(), desired.y},
                            LayoutPoint{o.maxX() - r.minX(), desired.y},
                            LayoutPoint{desired.x, o.minY() - r.maxY()},
                            LayoutPoint{desired.x, o.maxY() - r.minY()}}) {
        candidates.push_back(rounded(snapped(rects, c, others)));
        candidates.push_back(rounded(c));
      }
    }
  }
  auto distance = [&](LayoutPoint p) { return std::hypot(p.x - desired.x, p.y - desired.y); };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](LayoutPoint a, LayoutPoint b) { return distance(a) < distance(b); });
  for (LayoutPoint c : candidates) {
    if (!overlaps(rects, c, others)) return c;
  }
  return std::nullopt;
}

LayoutPoint LayoutGeometry::nextFree(const std::vector<Rect>& rects,
                                     const std::vector<Rect>& others) {
  if (others.empty()) return {0, 0};
  Rect all = union_of(others);
  double left = 0;
  if (!rects.empty()) {
    left = rects.front().minX();
    for (const Rect& r : rects) left = std::min(left, r.minX());
  }
  LayoutPoint at{all.maxX() - left, all.minY()};
  return resolve(rects, at, others).value_or(at);
}

std::vector<Segment> shared_edges(const std::vector<std::pair<std::string, Rect>>& rects) {
  std::vector<Segment> out;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    for (std::size_t j = i + 1; j < rects.size(); ++j) {
      const auto& [ga, a] = rects[i];
      const auto& [gb, b] = rects[j];
      if (ga == gb) continue;
      double y0 = std::max(a.minY(), b.minY());
      double y1 = std::min(a.maxY(), b.maxY());
      if (std::abs(a.maxX() - b.minX()) <= 1 && y1 - y0 > 1) {
        out.push_back({{a.maxX(), y0}, {a.maxX(), y1}});
      }
      if (std::abs(b.maxX() - a.minX()) <= 1 && y1 - y0 > 1) {
        out.push_back({{b.maxX(), y0}, {b.maxX(), y1}});
      }
      double x0 = std::max(a.minX(), b.minX());
      double x1 = std::min(a.maxX(), b.maxX());
      if (std::abs(a.maxY() - b.minY()) <= 1 && x1 - x0 > 1) {
        out.push_back({{x0, a.maxY()}, {x1, a.maxY()}});
      }
      if (std::abs(b.maxY() - a.minY()) <= 1 && x1 - x0 > 1) {
        out.push_back({{x0, b.maxY()}, {x1, b.maxY()}});
      }
    }
  }
  return out;
}

QPointF Viewport::point(LayoutPoint mm) const {
  return {(mm.x - origin.x) * scale, (mm.y - origin.y) * scale};
}

LayoutPoint Viewport::mm(QPointF point) const {
  return {origin.x + point.x() / scale, origin.y + point.y() / scale};
}

Rect Viewport::padded(const Rect& r, double pad) {
  Rect base = r.empty() ? Rect{0, 0, 1400, 500} : Rect{r.minX(), r.minY(), r.width(), r.height()};
  double grow = std::max(std::max(base.w, base.h) * pad, 30.0);
  return {base.x - grow, base.y - grow, base.w + 2 * grow, base.h + 2 * grow};
}

Viewport Viewport::centred(const Rect& r, QSizeF size, double scale) {
  return {{r.midX() - size.width() / scale * 0.5, r.midY() - size.height() / scale * 0.5}, scale};
}

Viewport Viewport::fitting(const Rect& r, QSizeF size, double pad) {
  Rect p = padded(r, pad);
  double k = std::max(std::min(size.width() / p.width(), size.height() / p.height()), 0.01);
  return centred(p, size, k);
}

}  // namespace veldrune::app
