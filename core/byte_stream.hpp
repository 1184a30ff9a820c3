// Byte streams for peer sessions: I/O errors with their kinds, a socket's two directions and
// buffered reading and writing over them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"

namespace veldrune {

enum class IoErrorKind : std::uint8_t {
  other,             // made from a text by a handler or service
  invalid_data,      // a frame or message that does not decode
  timed_out,         // a socket time-out passed
  unexpected_eof,    // the stream ended early
  connection_reset,  // reset or broken connection
  os,                // any other failure of a system call
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;

  static IoError other(std::string text) { return {IoErrorKind::other, std::move(text)}; }
  static IoError invalid_data(std::string text) {
    return {IoErrorKind::invalid_data, std::move(text)};
  }
  // The kind and the operating system's text for an error number.
  static IoError from_errno(int err);
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

// Where bytes come from. read_some returns at least one byte, or 0 at the end of the stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
};

// Where bytes go. write_some takes at least one byte of a non-empty span.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) = 0;
};

// A moment after which a socket's reads and writes fail as timed out, however the bytes
// trickle in: the socket's own time-outs bound each wait, this bounds them all together.
// Shared by the two directions of one connection; used by one thread at a time.
struct StreamDeadline {
  std::optional<std::chrono::steady_clock::time_point> at;
};

// One direction of a connected socket. Owns its descriptor (a duplicate per direction), so
// both directions can close independently. Honours the socket's time-outs and the deadline;
// never raises SIGPIPE.
class SocketReader final : public ByteReader {
 public:
  explicit SocketReader(UniqueFd fd, std::shared_ptr<const StreamDeadline> deadline = {})
      : fd_(std::move(fd)), deadline_(std::move(deadline)) {}
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override;

 private:
  UniqueFd fd_;
  std::shared_ptr<const StreamDeadline> deadline_;
};

class SocketWriter final : public ByteWriter {
 public:
  explicit SocketWriter(UniqueFd fd, std::shared_ptr<const StreamDeadline> deadline = {})
      : fd_(std::move(fd)), deadline_(std::move(deadline)) {}
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) override;

 private:
  UniqueFd fd_;
  std::shared_ptr<const StreamDeadline> deadline_;
};

// Reads through a buffer of fixed size. Reads at least as large as the buffer, made while it
// is empty, go straight to the source.
class BufferedReader {
 public:
  BufferedReader(std::unique_ptr<ByteReader> source, std::size_t capacity);

  // One read: buffered bytes first; 0 means the stream has ended.
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out);
  // Exactly out.size() bytes, or an error (unexpected_eof when the stream ends first).
  IoResult<> read_exact(std::span<std::uint8_t> out);
  std::size_t buffered() const { return end_ - begin_; }

 private:
  IoResult<> fill();

  std::unique_ptr<ByteReader> source_;
  std::size_t capacity_;
  // Left unwritten until bytes arrive: a session that carries a few small messages touches a
  // page or two of it, not all of it.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Collects small writes in a buffer of fixed size; writes at least as large as the buffer go
// straight to the sink after the buffer is flushed.
class BufferedWriter {
 public:
  BufferedWriter(std::unique_ptr<ByteWriter> sink, std::size_t capacity);

  IoResult<> write_all(std::span<const std::uint8_t> bytes);
  IoResult<> flush();

 private:
  IoResult<> send_all(std::span<const std::uint8_t> bytes);

  std::unique_ptr<ByteWriter> sink_;
  std::vector<std::uint8_t> buffer_;
  std::size_t capacity_;
};

}  // namespace veldrune
