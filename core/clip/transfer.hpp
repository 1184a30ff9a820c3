// One paste of copied files as the state document shows it.
#pragma once

#include <cstdint>
#include <string>

namespace veldrune {

struct TransferRecord {
  std::string offer;  // the offer id
  std::string from;   // the copying computer's name
  std::string title;  // items_summary of the offer
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t files_done = 0;
  std::string state;  // "copying", then "done" or "failed"
  std::string error;  // the failure text, else empty
  bool operator==(const TransferRecord&) const = default;
};

}  // namespace veldrune
