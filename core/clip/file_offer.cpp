#include "core/clip/file_offer.hpp"

#include <fmt/format.h>

#include <array>
#include <set>

#include "core/json.hpp"
#include "core/sync/share_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxOfferPath = 4096;
constexpr std::size_t kMaxOfferId = 64;

bool is_ascii_alnum_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_upper_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool is_reserved_device_name(std::string_view name) {
  std::string stem = ascii_upper_text(name.substr(0, name.find('.')));
  static const std::set<std::string, std::less<>> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return kReserved.contains(stem);
}

// An unsigned member, 0 when missing, negative or of another type.
std::uint64_t unsigned_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto value = it->get<std::int64_t>();
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
  }
  return 0;
}

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_offer_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxOfferId) return false;
  for (char c : id) {
    if (!is_ascii_alnum_char(c)) return false;
  }
  return true;
}

std::string numbered_name(std::string_view name, std::size_t n) {
  std::size_t dot = name.find('.', 1);
  if (name.empty() || dot == std::string_view::npos) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

}  // namespace

std::string file_offer_text(const FileOffer& offer) {
  J items = J::array();
  for (const FileOfferItem& item : offer.items) {
    items.push(J::object()
                   .f("name", item.name)
                   .f("dir", item.is_dir)
                   .f("size", item.size)
                   .f("files", item.files));
  }
  return json_to_text(J::object()
                          .f("v", 1)
                          .f("offer", offer.offer_id)
                          .f("node", offer.node_id)
                          .f("machine", offer.machine)
                          .f("items", std::move(items))
                          .f("bytes", offer.total_bytes)
                          .f("files", offer.file_count));
}

std::optional<FileOffer> read_file_offer(std::string_view payload) {
  auto parsed = parse_json(sanitize_utf8(payload));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& value = *parsed;
  FileOffer offer;
  offer.offer_id = text_or_empty(value, "offer");
  if (!is_offer_id(offer.offer_id)) return std::nullopt;
  auto items = value.find("items");
  if (items == value.end() || !items->is_array()) return std::nullopt;
  for (const nlohmann::json& element : *items) {
    if (offer.items.size() == kMaxOfferItems) break;
    FileOfferItem item;
    if (element.is_object()) {
      item.name = text_or_empty(element, "name");
      item.is_dir = bool_member(element, "dir");
      item.size = unsigned_member(element, "size");
      item.files = unsigned_member(element, "files");
    }
    if (!is_portable_file_name(item.name)) return std::nullopt;
    offer.items.push_back(std::move(item));
  }
  if (offer.items.empty()) return std::nullopt;
  offer.node_id = text_or_empty(value, "node");
  offer.machine = text_or_empty(value, "machine");
  offer.total_bytes = unsigned_member(value, "bytes");
  offer.file_count = unsigned_member(value, "files");
  return offer;
}

std::string items_summary(const std::vector<FileOfferItem>& items) {
  if (items.size() == 1) return items.front().name;
  return fmt::format("{} items", items.size());
}

bool is_portable_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > kMaxNameBytes || !is_valid_utf8(name)) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = next_utf8(name, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_name_forbidden(c)) return false;
  }
  return !is_reserved_device_name(name);
}

std::optional<std::vector<std::string>> split_offer_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxOfferPath || path.front() == '/') return std::nullopt;
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> components;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash - start);
    if (!is_portable_file_name(part)) return std::nullopt;
    components.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

std::vector<std::string> unique_item_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> taken;  // ASCII upper case
  for (const std::string& name : names) {
    std::string candidate = name;
    for (std::size_t n = 2; taken.contains(ascii_upper_text(candidate)); ++n) {
      candidate = numbered_name(name, n);
    }
    taken.insert(ascii_upper_text(candidate));
    out.push_back(std::move(candidate));
  }
  return out;
}

J copy_entries_json(const std::vector<CopyEntry>& entries) {
  J files = J::object();
  for (const CopyEntry& entry : entries) {
    files.f(entry.path, J::object()
                            .f("p", entry.path)
                            .f("size", entry.size)
                            .f("mtime", entry.mtime)
                            .f("dir", entry.dir));
  }
  return files;
}

std::vector<CopyEntry> read_copy_entries(const J& files) {
  std::vector<CopyEntry> out;
  for (const JMember& member : files.members()) {
    const J& value = member.value;
    if (value.kind() != JKind::object) continue;
    const J* path = value.find("p");
    if (path == nullptr || path->kind() != JKind::string || !split_offer_path(path->text())) {
      continue;
    }
    CopyEntry entry;
    entry.path = std::string(path->text());
    if (const J* size = value.find("size"); size && size->kind() == JKind::integer) {
      entry.size = size->as_int() > 0 ? static_cast<std::uint64_t>(size->as_int()) : 0;
    }
    if (const J* mtime = value.find("mtime"); mtime && mtime->kind() == JKind::integer) {
      entry.mtime = mtime->as_int();
    }
    if (const J* dir = value.find("dir"); dir && dir->kind() == JKind::boolean) {
      entry.dir = dir->as_bool();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

bool path_is_within(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (!path.starts_with(folder)) return false;
  if (path.size() == folder.size() || folder == "/") return true;
  return path[folder.size()] == '/';
}

}  // namespace veldrune
