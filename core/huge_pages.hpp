// Large buffers backed by huge pages where the system grants them on request.
#pragma once

#include <cstddef>

namespace veldrune {

// Asks the kernel to back a large buffer (4 MiB and more) with huge pages before it is first
// written: a fresh 64 MiB body then takes a few dozen page faults instead of sixteen thousand.
// Smaller buffers and systems without the request are left as they are.
void ask_for_huge_pages(char* data, std::size_t size);

}  // namespace veldrune
