// Which input packets a receiver has already accepted, so that a packet captured on the
// network and sent again is never injected twice, and the numbers a sender gives its packets.
//
// A sender numbers its packets to each computer from a random start that it draws anew in
// every run of its engine (OutgoingSequences), so a restarted sender's numbers lie, almost
// surely, far from those of its earlier runs: its receivers take its first packet at once.
//
// A receiver keeps, per sender, the run it hears now: the first and the newest number, and
// which of the kSequenceWindow numbers behind the newest it took (packets may be lost or
// come out of order). A number ahead of the newest by at most kRunGap moves the run on; a
// number of the run further behind is refused. A number anywhere else starts a new run, and
// the run before is kept as a closed range of numbers, refused from then on.
//
// A run whose packets all carried a minute-bound tag is forgotten kExpiredRunKept after its
// last packet: none of them can pass the tag check again. Runs of plain tags (desks) never
// expire; of those at most kClosedRuns are kept per sender, and beyond that the two nearest
// are joined together with the numbers between them. So memory stays bounded and a number
// once accepted is never accepted again, however many packets follow; the price, paid only
// after hundreds of restarts of one desk computer while this receiver runs, is that some
// numbers never seen are refused too, which a fresh random start then meets now and then.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/peers/identity.hpp"  // InputPairKey

namespace veldrune {

// Numbers taken out of order behind the newest one.
inline constexpr std::uint32_t kSequenceWindow = 256;
// The furthest a sender's next number may lie ahead of its newest and still be the same run:
// the packets lost in a row on the way.
inline constexpr std::uint32_t kRunGap = 1u << 16;
// Closed runs remembered per sender, and senders remembered at once.
inline constexpr std::size_t kClosedRuns = 256;
inline constexpr std::size_t kTrackedSenders = 1024;
// A minute-bound tag passes for three minutes at most; two more for a clock set back a little.
inline constexpr std::chrono::minutes kExpiredRunKept{5};

// Numbers seq, seq + 1, ... seq + span (modulo 2^32).
struct SequenceRange {
  std::uint32_t first = 0;
  std::uint32_t span = 0;
  bool contains(std::uint32_t seq) const { return seq - first <= span; }
  friend bool operator==(const SequenceRange&, const SequenceRange&) = default;
};

// One sender's numbers as a receiver took them.
class SenderRuns {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // True (and the number is remembered) when it was never accepted before. `expires`: the
  // packet's tag was minute-bound.
  bool accept(std::uint32_t seq, TimePoint now, bool expires);
  // The runs before the current one that are remembered, ordered by their first number.
  std::size_t closed_runs() const { return closed_.size(); }

 private:
  struct Run {
    std::uint32_t first = 0;
    std::uint32_t newest = 0;
    std::array<std::uint64_t, kSequenceWindow / 64> seen{};  // bit n: newest - n taken
    bool expires = true;                                     // every packet had a minute-bound tag
    TimePoint last{};                                        // when the newest packet came
  };
  struct Closed {
    SequenceRange range;
    bool expires = true;
    TimePoint last{};
  };
  // Whether a remembered run holds the number; a run found expired is forgotten.
  bool in_closed(std::uint32_t seq, TimePoint now);
  void start(std::uint32_t seq, TimePoint now, bool expires);
  void close_run(TimePoint now);
  static bool mark(Run& run, std::uint32_t behind);  // false when already set
  static void shift(Run& run, std::uint32_t ahead);

  std::optional<Run> run_;
  std::vector<Closed> closed_;  // sorted by range.first, disjoint
};

// One receiver's memory of every sender it accepted packets from, a sender being the pair key
// its tags matched (the computer, wherever it sends from). Thread-safe.
class ReplayGuard {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // True when the sender's number is new; it is then remembered. `expires`: the packet's tag
  // was minute-bound. Beyond kTrackedSenders the sender heard from least recently is forgotten.
  bool accept(const InputPairKey& sender, std::uint32_t seq, TimePoint now, bool expires);

  std::size_t senders() const;

 private:
  struct Sender {
    SenderRuns runs;
    TimePoint last_heard{};
  };
  mutable std::mutex mutex_;
  std::map<InputPairKey, Sender> senders_;  // guarded by mutex_
};

// The numbers of the packets this computer sends: one sequence per receiving computer (its
// pair key), from a random start drawn the first time in this run. Thread-safe.
class OutgoingSequences {
 public:
  std::uint32_t next(const InputPairKey& receiver);

 private:
  std::mutex mutex_;
  std::map<InputPairKey, std::uint32_t> next_;  // guarded by mutex_
};

}  // namespace veldrune
