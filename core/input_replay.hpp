// Which input packets a receiver has already accepted, so that a captured packet replayed
// from the network is not injected again.
//
// Per sender, a window over the capture's sequence numbers: a number ahead of the newest
// moves the window on; one up to 255 behind it is accepted once (packets may be lost or
// arrive out of order on the way); one further behind is refused, unless the sender was
// silent for a while first, which is how a restarted capture (counting from 1 again) looks.
// Because such a restart resets the window, keys, buttons and wheel turns are also
// remembered by their tag for as long as a minute-bound tag stays valid: the same packet is
// refused then even across a restart.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/identity.hpp"  // InputPairKey, PacketTag
#include "core/input_event.hpp"
#include "core/net.hpp"

namespace veldrune {

// Sequence numbers accepted out of order behind the newest one.
inline constexpr std::uint32_t kSequenceWindow = 256;
// Silence after which a sequence number far behind starts a new run of the sender.
inline constexpr std::chrono::milliseconds kNewRunPause{1000};
// How long a minute-bound tag can stay valid (the minute it was made in and the one after,
// seen from a receiver whose clock may be a minute behind): tags are remembered this long.
inline constexpr std::chrono::minutes kTagLifetime{3};
// Tags remembered per sender; senders tracked at once.
inline constexpr std::size_t kRememberedTags = 4096;
inline constexpr std::size_t kTrackedSenders = 64;

class SequenceWindow {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // True (and the number is recorded) when `seq` was not accepted before in this run.
  bool accept(std::uint32_t seq, TimePoint now);

 private:
  bool mark(std::uint32_t behind);  // false when already set
  void shift(std::uint32_t ahead);

  bool started_ = false;
  std::uint32_t newest_ = 0;
  std::array<std::uint64_t, kSequenceWindow / 64> seen_{};  // bit n: newest_ - n accepted
  TimePoint last_accept_{};
};

// One receiver's memory of every sender it accepted packets from. Not thread-safe: it
// belongs to the receiver thread.
class ReplayGuard {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // True when the packet is new; it is then remembered. A sender is a source address and the
  // key its tag matched. Beyond kTrackedSenders the sender heard from least recently is
  // forgotten.
  bool accept(const IpAddress& source, const InputPairKey& key, const InputEvent& event,
              const PacketTag& tag, TimePoint now);

  std::size_t senders() const { return senders_.size(); }

 private:
  struct Sender {
    SequenceWindow window;
    std::deque<std::pair<TimePoint, PacketTag>> recent;  // oldest first
    std::set<PacketTag> recent_tags;
    TimePoint last_heard{};
  };
  using SenderId = std::pair<IpAddress, InputPairKey>;

  Sender& sender(const SenderId& id, TimePoint now);
  static void forget_old_tags(Sender& sender, TimePoint now);

  std::map<SenderId, Sender> senders_;
};

}  // namespace veldrune
