// Looking at files in tests: every entry below a folder, the entries of a folder by a part of
// their names, and modification times in seconds.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace veldrune::testing {

// Every entry below the folder relative to it, "/" after folders (not after links to them),
// sorted.
inline std::vector<std::string> file_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The entries directly in the folder whose names contain `part`; none when it cannot be read.
inline std::vector<std::filesystem::path> files_with(const std::filesystem::path& folder,
                                                     const std::string& part) {
  namespace fs = std::filesystem;
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(part) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// Sets the modification time of the path itself (a link, not its target); false on failure.
inline bool set_mtime(const std::filesystem::path& path, std::int64_t secs) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whole seconds of the path's own modification time; -1 when it cannot be read.
inline std::int64_t mtime_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mtim.tv_sec : -1;
}

}  // namespace veldrune::testing
