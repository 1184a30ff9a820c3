#include "app/screens/desk_layout.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace veldrune::app {

std::int64_t whole_mm(double mm) { return static_cast<std::int64_t>(round_mm(mm)); }

std::vector<Rect> DeskGroup::rectList() const {
  std::vector<Rect> list;
  for (const std::string& key : keys) {
    if (auto it = rects.find(key); it != rects.end()) list.push_back(it->second);
  }
  return list;
}

MMSize DeskGroup::size() const {
  Rect all = union_of(rectList());
  if (all.null) return {0, 0};
  return {all.maxX(), all.maxY()};
}

std::string node_key(std::string node_id) {
  std::transform(node_id.begin(), node_id.end(), node_id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return node_id;
}

namespace {

struct Sets {
  std::vector<std::size_t> parent;

  explicit Sets(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::size_t find(std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(std::size_t a, std::size_t b) { parent[find(b)] = find(a); }
};

// The screen of `computer` that is the monitor, by key, then by shared key or node/id among
// unkeyed screens, then by name among unkeyed screens.
const ScreenLayout::Screen* screen_of(const ScreenLayout::Computer& computer,
                                      const DeskScreen& monitor) {
  for (const auto& s : computer.screens) {
    if (!s.key.empty() && s.key == monitor.key) return &s;
  }
  const std::string owner = node_key(computer.node_id) + "/";
  for (const auto& s : computer.screens) {
    if (!s.key.empty()) continue;
    if (!s.shared_key.empty() && s.shared_key == monitor.key) return &s;
    if (owner + s.id == monitor.key) return &s;
  }
  if (monitor.name.empty()) return nullptr;
  for (const auto& s : computer.screens) {
    if (s.key.empty() && s.name == monitor.name) return &s;
  }
  return nullptr;
}

DeskGroup arrange(const std::vector<const DeskScreen*>& monitors,
                  const DeskLayout::Positions& positions,
                  const std::vector<ScreenLayout::Computer>& computers) {
  std::map<std::string, Rect> placed;
  for (const DeskScreen* m : monitors) {
    if (auto p = positions.find(m->key); p != positions.end()) {
      placed[m->key] = Rect::at(p->second, m->size());
    }
  }
  std::vector<std::string> missing;
  for (const DeskScreen* m : monitors) {
    if (!placed.contains(m->key)) missing.push_back(m->key);
  }

  std::set<std::string> on_group;
  for (const DeskScreen* m : monitors) {
    for (const auto& c : m->computers) {
      if (c.positioned) on_group.insert(node_key(c.node_id));
    }
  }
  std::vector<const ScreenLayout::Computer*> related;
  for (const auto& c : computers) {
    if (on_group.contains(node_key(c.node_id)) && !c.screens.empty()) related.push_back(&c);
  }

  while (!missing.empty() && !related.empty()) {
    bool progress = false;
    for (const ScreenLayout::Computer* c : related) {
      std::map<std::string, Rect> local;
      for (const DeskScreen* m : monitors) {
        if (const auto* s = screen_of(*c, *m)) {
          local[m->key] = Rect::at({s->group_mm.x, s->group_mm.y}, m->size());
        }
      }
      if (std::none_of(missing.begin(), missing.end(),
                       [&](const std::string& k) { return local.contains(k); })) {
        continue;
      }
      std::optional<LayoutPoint> shift;
      for (const DeskScreen* m : monitors) {
        auto r = placed.find(m->key);
        auto l = local.find(m->key);
        if (r != placed.end() && l != local.end()) {
          shift =
              LayoutPoint{r->second.minX() - l->second.minX(), r->second.minY() - l->second.minY()};
          break;
        }
      }
      if (!shift) {
        if (!placed.empty()) continue;
        shift = LayoutPoint{0, 0};
      }
      for (const std::string& key : missing) {
        if (auto l = local.find(key); l != local.end()) {
          placed[key] = l->second.moved(*shift);
          progress = true;
        }
      }
      std::erase_if(missing, [&](const std::string& k) { return placed.contains(k); });
      if (missing.empty()) break;
    }
    if (!progress) break;
  }

  for (const std::string& key : missing) {
    auto m = std::find_if(monitors.begin(), monitors.end(),
                          [&](const DeskScreen* s) { return s->key == key; });
    std::vector<Rect> all;
    for (const auto& [k, r] : placed) all.push_back(r);
    Rect u = union_of(all);
    LayoutPoint at = u.null ? LayoutPoint{0, 0} : LayoutPoint{u.maxX(), u.minY()};
    placed[key] = Rect::at(at, (*m)->size());
  }

  std::vector<Rect> all;
  for (const auto& [k, r] : placed) all.push_back(r);
  Rect u = union_of(all);
  DeskGroup group;
  for (const DeskScreen* m : monitors) group.keys.push_back(m->key);
  for (const auto& [key, r] : placed) group.rects[key] = r.moved({-u.minX(), -u.minY()});
  return group;
}

}  // namespace

std::vector<DeskGroup> DeskLayout::groups(const std::vector<DeskScreen>& screens,
                                          const Positions& positions,
                                          const std::vector<ScreenLayout::Computer>& computers) {
  Sets sets(screens.size());
  std::map<std::string, std::size_t> first_seen;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    for (const auto& c : screens[i].computers) {
      if (!c.positioned) continue;
      auto [it, fresh] = first_seen.try_emplace(node_key(c.node_id), i);
      if (!fresh) sets.join(it->second, i);
    }
  }
  for (const auto& c : computers) {
    if (c.screens.empty()) continue;
    std::set<std::string> keys;
    for (const auto& s : c.screens) {
      if (!s.key.empty()) keys.insert(s.key);
    }
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < screens.size(); ++i) {
      if (keys.contains(screens[i].key)) members.push_back(i);
    }
    for (std::size_t i = 1; i < members.size(); ++i) sets.join(members[0], members[i]);
  }

  std::vector<std::size_t> roots;
  std::vector<std::vector<const DeskScreen*>> members;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    std::size_t root = sets.find(i);
    auto at = std::find(roots.begin(), roots.end(), root);
    if (at == roots.end()) {
      roots.push_back(root);
      members.emplace_back();
      at = roots.end() - 1;
    }
    members[at - roots.begin()].push_back(&screens[i]);
  }
  std::vector<DeskGroup> out;
  for (const auto& group : members) out.push_back(arrange(group, positions, computers));
  return out;
}

std::optional<LayoutPoint> DeskLayout::origin(const DeskGroup& group, const Positions& positions) {
  for (const std::string& key : group.keys) {
    auto p = positions.find(key);
    auto r = group.rects.find(key);
    if (p != positions.end() && r != group.rects.end()) {
      return LayoutPoint{p->second.x - r->second.minX(), p->second.y - r->second.minY()};
    }
  }
  return std::nullopt;
}

DeskLayout::Positions DeskLayout::positions(const DeskGroup& group, LayoutPoint at) {
  Positions out;
  for (const auto& [key, r] : group.rects) {
    out[key] = {round_mm(r.minX() + at.x), round_mm(r.minY() + at.y)};
  }
  return out;
}

Json DeskLayout::setFields(const Positions& positions, const std::optional<Json>& options) {
  Json screens = Json::object();
  for (const auto& [key, point] : positions) {
    screens[key] = {{"x", whole_mm(point.x)}, {"y", whole_mm(point.y)}};
  }
  Json body = {{"screens", std::move(screens)}};
  if (options) body["options"] = *options;
  return body;
}

}  // namespace veldrune::app
