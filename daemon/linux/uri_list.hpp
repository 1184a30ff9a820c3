// The file lists that X programs exchange through the clipboard: "text/uri-list" (one URI
// a line, CR LF after each) and "x-special/gnome-copied-files" ("copy" then one URI a
// line), with local paths written as percent-encoded file:// URIs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldrune {

// "file://" followed by the path, every byte but letters, digits, "-._~/" percent-encoded.
std::string file_uri_of_path(std::string_view path);

// The local path of a file URI ("file:///p", "file://localhost/p" or "file:/p"), decoded;
// none for other schemes and hosts, bad escapes, NUL bytes and paths that are not absolute.
std::optional<std::string> path_of_file_uri(std::string_view uri);

// The text/uri-list of the paths.
std::string uri_list_of_paths(const std::vector<std::string>& paths);

// The x-special/gnome-copied-files text of the paths (the "copy" action).
std::string gnome_copied_files_of_paths(const std::vector<std::string>& paths);

// The local paths of a text/uri-list in order; comments, blank lines and URIs that are not
// local files are skipped.
std::vector<std::string> paths_of_uri_list(std::string_view text);

}  // namespace veldrune
