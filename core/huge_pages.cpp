#include "core/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace veldrune {
namespace {

// A fresh buffer of many MiB is otherwise faulted in 4 KiB at a time, which on virtual
// machines costs more than filling it; transparent huge pages cut the faults 512-fold.
constexpr std::size_t kHugePagesFrom = 4 << 20;

}  // namespace

void ask_for_huge_pages(char* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  if (size < kHugePagesFrom) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + size) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace veldrune
