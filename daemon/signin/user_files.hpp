// Reading a user's files as root without letting that user (or any other) steer the read:
// every folder on the way from the home down and the file itself are opened without
// following symbolic links, must belong to the home's owner (folders may also be root's) and
// must not be writable by group or others; the file must be a regular file within a size
// cap. Error texts name the failed check, never the file's content.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>

namespace veldrune {

struct UserFile {
  std::string bytes;
  std::timespec modified{};
};

// The file at `relative` below `home`, read on behalf of the user `owner`.
std::expected<UserFile, std::string> read_user_file(const std::filesystem::path& home,
                                                    const std::filesystem::path& relative,
                                                    uid_t owner, std::size_t max_bytes);

}  // namespace veldrune
