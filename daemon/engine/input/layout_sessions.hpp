// The sessions the screen layout speaks over: one verified "Layout" session per computer, opened
// ahead or at first use and then kept, so that handing the pointer over costs one request and
// its answer instead of a connection, a handshake and two signatures.
//
// A kept session is used only for the node id, key, address and port it was verified for. One
// that fails is closed; one the other side had closed (it restarted, or let the session go
// while idle) is opened anew once, within the request's own time. The answering computer checks
// the access of every request again, so a kept session carries nothing taken away since it
// was opened. No lock is held while a session is opened or used: a request takes the kept
// session out and puts it back afterwards; a second request meanwhile opens a session of its
// own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/net.hpp"
#include "core/peers/peer_services.hpp"
#include "core/peers/wire.hpp"

namespace veldrune {

// The computer a session is verified for.
struct SessionTarget {
  std::string node_id;
  std::string key;
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SessionTarget&, const SessionTarget&) = default;
};

class LayoutSessions {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens and verifies a session to the target within the time-out.
  using Open = std::function<std::expected<std::unique_ptr<PeerSession>, std::string>(
      const SessionTarget&, std::chrono::milliseconds)>;
  // A session unused this long is not trusted to be open still: the other side lets idle
  // sessions go after two minutes.
  static constexpr std::chrono::seconds kIdleLimit{60};
  // A computer that could not be reached is not tried ahead again sooner.
  static constexpr std::chrono::seconds kOpenAheadPause{5};

  LayoutSessions() = default;
  LayoutSessions(const LayoutSessions&) = delete;
  LayoutSessions& operator=(const LayoutSessions&) = delete;
  ~LayoutSessions();

  // One request and its answer within `timeout`, over the kept session when there is one.
  // Errors are the texts of open_peer_session and peer_request.
  std::expected<WireMessage, std::string> request(const Open& open, const SessionTarget& target,
                                                  const WireMessage& request,
                                                  std::chrono::milliseconds timeout);

  // A request begun without waiting (start), for another thread to finish.
  struct Started {
    SessionTarget target;
    WireMessage request;
    Clock::time_point deadline;
    std::unique_ptr<PeerSession> session;  // the kept session, taken out
    std::string unsent;                    // the end of the frame the socket did not take yet
    bool sent = false;                     // the frame began to go out on the session
    std::string failure;                   // the socket's error, when it took nothing
  };
  // Begins the request on the kept session without waiting and without closing anything (for a
  // thread that must not wait): the session is taken out and the frame handed to its socket as
  // far as the socket takes it at once. Nothing when no fresh session is kept.
  std::optional<Started> start(const SessionTarget& target, const WireMessage& request,
                               std::chrono::milliseconds timeout);
  // Finishes a started request: the rest of its frame, then the answer by the deadline. A
  // frame that could not go out at all, or a session the other side had closed before
  // answering, is asked as `request` does within the time left.
  std::expected<WireMessage, std::string> finish(const Open& open, Started started);
  // Gives a started request up without reading its answer: the session is closed (that answer
  // would be read as the next request's) and the target no longer counts as busy.
  void abandon(Started started);

  // False when a session to the target is kept and fresh, is being opened or used now, or
  // opening one ahead failed less than kOpenAheadPause ago: nothing to open ahead. When true,
  // the caller may open one with open_ahead; `claim` marks it as being opened so that two
  // callers do not both.
  bool needs_session(const SessionTarget& target, bool claim);
  // Opens a session to the target and keeps it (after needs_session(target, true)).
  void open_ahead(const Open& open, const SessionTarget& target, std::chrono::milliseconds timeout);

  // Closes every kept session whose node id `keep` refuses, and those unused for kIdleLimit.
  void close_unless(const std::function<bool(const std::string& node_id)>& keep);
  // Closes the kept session to that computer, if any.
  void close(std::string_view node_id);

 private:
  struct Kept {
    SessionTarget target;
    std::unique_ptr<PeerSession> session;
    Clock::time_point used;
  };
  // Counts the target as busy and takes its kept session out when it is fresh; a stale or
  // mismatched one is moved to `drop`, for the caller to close outside the lock.
  std::unique_ptr<PeerSession> take(const SessionTarget& target,
                                    std::unique_ptr<PeerSession>& drop);
  // Ends the target's busy count, keeping the session (when given) unless an equal one is kept
  // already; returns what the caller closes.
  std::unique_ptr<PeerSession> done(const SessionTarget& target,
                                    std::unique_ptr<PeerSession> session);
  bool fresh(const Kept& kept, const SessionTarget& target) const;

  std::mutex lock_;
  std::map<std::string, Kept> kept_;  // by lower-case node id; guarded by lock_
  // Sessions being opened or used now, by lower-case node id; guarded by lock_.
  std::map<std::string, int> busy_;
  // When opening ahead last failed, by lower-case node id; guarded by lock_.
  std::map<std::string, Clock::time_point> failed_;
};

}  // namespace veldrune
