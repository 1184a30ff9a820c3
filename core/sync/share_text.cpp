#include "core/sync/share_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

constexpr std::size_t kShareNameUnits = 120;
constexpr std::size_t kMaxRelativePathChars = 4096;

}  // namespace

bool is_name_forbidden(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

namespace {

bool is_dot_or_space(char ch) { return ch == ' ' || ch == '.'; }

// The current folder as text, or none when it cannot be read or is not valid UTF-8.
std::optional<std::string> current_folder() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  std::string text = cwd.string();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  // A character cut by the prefix's length is left out whole, so the head is then one unit
  // short and cannot match, as a lone surrogate could not match a prefix unit either.
  return eq_ignore_case_utf16(truncate_utf16(text, utf16_len(prefix)), prefix);
}

std::string default_share_name(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_utf8(text, pos);
    if (c < 0x20) continue;
    append_utf8(mapped, is_name_forbidden(c) ? U'_' : c);
  }
  std::string_view name = trim_view(mapped);
  while (!name.empty() && is_dot_or_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_dot_or_space(name.back())) name.remove_suffix(1);
  if (name.empty()) name = "Shared folder";
  return truncate_utf16(name, kShareNameUnits);
}

bool is_ascii_alnum(std::string_view text) {
  for (char ch : text) {
    bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  random_bytes(bytes);
  std::string out;
  out.reserve(2 * n);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::optional<std::string> normalize_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string absolute;
  if (path.front() != '/') {
    std::optional<std::string> cwd = current_folder();
    if (!cwd) return std::nullopt;
    absolute = fmt::format("{}/{}", *cwd, path);
    path = absolute;
  }
  std::vector<std::string_view> kept;
  for (std::string_view part : split_at(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out = fmt::format("/{}", fmt::join(kept, "/"));
  if (path.back() == '/' && !kept.empty()) out += '/';
  return out;
}

std::string trim_trailing_slash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/' && path_root(path) != path) {
    path.remove_suffix(1);
  }
  return std::string(path);
}

std::optional<std::string> path_root(std::string_view path) {
  if (!path.empty() && path.front() == '/') return "/";
  return std::nullopt;
}

std::optional<std::string> clean_folder_path(std::string_view path) {
  std::optional<std::string> normal = normalize_path(path);
  if (!normal) return std::nullopt;
  return trim_trailing_slash(*normal);
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < path.size()) {
    char32_t c = next_utf8(path, pos);
    if (++chars > kMaxRelativePathChars) return false;
    if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') return false;
  }
  for (std::string_view part : split_at(path, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace veldrune
