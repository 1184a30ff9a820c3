#include "core/input/input_replay.hpp"

#include <algorithm>
#include <limits>

#include "core/random.hpp"

namespace veldrune {
namespace {

constexpr std::uint64_t kFullSpan = std::numeric_limits<std::uint32_t>::max();
// Receiving computers whose sequence is kept; a new start for the others is only a new run.
constexpr std::size_t kMaxSequences = 256;

// True when `b` begins inside `a` or right after its last number.
bool starts_in_or_after(const SequenceRange& a, const SequenceRange& b) {
  return std::uint64_t{static_cast<std::uint32_t>(b.first - a.first)} <= std::uint64_t{a.span} + 1;
}

// From a's first number to the last of b, which begins at or after a's first.
SequenceRange reach(const SequenceRange& a, const SequenceRange& b) {
  std::uint64_t end = std::uint64_t{static_cast<std::uint32_t>(b.first - a.first)} + b.span;
  std::uint64_t span = std::max<std::uint64_t>(a.span, end);
  return {a.first, static_cast<std::uint32_t>(std::min(span, kFullSpan))};
}

// Two ranges that meet or overlap, as one.
SequenceRange joined(const SequenceRange& a, const SequenceRange& b) {
  const bool b_in_a = starts_in_or_after(a, b), a_in_b = starts_in_or_after(b, a);
  if (b_in_a && a_in_b) return {a.first, static_cast<std::uint32_t>(kFullSpan)};
  return b_in_a ? reach(a, b) : reach(b, a);
}

// The numbers between the end of `a` and the first of `b`, going up (modulo 2^32).
std::uint32_t gap_between(const SequenceRange& a, const SequenceRange& b) {
  return b.first - a.first - a.span - 1;
}

}  // namespace

bool SenderRuns::in_closed(std::uint32_t seq, TimePoint now) {
  if (closed_.empty()) return false;
  // The run beginning last at or before the number, else the last one, which may wrap around
  // 2^32 to hold it: no other can, the ranges being disjoint.
  auto after = std::upper_bound(closed_.begin(), closed_.end(), seq,
                                [](std::uint32_t s, const Closed& c) { return s < c.range.first; });
  auto candidate = after == closed_.begin() ? closed_.end() - 1 : after - 1;
  if (!candidate->range.contains(seq)) return false;
  if (!candidate->expires || now - candidate->last < kExpiredRunKept) return true;
  closed_.erase(candidate);
  return false;
}

bool SenderRuns::mark(Run& run, std::uint32_t behind) {
  std::uint64_t bit = std::uint64_t{1} << (behind % 64);
  std::uint64_t& word = run.seen[behind / 64];
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

void SenderRuns::shift(Run& run, std::uint32_t ahead) {
  if (ahead >= kSequenceWindow) {
    run.seen.fill(0);
    return;
  }
  // Bit n moves to bit n + ahead, across the words from the oldest end.
  const std::size_t words = run.seen.size();
  const std::size_t word_shift = ahead / 64;
  const std::uint32_t bit_shift = ahead % 64;
  for (std::size_t i = words; i-- > 0;) {
    std::uint64_t value = 0;
    if (i >= word_shift) {
      value = run.seen[i - word_shift] << bit_shift;
      if (bit_shift != 0 && i >= word_shift + 1) {
        value |= run.seen[i - word_shift - 1] >> (64 - bit_shift);
      }
    }
    run.seen[i] = value;
  }
}

void SenderRuns::start(std::uint32_t seq, TimePoint now, bool expires) {
  run_ = Run{seq, seq, {}, expires, now};
  mark(*run_, 0);
}

void SenderRuns::close_run(TimePoint now) {
  Closed added{{run_->first, run_->newest - run_->first}, run_->expires, run_->last};
  run_.reset();
  std::erase_if(closed_,
                [&](const Closed& c) { return c.expires && now - c.last >= kExpiredRunKept; });
  // Runs the new one meets become part of it; what is left stays disjoint.
  for (auto it = closed_.begin(); it != closed_.end();) {
    if (starts_in_or_after(it->range, added.range) || starts_in_or_after(added.range, it->range)) {
      added = {joined(it->range, added.range), it->expires && added.expires,
               std::max(it->last, added.last)};
      closed_.erase(it);
      it = closed_.begin();
    } else {
      ++it;
    }
  }
  auto by_first = [](const Closed& a, const Closed& b) { return a.range.first < b.range.first; };
  closed_.insert(std::upper_bound(closed_.begin(), closed_.end(), added, by_first), added);
  while (closed_.size() > kClosedRuns) {
    // The two runs nearest each other, the last and the first being neighbours too.
    auto gap_after = [&](std::size_t i) {
      return gap_between(closed_[i].range, closed_[(i + 1) % closed_.size()].range);
    };
    std::size_t nearest = 0;
    for (std::size_t i = 1; i < closed_.size(); ++i) {
      if (gap_after(i) < gap_after(nearest)) nearest = i;
    }
    const std::size_t next = (nearest + 1) % closed_.size();
    const Closed& a = closed_[nearest];
    const Closed& b = closed_[next];
    Closed merged{reach(a.range, b.range), a.expires && b.expires, std::max(a.last, b.last)};
    closed_.erase(closed_.begin() + static_cast<std::ptrdiff_t>(std::max(nearest, next)));
    closed_.erase(closed_.begin() + static_cast<std::ptrdiff_t>(std::min(nearest, next)));
    closed_.insert(std::upper_bound(closed_.begin(), closed_.end(), merged, by_first), merged);
  }
}

bool SenderRuns::accept(std::uint32_t seq, TimePoint now, bool expires) {
  if (in_closed(seq, now)) return false;
  if (!run_) {
    start(seq, now, expires);
    return true;
  }
  Run& run = *run_;
  // Distances modulo 2^32, so that a sequence may wrap around.
  const std::uint32_t ahead = seq - run.newest;
  const std::uint32_t behind = run.newest - seq;
  const std::uint32_t extent = run.newest - run.first;
  bool taken = false;
  if (behind < kSequenceWindow) {
    // A packet that overtook the run's first one belongs to the run too.
    if (behind > extent) run.first = seq;
    taken = mark(run, behind);
  } else if (ahead <= kRunGap) {
    shift(run, ahead);
    run.newest = seq;
    taken = mark(run, 0);
  } else if (behind <= extent) {
    return false;  // of this run, behind its window
  } else {
    close_run(now);
    start(seq, now, expires);
    return true;
  }
  if (taken) {
    run.expires = run.expires && expires;
    run.last = now;
  }
  return taken;
}

bool ReplayGuard::accept(const InputPairKey& sender, std::uint32_t seq, TimePoint now,
                         bool expires) {
  std::lock_guard lock(mutex_);
  auto it = senders_.find(sender);
  if (it == senders_.end()) {
    if (senders_.size() >= kTrackedSenders) {
      senders_.erase(std::min_element(senders_.begin(), senders_.end(), [](auto& a, auto& b) {
        return a.second.last_heard < b.second.last_heard;
      }));
    }
    it = senders_.emplace(sender, Sender{}).first;
  }
  it->second.last_heard = now;
  return it->second.runs.accept(seq, now, expires);
}

std::size_t ReplayGuard::senders() const {
  std::lock_guard lock(mutex_);
  return senders_.size();
}

std::uint32_t OutgoingSequences::next(const InputPairKey& receiver) {
  std::lock_guard lock(mutex_);
  auto it = next_.find(receiver);
  if (it == next_.end()) {
    if (next_.size() >= kMaxSequences) next_.clear();
    std::uint32_t start = 0;
    random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&start), sizeof start));
    it = next_.emplace(receiver, start).first;
  }
  return it->second++;
}

}  // namespace veldrune
