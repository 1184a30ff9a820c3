#include "core/input/hop_marks.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "core/unique_fd.hpp"

namespace veldrune::hop_marks {
namespace {

constexpr std::uint64_t kSlots = 1 << 16;

struct Slot {
  std::atomic<std::int64_t> ns;
  std::atomic<std::uint32_t> hop;  // 0 until the slot is written
  std::uint32_t unused;
};

struct Ring {
  std::atomic<std::uint64_t> next;
  std::uint64_t slots;
  Slot slot[kSlots];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

Ring* map_ring(const char* path, bool create) {
  UniqueFd fd(::open(path, (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0600));
  if (!fd) return nullptr;
  if (create) {
    // A file left from an earlier run starts empty again rather than mixing its marks in.
    if (::ftruncate(fd.get(), 0) != 0 || ::ftruncate(fd.get(), sizeof(Ring)) != 0) return nullptr;
  } else {
    // Reading past a shorter file's end would end the reader with SIGBUS.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Ring))) {
      return nullptr;
    }
  }
  void* at = ::mmap(nullptr, sizeof(Ring), create ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                    fd.get(), 0);
  return at == MAP_FAILED ? nullptr : static_cast<Ring*>(at);
}

// Mapped once, at the first mark, for the life of the process.
Ring* ring() {
  static Ring* const mapped = [] {
    const char* path = std::getenv(kVariable);
    return path != nullptr && *path != '\0' ? map_ring(path, true) : nullptr;
  }();
  return mapped;
}

}  // namespace

std::int64_t now_ns() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void mark(Hop hop) noexcept {
  if (ring() != nullptr) mark_at(hop, now_ns());
}

void mark_at(Hop hop, std::int64_t ns) noexcept {
  Ring* r = ring();
  if (r == nullptr) return;
  Slot& slot = r->slot[r->next.fetch_add(1, std::memory_order_relaxed) % kSlots];
  slot.ns.store(ns, std::memory_order_relaxed);
  slot.hop.store(static_cast<std::uint32_t>(hop), std::memory_order_release);
}

std::vector<Mark> read(const std::string& path) {
  std::vector<Mark> out;
  Ring* r = map_ring(path.c_str(), false);
  if (r == nullptr) return out;
  const std::uint64_t next = r->next.load(std::memory_order_acquire);
  const std::uint64_t first = next > kSlots ? next - kSlots : 0;
  for (std::uint64_t i = first; i < next; ++i) {
    const Slot& slot = r->slot[i % kSlots];
    const std::uint32_t hop = slot.hop.load(std::memory_order_acquire);
    if (hop != 0) out.push_back({static_cast<Hop>(hop), slot.ns.load(std::memory_order_relaxed)});
  }
  ::munmap(r, sizeof(Ring));
  return out;
}

}  // namespace veldrune::hop_marks
