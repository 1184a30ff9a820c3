// Text and path rules of the sharing services: folder display names, folder ids, random
// ids, lexical path cleaning and the relative-path check applied to every path a peer
// names. Pure functions without state. Case-insensitive comparison, UTF-16 lengths and
// cutting live in core/text.hpp; tick texts in core/time.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veldrune {

// True when the text has at least as many UTF-16 units as the prefix and its first units
// equal the prefix's under `eq_ignore_case_utf16`.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);

// One of the characters that some file system refuses in a name:  " * / : < > ? \ |
bool is_name_forbidden(char32_t c);

// The display name of a shared folder: characters that file systems refuse in names become
// "_", control characters are dropped, white space and leading or trailing " " and "." are
// trimmed, "Shared folder" stands in for nothing left, and the result is cut to 120 UTF-16
// units (last, so it may end in " " or "." again).
std::string default_share_name(std::string_view text);

// Every byte an ASCII letter or digit; true for the empty text.
bool is_ascii_alnum(std::string_view text);

// `n` random bytes from the operating system as 2n lowercase hexadecimal digits.
std::string random_hex(std::size_t n);

// An absolute path without ".", ".." and empty parts; a relative path is taken from the
// current folder. Keeps one final "/" when the input had one and some part is left. None for
// the empty text, a text holding NUL, or an unreadable current folder.
std::optional<std::string> normalize_path(std::string_view path);

// The path without one final "/", unless it is the root "/" itself.
std::string trim_trailing_slash(std::string_view path);

// "/" for a path that begins with "/", else none.
std::optional<std::string> path_root(std::string_view path);

// normalize_path then trim_trailing_slash: "/a/./b/" gives "/a/b".
std::optional<std::string> clean_folder_path(std::string_view path);

// A path inside a synced folder that is safe to join to it: not empty, at most 4096
// characters, relative, without "\", ":" or control characters, and with no empty, "." or
// ".." part.
bool is_safe_relative_path(std::string_view path);

}  // namespace veldrune
