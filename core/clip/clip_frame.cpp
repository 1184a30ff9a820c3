#include "core/clip/clip_frame.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/huge_pages.hpp"

namespace veldrune {
namespace {

constexpr std::string_view kMagic = "VDCB";

bool read_exact(ByteReader& source, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto got = source.read_some(out);
    if (!got || *got == 0) return false;
    out = out.subspan(*got);
  }
  return true;
}

}  // namespace

std::string clip_frame_header(std::uint8_t format, std::size_t length) {
  std::string out(kMagic);
  const auto value = static_cast<std::uint32_t>(length);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
  out.push_back(static_cast<char>(format));
  return out;
}

void append_clip_frame(std::string& out, std::uint8_t format, std::string_view payload) {
  out.reserve(out.size() + kClipHeaderSize + payload.size());
  out += clip_frame_header(format, payload.size());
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
  // The bytes are read straight into room for the whole payload, neither filled with zeros
  // first nor copied as it grows. That room is only address space: a page takes memory once
  // bytes arrive to fill it, so a sender that claims 32 MiB and stops costs what it sent (up
  // to the next huge page, which large payloads are read into).
  bool whole = false;
  frame.payload.resize_and_overwrite(length, [&](char* data, std::size_t) {
    ask_for_huge_pages(data, length);
    whole = read_exact(source, {reinterpret_cast<std::uint8_t*>(data), length});
    return whole ? length : 0;
  });
  if (!whole) return std::unexpected(ClipFrameError{});
  return frame;
}

}  // namespace veldrune
