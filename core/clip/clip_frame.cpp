#include "core/clip/clip_frame.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace veldrune {
namespace {

constexpr std::string_view kMagic = "VDCB";
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

bool read_exact(ByteReader& source, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto got = source.read_some(out);
    if (!got || *got == 0) return false;
    out = out.subspan(*got);
  }
  return true;
}

}  // namespace

void append_clip_frame(std::string& out, std::uint8_t format, std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.reserve(out.size() + kClipHeaderSize + payload.size());
  out.append(kMagic);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  out.push_back(static_cast<char>(format));
  out.append(payload);
}

std::string write_clip_frame(std::uint8_t format, std::string_view payload) {
  std::string out;
  append_clip_frame(out, format, payload);
  return out;
}

std::expected<ClipFrame, ClipFrameError> read_clip_frame(ByteReader& source) {
  std::array<std::uint8_t, kClipHeaderSize> header{};
  if (!read_exact(source, header)) return std::unexpected(ClipFrameError{});
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) {
    return std::unexpected(ClipFrameError{ClipFrameError::bad_magic});
  }
  const std::uint32_t length = (std::uint32_t{header[4]} << 24) | (std::uint32_t{header[5]} << 16) |
                               (std::uint32_t{header[6]} << 8) | std::uint32_t{header[7]};
  if (length == 0 || length > kMaxClipPayload) {
    return std::unexpected(ClipFrameError{ClipFrameError::bad_length, length});
  }
  ClipFrame frame;
  frame.format = header[8];
  while (frame.payload.size() < length) {
    const std::size_t have = frame.payload.size();
    const std::size_t piece = std::min<std::size_t>(length - have, std::max(have, kReadPiece));
    frame.payload.resize(have + piece);
    auto* at = reinterpret_cast<std::uint8_t*>(frame.payload.data()) + have;
    if (!read_exact(source, {at, piece})) return std::unexpected(ClipFrameError{});
  }
  return frame;
}

}  // namespace veldrune
