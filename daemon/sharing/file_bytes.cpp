#include "daemon/sharing/file_bytes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace veldrune {

IoResult<> send_file_bytes(int fd, std::uint64_t size, const WriteBytes& write,
                           std::string_view shrank, const std::function<void()>& before_piece) {
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(size, kFilePiece));
  for (std::uint64_t left = size; left > 0;) {
    if (before_piece) before_piece();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePiece));
    ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) return std::unexpected(IoError::other(std::string(shrank)));
    if (auto written = write({buffer.data(), static_cast<std::size_t>(got)}); !written) {
      return written;
    }
    left -= static_cast<std::uint64_t>(got);
  }
  return {};
}

ReceivedBytes receive_file_bytes(const ReadBytes& read, int fd, std::uint64_t size,
                                 std::vector<std::uint8_t>& buffer, AfterWriteFailure after,
                                 const std::function<void(std::size_t)>& on_piece) {
  ReceivedBytes result;
  for (std::uint64_t left = size; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    auto got = read({buffer.data(), want});
    if (!got || *got == 0) {
      result.broken = got ? std::string("the stream ended") : std::move(got.error());
      return result;
    }
    left -= *got;
    for (std::size_t done = 0; result.write_error == 0 && done < *got;) {
      ssize_t wrote = ::write(fd, buffer.data() + done, *got - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        result.write_error = errno;
        break;
      }
      done += static_cast<std::size_t>(wrote);
    }
    if (result.write_error != 0 && after == AfterWriteFailure::stop) return result;
    if (on_piece) on_piece(*got);
  }
  return result;
}

namespace {

// Reads up to out.size() bytes at `offset`, fewer only at the end of the file; -1 on error.
ssize_t read_at(int fd, std::span<std::uint8_t> out, off_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

bool same_file_bytes(int a, int b) {
  constexpr std::size_t kPiece = 64 << 10;
  std::vector<std::uint8_t> left(kPiece), right(kPiece);
  for (off_t offset = 0;; offset += static_cast<off_t>(kPiece)) {
    const ssize_t got_a = read_at(a, left, offset);
    const ssize_t got_b = read_at(b, right, offset);
    if (got_a < 0 || got_a != got_b) return false;
    if (!std::equal(left.begin(), left.begin() + got_a, right.begin())) return false;
    if (got_a < static_cast<ssize_t>(kPiece)) return true;
  }
}

}  // namespace veldrune
