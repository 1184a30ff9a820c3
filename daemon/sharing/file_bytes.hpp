// The raw bytes of a file that follow a "file" reply, on both sides of a copy. Clipboard files
// and folder sync send and receive them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_stream.hpp"

namespace veldrune {

inline constexpr std::size_t kFilePiece = 256 << 10;

using WriteBytes = std::function<IoResult<>(std::span<const std::uint8_t>)>;
// One read of the stream; 0 when it has ended.
using ReadBytes = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;

// Sends `size` bytes of `fd`, from where it stands, piece by piece; `before_piece` runs before
// each. A file that shrank cannot be sent whole: that fails with `shrank`, and the caller ends
// the session, so that the receiving side fails instead of keeping a copy padded with zeros.
IoResult<> send_file_bytes(int fd, std::uint64_t size, const WriteBytes& write,
                           std::string_view shrank,
                           const std::function<void()>& before_piece = nullptr);

// What became of a file's bytes: the stream that broke (its text, "the stream ended" when it
// ended early), or the errno of a local write that failed.
struct ReceivedBytes {
  std::optional<std::string> broken;
  int write_error = 0;
};

// What a receiver does after a local write fails: stop at once, or read (and drop) the rest of
// the file so that the session stays usable for the next one.
enum class AfterWriteFailure : std::uint8_t { stop, drain };

// Reads exactly `size` bytes into `fd` through `buffer` (not empty), calling `on_piece` with
// the length of each piece read.
ReceivedBytes receive_file_bytes(const ReadBytes& read, int fd, std::uint64_t size,
                                 std::vector<std::uint8_t>& buffer, AfterWriteFailure after,
                                 const std::function<void(std::size_t)>& on_piece = nullptr);

// Whether two open files hold the same bytes, read from their starts.
bool same_file_bytes(int a, int b);

}  // namespace veldrune
