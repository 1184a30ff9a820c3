#include "core/sync/recovered_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "core/files.hpp"
#include "core/safe_path.hpp"
#include "core/sync/share_text.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;

constexpr Ticks kKeepTicks = 30 * kTicksPerDay;
constexpr std::size_t kStampChars = 21;  // "(YYYY-MM-DD HH-MM-SS)"

// Renames without ever replacing what is at the target.
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: check first, rename next.
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

// Copies a regular file into a new file of the target folder, keeping its times.
int copy_file(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  auto source = open_child_file(from_dir, from);
  if (!source) return source.error();
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return errno;
  auto target = create_child_file(to_dir, to, st.st_mode & 0777);
  if (!target) return target.error();
  std::vector<char> buffer(256 << 10);
  for (;;) {
    ssize_t n = ::read(source->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(target->get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(target->get(), times);
  return ::close(target->release()) == 0 ? 0 : errno;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "(dddd-dd-dd dd-dd-dd)" at `at`.
bool stamp_at(std::string_view name, std::size_t at) {
  static constexpr std::string_view kShape = "(dddd-dd-dd dd-dd-dd)";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    char c = name[at + i];
    if (kShape[i] == 'd' ? !is_digit(c) : c != kShape[i]) return false;
  }
  return true;
}

struct Walk {
  Ticks now;
  std::size_t removed = 0;
  std::vector<std::string> folders;  // relative paths

  void visit(int folder, const std::string& relative) {
    auto names = list_folder(folder);
    if (!names) return;
    for (const std::string& name : *names) {
      auto st = child_status(folder, name);
      if (!st) continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (is_folder_status(*st)) {
        auto child = open_child_folder(folder, name);
        if (!child) continue;
        folders.push_back(path);
        visit(child->get(), path);
        continue;
      }
      if (!is_valid_utf8(name)) continue;
      auto stamp = recovery_stamp_in(name);
      if (stamp && now - *stamp > kKeepTicks && ::unlinkat(folder, name.c_str(), 0) == 0) {
        ++removed;
      }
    }
  }
};

}  // namespace

std::string recovery_stamp(Ticks local_ticks) {
  Ticks whole = local_ticks - ((local_ticks % kTicksPerSecond) + kTicksPerSecond) % kTicksPerSecond;
  std::string text = format_ticks(whole);
  std::replace(text.begin(), text.end(), 'T', ' ');
  std::replace(text.begin(), text.end(), ':', '-');
  return text;
}

std::pair<std::string, std::string> split_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), ""};
  if (dot + 1 == name.size()) return {std::string(name.substr(0, dot)), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string recovered_name(std::string_view name, std::string_view stamp, unsigned n) {
  auto [stem, ext] = split_extension(name);
  if (n <= 1) return fmt::format("{} ({}){}", stem, stamp, ext);
  return fmt::format("{} ({}) {}{}", stem, stamp, n, ext);
}

fs::path recovered_folder_for(const fs::path& recovered_dir, std::string_view label) {
  return recovered_dir / default_share_name(label);
}

std::expected<void, std::string> recover_file(const RecoveryPlace& place, int folder,
                                              const std::string& name, std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  fs::path target_dir = recovered_folder_for(place.recovered_dir, place.label);
  if (slash != std::string_view::npos) target_dir /= std::string(relative.substr(0, slash));
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto target = open_root_folder(target_dir.string());
  if (!target) return std::unexpected(errno_text(target.error()));

  const std::string stamp = recovery_stamp(place.local_now);
  for (unsigned n = 1;; ++n) {
    const std::string copy = recovered_name(name, stamp, n);
    int err = rename_no_replace(folder, name, target->get(), copy);
    if (err == 0) return {};
    if (err == EEXIST || err == ENOTEMPTY) continue;
    if (err != EXDEV) return std::unexpected(errno_text(err));
    // Another file system: copy, then delete the original.
    err = copy_file(folder, name, target->get(), copy);
    if (err == EEXIST) continue;
    if (err != 0) {
      ::unlinkat(target->get(), copy.c_str(), 0);
      return std::unexpected(errno_text(err));
    }
    if (::unlinkat(folder, name.c_str(), 0) != 0) return std::unexpected(errno_text(errno));
    return {};
  }
}

std::optional<Ticks> recovery_stamp_in(std::string_view name) {
  if (name.size() < kStampChars) return std::nullopt;
  // The last non-overlapping occurrence: scan from the left, jumping past each match.
  std::optional<std::size_t> last;
  for (std::size_t at = 0; at + kStampChars <= name.size();) {
    if (stamp_at(name, at)) {
      last = at;
      at += kStampChars;
    } else {
      ++at;
    }
  }
  if (!last) return std::nullopt;
  std::string_view s = name.substr(*last + 1, 19);  // YYYY-MM-DD HH-MM-SS
  std::string iso = fmt::format("{}T{}:{}:{}", s.substr(0, 10), s.substr(11, 2), s.substr(14, 2),
                                s.substr(17, 2));
  return parse_iso_time(iso);
}

std::size_t prune_recovered_files(const fs::path& recovered_dir, Ticks now) {
  auto root = open_root_folder(recovered_dir.string());
  if (!root) return 0;
  Walk walk{now, 0, {}};
  walk.visit(root->get(), "");
  std::stable_sort(walk.folders.begin(), walk.folders.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& path : walk.folders) {
    // rmdir refuses a folder that still holds anything.
    ::unlinkat(root->get(), path.c_str(), AT_REMOVEDIR);
  }
  return walk.removed;
}

}  // namespace veldrune
