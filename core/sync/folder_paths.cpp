#include "core/sync/folder_paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"
#include "core/safe_path.hpp"
#include "core/sync/folder_scan.hpp"
#include "core/sync/share_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

// The name with its ASCII letters in the other case.
std::string swap_ascii_case(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Whether a successful lookup of `name` may have matched an entry spelled otherwise: only a
// folder that answers to the name in another case folds case. Names without letters have no
// other case.
bool may_fold_case(int folder, const std::string& name, const struct stat& found) {
  std::string other = swap_ascii_case(name);
  if (other == name) return !is_ascii(name);
  auto st = child_status(folder, other);
  return st && same_inode(*st, found);
}

std::string in_the_way(const std::string& name) {
  return fmt::format("a file named \"{}\" is in the way", name);
}

}  // namespace

std::expected<UniqueFd, std::string> open_synced_root(const std::string& path,
                                                      const FolderIndex& index) {
  auto root = open_root_folder(path);
  if (!root) {
    if (index.root_known) return std::unexpected(std::string(kNotTheSyncedFolder));
    return std::unexpected(errno_text(root.error()));
  }
  if (index.root_known) {
    struct stat st {};
    if (::fstat(root->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != index.root) {
      return std::unexpected(std::string(kNotTheSyncedFolder));
    }
  }
  return std::move(*root);
}

std::optional<std::string> check_under_root(int root, std::string_view relative) {
  const std::string unsafe = "unsafe path";
  if (!is_safe_relative_path(relative)) return unsafe;
  std::vector<std::string> parts = split_path(relative);
  const std::string leaf = parts.back();
  parts.pop_back();
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return errno_text(errno);
  for (const std::string& part : parts) {
    auto st = child_status(current.get(), part);
    if (!st) {
      // Nothing there: the rest will be made, so nothing below can be a link yet.
      if (st.error() == ENOENT) return std::nullopt;
      return errno_text(st.error());
    }
    if (is_link_status(*st)) return unsafe;
    if (!is_folder_status(*st)) return in_the_way(part);
    auto next = open_child_folder(current.get(), part);
    if (!next) return unsafe;
    current = std::move(*next);
  }
  auto st = child_status(current.get(), leaf);
  if (st && is_link_status(*st)) return unsafe;
  return std::nullopt;
}

ExactChild find_exact_child(int folder, const std::string& name) {
  ExactChild out;
  auto st = child_status(folder, name);
  if (!st) {
    out.kind = st.error() == ENOENT ? ExactChild::missing : ExactChild::unknown;
    return out;
  }
  out.status = *st;
  if (!may_fold_case(folder, name, *st)) {
    out.kind = ExactChild::found;
    return out;
  }
  auto names = list_folder(folder);
  if (!names) return out;
  bool exact = false;
  for (const std::string& entry : *names) exact = exact || entry == name;
  out.kind = exact ? ExactChild::found : ExactChild::missing;
  return out;
}

DiskState disk_state(int root, std::string_view relative) {
  DiskState state;
  if (relative.empty()) return state;
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return {DiskState::unknown};
  for (const std::string& part : split_path(relative)) {
    if (state.kind != DiskState::nothing && state.kind != DiskState::folder) {
      return {DiskState::unknown};  // a further part under a file
    }
    state = leaf_state(current.get(), part);
    if (state.kind == DiskState::nothing || state.kind == DiskState::unknown) return state;
    if (state.kind == DiskState::folder) {
      auto next = open_child_folder(current.get(), part);
      if (!next) return {DiskState::unknown};
      current = std::move(*next);
    }
  }
  return state;
}

DiskState leaf_state(int parent, const std::string& name) {
  ExactChild child = find_exact_child(parent, name);
  if (child.kind == ExactChild::unknown) return {DiskState::unknown};
  if (child.kind == ExactChild::missing) return {DiskState::nothing};
  if (is_link_status(child.status)) return {DiskState::unknown};
  if (is_folder_status(child.status)) return {DiskState::folder};
  return {DiskState::file, disk_stamp(child.status)};
}

std::expected<NearestFolder, std::string> open_nearest_folder(
    int root, const std::vector<std::string>& parts) {
  NearestFolder out{UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0)), 0};
  if (!out.folder) return std::unexpected(errno_text(errno));
  for (const std::string& part : parts) {
    ExactChild child = find_exact_child(out.folder.get(), part);
    if (child.kind == ExactChild::missing) return out;
    if (child.kind == ExactChild::unknown) return std::unexpected(std::string("unsafe path"));
    if (is_link_status(child.status)) return std::unexpected(std::string("unsafe path"));
    if (!is_folder_status(child.status)) return std::unexpected(in_the_way(part));
    auto next = open_child_folder(out.folder.get(), part);
    if (!next) {
      if (next.error() == ENOTDIR) return std::unexpected(in_the_way(part));
      if (next.error() == ELOOP) return std::unexpected(std::string("unsafe path"));
      return std::unexpected(errno_text(next.error()));
    }
    out.folder = std::move(*next);
    ++out.depth;
  }
  return out;
}

std::optional<std::string> case_variant_in(int folder, const std::string& name) {
  auto target = child_status(folder, name);
  if (!target) return std::nullopt;
  auto names = list_folder(folder);
  if (!names) return std::nullopt;
  for (const std::string& entry : *names) {
    if (entry == name) return std::nullopt;  // the exact name is there itself
  }
  for (const std::string& entry : *names) {
    if (!is_valid_utf8(entry) || !eq_ignore_case_utf16(entry, name)) continue;
    // Only the entry the file system itself gives for the name: on a file system that keeps
    // case apart no other entry is ever taken for it.
    auto st = child_status(folder, entry);
    if (st && same_inode(*st, *target)) return entry;
  }
  return std::nullopt;
}

std::expected<UniqueFd, std::string> ensure_folder_path(int root,
                                                        const std::vector<std::string>& parts) {
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno_text(errno));
  for (const std::string& part : parts) {
    ExactChild child = find_exact_child(current.get(), part);
    if (child.kind == ExactChild::found) {
      if (!is_folder_status(child.status)) return std::unexpected(in_the_way(part));
    } else {
      auto st = child_status(current.get(), part);
      if (!st && st.error() == ENOENT) {
        auto made = make_child_folder(current.get(), part);
        if (!made) return std::unexpected(errno_text(made.error()));
        current = std::move(*made);
        continue;
      }
      if (!st) return std::unexpected(errno_text(st.error()));
      if (!is_folder_status(*st)) return std::unexpected(in_the_way(part));
      if (auto variant = case_variant_in(current.get(), part)) {
        const std::string temp = temp_file_name();
        if (::renameat(current.get(), variant->c_str(), current.get(), temp.c_str()) != 0 ||
            ::renameat(current.get(), temp.c_str(), current.get(), part.c_str()) != 0) {
          return std::unexpected(errno_text(errno));
        }
      } else if (child.kind == ExactChild::missing) {
        return std::unexpected(fmt::format("\"{}\" vanished", part));
      }
    }
    auto next = open_child_folder(current.get(), part);
    if (!next) {
      if (next.error() == ENOTDIR || next.error() == ELOOP) {
        return std::unexpected(in_the_way(part));
      }
      return std::unexpected(errno_text(next.error()));
    }
    current = std::move(*next);
  }
  return current;
}

std::string temp_file_name() { return std::string(kTempPrefix) + random_hex(6); }

}  // namespace veldrune
