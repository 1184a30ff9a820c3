#include "core/byte_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files.hpp"

namespace veldrune {

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::os;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) kind = IoErrorKind::timed_out;
  if (err == ECONNRESET || err == EPIPE || err == ECONNABORTED) {
    kind = IoErrorKind::connection_reset;
  }
  return {kind, errno_text(err)};
}

namespace {

// Waits until the socket is ready for `events` or the deadline passes (then timed out).
IoResult<> wait_before_deadline(int fd, short events, const StreamDeadline* deadline) {
  if (deadline == nullptr || !deadline->at) return {};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline->at -
                                                             std::chrono::steady_clock::now());
    // Told as the socket's own time-out is.
    if (left.count() <= 0) return std::unexpected(IoError::from_errno(EAGAIN));
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

}  // namespace

IoResult<std::size_t> SocketReader::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    if (auto ready = wait_before_deadline(fd_.get(), POLLIN, deadline_.get()); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
    ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<std::size_t> SocketWriter::write_some(std::span<const std::uint8_t> bytes) {
  for (;;) {
    if (auto ready = wait_before_deadline(fd_.get(), POLLOUT, deadline_.get()); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected(IoError{IoErrorKind::os, "write returned zero"});
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

// ---- reading ----

BufferedReader::BufferedReader(std::unique_ptr<ByteReader> source, std::size_t capacity)
    : source_(std::move(source)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {}

IoResult<> BufferedReader::fill() {
  auto n = source_->read_some({buffer_.get(), capacity_});
  if (!n) return std::unexpected(std::move(n.error()));
  begin_ = 0;
  end_ = *n;
  return {};
}

IoResult<std::size_t> BufferedReader::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    if (out.size() >= capacity_) return source_->read_some(out);
    if (auto filled = fill(); !filled) return std::unexpected(std::move(filled.error()));
    if (end_ == 0) return 0;
  }
  std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

IoResult<> BufferedReader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = read_some(out);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(IoError{IoErrorKind::unexpected_eof, "end of stream"});
    out = out.subspan(*n);
  }
  return {};
}

// ---- writing ----

BufferedWriter::BufferedWriter(std::unique_ptr<ByteWriter> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(std::max<std::size_t>(capacity, 1)) {
  buffer_.reserve(capacity_);
}

IoResult<> BufferedWriter::send_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = sink_->write_some(bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    bytes = bytes.subspan(*n);
  }
  return {};
}

IoResult<> BufferedWriter::write_all(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (bytes.size() >= capacity_) return send_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<> BufferedWriter::flush() {
  auto sent = send_all(buffer_);
  // What was not sent is dropped either way: after a failed write the stream is unusable.
  buffer_.clear();
  return sent;
}

}  // namespace veldrune
