#include "daemon/sharing/file_bytes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace veldrune {
namespace {

UniqueFd memory_file(const std::string& bytes) {
  UniqueFd fd(::memfd_create("file-bytes", MFD_CLOEXEC));
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

std::string contents(int fd) {
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

TEST(FileBytes, SendsEveryPieceAndRefusesAFileThatShrank) {
  const std::string bytes(kFilePiece * 2 + 7, 'x');
  UniqueFd file = memory_file(bytes);
  std::string sent;
  int pieces = 0;
  auto write = [&](std::span<const std::uint8_t> b) -> IoResult<> {
    sent.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  };
  ASSERT_TRUE(send_file_bytes(file.get(), bytes.size(), write, "shrank", [&] { ++pieces; }));
  EXPECT_EQ(sent, bytes);
  EXPECT_EQ(pieces, 3);

  ::lseek(file.get(), 0, SEEK_SET);
  auto shorter = send_file_bytes(file.get(), bytes.size() + 1, write, "a.txt became shorter");
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().text, "a.txt became shorter");
}

TEST(FileBytes, ReceivesExactlyTheSizeAndAfterAFailedWriteStopsOrDrains) {
  const std::string stream = std::string(kFilePiece + 3, 'a') + "next";
  struct Case {
    std::uint64_t size;
    bool writable;
    AfterWriteFailure after;
    std::size_t left_unread;  // of the stream
    int write_error;
  };
  const Case cases[] = {
      {kFilePiece + 3, true, AfterWriteFailure::stop, 4, 0},
      {kFilePiece + 3, false, AfterWriteFailure::stop, 7, EBADF},
      {kFilePiece + 3, false, AfterWriteFailure::drain, 4, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "writable " << c.writable << " drain "
                                    << (c.after == AfterWriteFailure::drain));
    std::size_t at = 0;
    auto read = [&](std::span<std::uint8_t> out) -> std::expected<std::size_t, std::string> {
      std::size_t n = std::min(out.size(), stream.size() - at);
      std::copy_n(stream.data() + at, n, out.data());
      at += n;
      return n;
    };
    UniqueFd target = c.writable ? memory_file("") : UniqueFd(::open("/dev/null", O_RDONLY));
    std::vector<std::uint8_t> buffer(kFilePiece);
    std::size_t reported = 0;
    auto got = receive_file_bytes(read, target.get(), c.size, buffer, c.after,
                                  [&](std::size_t n) { reported += n; });
    EXPECT_FALSE(got.broken);
    EXPECT_EQ(got.write_error, c.write_error);
    EXPECT_EQ(stream.size() - at, c.left_unread);
    if (c.writable) {
      EXPECT_EQ(contents(target.get()), stream.substr(0, c.size));
      EXPECT_EQ(reported, c.size);
    }
  }

  std::vector<std::uint8_t> buffer(16);
  auto ended = [](std::span<std::uint8_t>) -> std::expected<std::size_t, std::string> { return 0; };
  auto failed = [](std::span<std::uint8_t>) -> std::expected<std::size_t, std::string> {
    return std::unexpected("reset");
  };
  UniqueFd target = memory_file("");
  EXPECT_EQ(receive_file_bytes(ended, target.get(), 5, buffer, AfterWriteFailure::stop).broken,
            "the stream ended");
  EXPECT_EQ(receive_file_bytes(failed, target.get(), 5, buffer, AfterWriteFailure::stop).broken,
            "reset");
}

}  // namespace
}  // namespace veldrune
