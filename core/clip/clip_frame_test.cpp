#include "core/clip/clip_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace veldrune {
namespace {

// Hands out the bytes a few at a time, as a socket does.
class Trickle final : public ByteReader {
 public:
  explicit Trickle(std::string bytes, std::size_t step = 7) : bytes_(std::move(bytes)), step_(step) {}
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    std::size_t n = std::min({out.size(), step_, bytes_.size() - at_});
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

std::string header(std::string_view magic, std::uint32_t length, std::uint8_t format) {
  std::string out(magic);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  out.push_back(static_cast<char>(format));
  return out;
}

TEST(ClipFrame, WrittenInOnePieceAndReadBack) {
  std::string bytes = write_clip_frame(1, "hello");
  EXPECT_EQ(bytes, header("VDCB", 5, 1) + "hello");
  append_clip_frame(bytes, 4, "<b>hello</b>");
  Trickle reader(bytes);
  auto text = read_clip_frame(reader);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->format, 1);
  EXPECT_EQ(text->payload, "hello");
  auto html = read_clip_frame(reader);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->format, 4);
  EXPECT_EQ(html->payload, "<b>hello</b>");
  auto end = read_clip_frame(reader);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, ClipFrameError::connection);
}

TEST(ClipFrame, LengthsAtTheLimits) {
  struct Case {
    std::uint32_t length;
    bool accepted;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{kMaxClipPayload, true},
                       Case{kMaxClipPayload + 1, false}, Case{0xFFFFFFFF, false}}) {
    std::string bytes = header("VDCB", c.length, 2);
    if (c.accepted) bytes.append(c.length, 'x');
    Trickle reader(std::move(bytes), 1 << 20);
    auto frame = read_clip_frame(reader);
    ASSERT_EQ(frame.has_value(), c.accepted) << c.length;
    if (c.accepted) {
      EXPECT_EQ(frame->payload.size(), c.length);
    } else {
      EXPECT_EQ(frame.error().kind, ClipFrameError::bad_length);
      EXPECT_EQ(frame.error().length, c.length);
    }
  }
}

TEST(ClipFrame, BadMagicAndCutFrames) {
  Trickle wrong(header("VDCX", 3, 1) + "abc");
  auto magic = read_clip_frame(wrong);
  ASSERT_FALSE(magic);
  EXPECT_EQ(magic.error().kind, ClipFrameError::bad_magic);

  for (const std::string& cut : {std::string("VDC"), header("VDCB", 10, 1) + "short"}) {
    Trickle reader(cut);
    auto frame = read_clip_frame(reader);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, ClipFrameError::connection);
  }
}

}  // namespace
}  // namespace veldrune
