#include "core/input_replay.hpp"

#include <algorithm>

namespace veldrune {

bool SequenceWindow::mark(std::uint32_t behind) {
  std::uint64_t bit = std::uint64_t{1} << (behind % 64);
  std::uint64_t& word = seen_[behind / 64];
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

void SequenceWindow::shift(std::uint32_t ahead) {
  if (ahead >= kSequenceWindow) {
    seen_.fill(0);
    return;
  }
  // Bit n moves to bit n + ahead, across the words from the oldest end.
  const std::size_t words = seen_.size();
  const std::size_t word_shift = ahead / 64;
  const std::uint32_t bit_shift = ahead % 64;
  for (std::size_t i = words; i-- > 0;) {
    std::uint64_t value = 0;
    if (i >= word_shift) {
      value = seen_[i - word_shift] << bit_shift;
      if (bit_shift != 0 && i >= word_shift + 1)
        value |= seen_[i - word_shift - 1] >> (64 - bit_shift);
    }
    seen_[i] = value;
  }
}

bool SequenceWindow::accept(std::uint32_t seq, TimePoint now) {
  const bool paused = started_ && now - last_accept_ >= kNewRunPause;
  // Distances are taken modulo 2^32 so that the count may wrap around.
  const std::uint32_t ahead = seq - newest_;
  const std::uint32_t behind = newest_ - seq;
  if (!started_ || (behind >= kSequenceWindow && ahead > 0x80000000u && paused)) {
    // The first packet, or a restarted capture: a new run begins at this number.
    started_ = true;
    newest_ = seq;
    seen_.fill(0);
    mark(0);
    last_accept_ = now;
    return true;
  }
  if (ahead != 0 && ahead <= 0x80000000u) {
    shift(ahead);
    newest_ = seq;
    mark(0);
    last_accept_ = now;
    return true;
  }
  if (behind >= kSequenceWindow) return false;
  if (!mark(behind)) return false;
  last_accept_ = now;
  return true;
}

ReplayGuard::Sender& ReplayGuard::sender(const SenderId& id, TimePoint now) {
  auto it = senders_.find(id);
  if (it == senders_.end()) {
    if (senders_.size() >= kTrackedSenders) {
      auto quietest = std::min_element(senders_.begin(), senders_.end(), [](auto& a, auto& b) {
        return a.second.last_heard < b.second.last_heard;
      });
      senders_.erase(quietest);
    }
    it = senders_.emplace(id, Sender{}).first;
  }
  it->second.last_heard = now;
  return it->second;
}

void ReplayGuard::forget_old_tags(Sender& sender, TimePoint now) {
  while (!sender.recent.empty() && (now - sender.recent.front().first >= kTagLifetime ||
                                    sender.recent.size() > kRememberedTags)) {
    sender.recent_tags.erase(sender.recent.front().second);
    sender.recent.pop_front();
  }
}

bool ReplayGuard::accept(const IpAddress& source, const InputPairKey& key, const InputEvent& event,
                         const PacketTag& tag, TimePoint now) {
  Sender& s = sender({source.canonical(), key}, now);
  forget_old_tags(s, now);
  // Moves are not remembered by tag: they come a thousand a second and a replayed one only
  // nudges the pointer.
  const bool remember = event.type != InputEvent::kMoveRelative;
  if (remember && s.recent_tags.contains(tag)) return false;
  if (!s.window.accept(event.seq, now)) return false;
  if (remember) {
    s.recent.emplace_back(now, tag);
    s.recent_tags.insert(tag);
    forget_old_tags(s, now);
  }
  return true;
}

}  // namespace veldrune
