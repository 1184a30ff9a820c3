// The DDC/CI features of the test platform's monitor. Kept in memory, or, for engines that
// stand for computers cabled to one monitor, in a small file that every engine whose
// scripted monitor has the same identity opens, so an input switch or a brightness change
// made by one engine is what the others read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "daemon/platform/platform.hpp"

namespace veldrune {

using VcpTable = std::map<std::uint8_t, VcpValue>;

class FakeVcpTable {
 public:
  // In memory when `folder` or `identity` is empty; otherwise the file "{folder}/{identity in
  // hex}.vcp", which the first engine to use it fills with its `initial` table.
  FakeVcpTable(VcpTable initial, const std::filesystem::path& folder, std::string_view identity);

  std::optional<VcpValue> get(std::uint8_t code);
  // Keeps the feature's maximum (255 for a feature not yet in the table). False when the
  // shared file could not be locked or written.
  bool set(std::uint8_t code, std::uint16_t value);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::optional<VcpTable> with_shared_table(const std::function<bool(VcpTable&)>& change);

  std::mutex lock_;  // guards table_, and serialises this engine's use of the file
  VcpTable table_;   // the in-memory table; the starting table of a shared file
  std::filesystem::path file_;
};

// The text of a table as the shared file holds it: one "code current maximum" line per
// feature, in decimal; and back (lines that do not read as three numbers are skipped).
std::string vcp_table_text(const VcpTable& table);
VcpTable read_vcp_table_text(std::string_view text);

}  // namespace veldrune
