#include "core/sync/index_entry.hpp"

#include <limits>

namespace veldrune {

namespace {

constexpr std::int64_t kInt64Lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Highest = std::numeric_limits<std::int64_t>::max();

// Missing or null: empty.
std::expected<std::string, std::string> text_or_empty(const nlohmann::json& obj,
                                                      std::string_view key) {
  auto field = json_opt_str(obj, key);
  if (!field) return std::unexpected(std::move(field.error()));
  return std::move(field->text);
}

}  // namespace

J index_entry_json(const IndexEntry& entry, bool compact) {
  J out = J::object();
  if (!compact || entry.s != 0) out.f("s", entry.s);
  if (!compact || entry.m != 0) out.f("m", entry.m);
  if (entry.d) out.f("d", true);
  if (entry.dir) out.f("dir", true);
  if (entry.b != 0) out.f("b", entry.b);
  if (entry.o) out.f("o", *entry.o);
  return out;
}

std::expected<IndexEntry, std::string> read_index_entry(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected("entry: not an object");
  IndexEntry entry;
  auto s = json_int_in_range(value, "s", 0, kInt64Lowest, kInt64Highest);
  if (!s) return std::unexpected(s.error());
  auto m = json_int_in_range(value, "m", 0, kInt64Lowest, kInt64Highest);
  if (!m) return std::unexpected(m.error());
  auto b = json_int_in_range(value, "b", 0, kInt64Lowest, kInt64Highest);
  if (!b) return std::unexpected(b.error());
  auto d = json_bool_or(value, "d", false);
  if (!d) return std::unexpected(d.error());
  auto dir = json_bool_or(value, "dir", false);
  if (!dir) return std::unexpected(dir.error());
  auto o = json_opt_str(value, "o");
  if (!o) return std::unexpected(o.error());
  entry.s = *s;
  entry.m = *m;
  entry.b = *b;
  entry.d = *d;
  entry.dir = *dir;
  if (o->state == OptStr::State::text) entry.o = std::move(o->text);
  return entry;
}

J offered_folder_json(const OfferedFolder& folder) {
  J out = J::object().f("id", folder.id).f("label", folder.label).f("rel", folder.rel);
  if (folder.gen != 0) out.f("gen", folder.gen);
  return out;
}

std::expected<std::vector<OfferedFolder>, std::string> read_offered_folders(
    const nlohmann::json& array) {
  std::vector<OfferedFolder> folders;
  if (!array.is_array()) return folders;
  for (const nlohmann::json& item : array) {
    if (!item.is_object()) return std::unexpected("folder: not an object");
    OfferedFolder folder;
    for (auto [key, slot] : {std::pair{"id", &folder.id}, std::pair{"label", &folder.label},
                             std::pair{"rel", &folder.rel}}) {
      auto text = text_or_empty(item, key);
      if (!text) return std::unexpected(text.error());
      *slot = std::move(*text);
    }
    auto gen = json_int_in_range(item, "gen", 0, kInt64Lowest, kInt64Highest);
    if (!gen) return std::unexpected(gen.error());
    folder.gen = *gen;
    folders.push_back(std::move(folder));
  }
  return folders;
}

}  // namespace veldrune
