// Clipboard frames, the only unit on a clipboard connection: the magic "VDCB", the payload
// length (4 bytes, big-endian, 1 to 32 MiB), the format byte, then the payload.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/byte_stream.hpp"

namespace veldrune {

enum class ClipFormat : std::uint8_t {
  text = 1,        // UTF-8
  image = 2,       // the bytes of a PNG file
  file_offer = 3,  // the compact JSON of a file offer
  html = 4,        // formatting of the text frame just before it on the same connection
};

inline constexpr std::uint32_t kMaxClipPayload = 32u << 20;  // 33,554,432
inline constexpr std::size_t kClipHeaderSize = 9;

// The 9 bytes that go before a payload of that length.
std::string clip_frame_header(std::uint8_t format, std::size_t length);

// Appends one frame (header and payload) to the buffer. The payload must be 1 to
// kMaxClipPayload bytes; callers check before building.
void append_clip_frame(std::string& out, std::uint8_t format, std::string_view payload);
std::string write_clip_frame(std::uint8_t format, std::string_view payload);

struct ClipFrame {
  std::uint8_t format = 0;
  std::string payload;
};

struct ClipFrameError {
  enum Kind : std::uint8_t {
    connection,  // the stream ended, failed or timed out before the frame was whole
    bad_magic,
    bad_length,  // `length` holds the value read
  };
  Kind kind = connection;
  std::uint32_t length = 0;
};

// Reads one frame. The payload is read into room for the length claimed, which takes memory
// only as far as bytes arrive to fill it.
std::expected<ClipFrame, ClipFrameError> read_clip_frame(ByteReader& source);

}  // namespace veldrune
