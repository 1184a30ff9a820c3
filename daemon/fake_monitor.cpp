#include "daemon/fake_monitor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/text_parts.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {
namespace {

// Another engine holds the file's lock only while it reads or writes a few lines.
constexpr auto kLockWait = std::chrono::seconds(2);

UniqueFd lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fd;
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return UniqueFd();
    if (std::chrono::steady_clock::now() > deadline) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return fd;
}

std::optional<std::string> read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

bool write_all(int fd, const std::string& text) {
  if (::ftruncate(fd, 0) != 0) return false;
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string hex_of(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

std::string vcp_table_text(const VcpTable& table) {
  std::string out;
  for (const auto& [code, value] : table) {
    out += fmt::format("{} {} {}\n", code, value.current, value.maximum);
  }
  return out;
}

VcpTable read_vcp_table_text(std::string_view text) {
  VcpTable table;
  for (std::string_view line : text_lines(text)) {
    auto words = split_words(line);
    if (words.size() != 3) continue;
    auto code = parse_decimal<std::uint8_t>(words[0]);
    auto current = parse_decimal<std::uint16_t>(words[1]);
    auto maximum = parse_decimal<std::uint16_t>(words[2]);
    if (code && current && maximum) table[*code] = {*current, *maximum};
  }
  return table;
}

FakeVcpTable::FakeVcpTable(VcpTable initial, const std::filesystem::path& folder,
                           std::string_view identity)
    : table_(std::move(initial)) {
  if (!folder.empty() && !identity.empty()) file_ = folder / (hex_of(identity) + ".vcp");
}

// Called with lock_ held: the shared table, which the first engine to arrive fills with its
// own starting table, then `change` applied and written back when it changed anything.
std::optional<VcpTable> FakeVcpTable::with_shared_table(
    const std::function<bool(VcpTable&)>& change) {
  UniqueFd fd = lock_file(file_);
  auto text = fd ? read_all(fd.get()) : std::nullopt;
  if (!text) return std::nullopt;
  VcpTable table = text->empty() ? table_ : read_vcp_table_text(*text);
  if ((change(table) || text->empty()) && !write_all(fd.get(), vcp_table_text(table))) {
    return std::nullopt;
  }
  return table;
}

std::optional<VcpValue> FakeVcpTable::get(std::uint8_t code) {
  std::lock_guard lock(lock_);
  std::optional<VcpTable> shared;
  if (!file_.empty()) {
    shared = with_shared_table([](VcpTable&) { return false; });
    if (!shared) return std::nullopt;
  }
  const VcpTable& table = shared ? *shared : table_;
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool FakeVcpTable::set(std::uint8_t code, std::uint16_t value) {
  std::lock_guard lock(lock_);
  auto apply = [&](VcpTable& table) {
    auto it = table.find(code);
    table[code] = {value, it == table.end() ? std::uint16_t{255} : it->second.maximum};
    return true;
  };
  if (file_.empty()) return apply(table_);
  return with_shared_table(apply).has_value();
}

}  // namespace veldrune
