#include "daemon/linux/uri_list.hpp"

#include "core/text.hpp"
#include "core/text_parts.hpp"

namespace veldrune {
namespace {

bool keeps_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_digit_value(text[i + 1]), low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

std::string file_uri_of_path(std::string_view path) {
  std::string uri = "file://";
  append_percent_encoded(uri, path, keeps_plain);
  return uri;
}

std::optional<std::string> path_of_file_uri(std::string_view uri) {
  if (uri.size() < 5 || !eq_ignore_case(uri.substr(0, 5), "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !eq_ignore_case(host, "localhost")) return std::nullopt;
    rest.remove_prefix(slash);
  }
  auto path = percent_decode(rest);
  if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return path;
}

std::string uri_list_of_paths(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    text += file_uri_of_path(path);
    text += "\r\n";
  }
  return text;
}

std::string gnome_copied_files_of_paths(const std::vector<std::string>& paths) {
  std::string text = "copy";
  for (const std::string& path : paths) {
    text += '\n';
    text += file_uri_of_path(path);
  }
  return text;
}

std::vector<std::string> paths_of_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  for (std::string_view line : text_lines(text)) {
    std::string_view uri = trim_view(line);
    if (uri.empty() || uri.starts_with('#')) continue;
    if (auto path = path_of_file_uri(uri)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace veldrune
