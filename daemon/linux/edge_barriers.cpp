#include "daemon/linux/edge_barriers.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

namespace veldrune {
namespace {

bool vertical(std::uint8_t edge) { return edge == kEdgeLeft || edge == kEdgeRight; }

// The pixel just outside the edge, across it.
std::int64_t outside(const CrossingEdge& e) {
  return e.edge == kEdgeLeft || e.edge == kEdgeTop ? std::int64_t{e.line} - 1 : e.line;
}

}  // namespace

std::vector<BarrierLine> barrier_lines(const std::vector<CrossingEdge>& edges,
                                       const std::vector<ScreenRect>& screens) {
  std::vector<BarrierLine> lines;
  for (const CrossingEdge& e : edges) {
    if (e.end < e.start) continue;
    // Pieces of [start, end] covered by a local screen on the other side.
    std::vector<std::pair<std::int64_t, std::int64_t>> covered;
    const std::int64_t across = outside(e);
    for (const ScreenRect& r : screens) {
      if (vertical(e.edge) ? r.contains(across, r.y) : r.contains(r.x, across)) {
        std::int64_t from = vertical(e.edge) ? r.y : r.x;
        std::int64_t length = vertical(e.edge) ? r.height : r.width;
        covered.emplace_back(from, from + length - 1);
      }
    }
    std::sort(covered.begin(), covered.end());
    std::int64_t next = e.start;
    auto add = [&](std::int64_t from, std::int64_t to) {
      if (to < from) return;
      BarrierLine line;
      const auto a = static_cast<std::int32_t>(from), b = static_cast<std::int32_t>(to);
      switch (e.edge) {
        case kEdgeLeft:
          line = {e.line, a, e.line, b, BarrierPositiveX, e};
          break;
        case kEdgeRight:
          line = {e.line, a, e.line, b, BarrierNegativeX, e};
          break;
        case kEdgeTop:
          line = {a, e.line, b, e.line, BarrierPositiveY, e};
          break;
        default:
          line = {a, e.line, b, e.line, BarrierNegativeY, e};
          break;
      }
      lines.push_back(line);
    };
    for (const auto& [from, to] : covered) {
      if (to < next) continue;
      if (from > e.end) break;
      add(next, std::min<std::int64_t>(from - 1, e.end));
      next = to + 1;
    }
    add(next, e.end);
  }
  return lines;
}

const CrossingEdge* crossing_edge_at(const std::vector<CrossingEdge>& edges, std::uint8_t side,
                                     std::int32_t x, std::int32_t y) {
  for (const CrossingEdge& e : edges) {
    if (e.edge != side) continue;
    // The pointer's own pixel: the line itself for left and top, the one before it otherwise.
    std::int64_t at_line = side == kEdgeLeft || side == kEdgeTop ? e.line : std::int64_t{e.line} - 1;
    std::int64_t across = vertical(side) ? x : y;
    std::int64_t along = vertical(side) ? y : x;
    if (across == at_line && along >= e.start && along <= e.end) return &e;
  }
  return nullptr;
}

}  // namespace veldrune
