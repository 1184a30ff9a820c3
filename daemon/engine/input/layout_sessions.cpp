#include "daemon/engine/input/layout_sessions.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/peers/peer_client.hpp"
#include "core/text.hpp"

namespace veldrune {
namespace {

using std::chrono::milliseconds;

// Time left until the deadline; none when it has passed. Never zero, which would mean no
// time-out at all to the socket.
std::optional<milliseconds> left_until(LayoutSessions::Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - LayoutSessions::Clock::now());
  if (left <= milliseconds::zero()) return std::nullopt;
  return left;
}

// A session opened before the deadline, or why none was.
std::pair<std::unique_ptr<PeerSession>, std::string> open_before(
    const LayoutSessions::Open& open, const SessionTarget& target,
    LayoutSessions::Clock::time_point deadline) {
  auto left = left_until(deadline);
  if (!left) return {nullptr, "connection timed out"};
  auto opened = open(target, *left);
  if (!opened) return {nullptr, std::move(opened.error())};
  return {std::move(*opened), std::string()};
}

}  // namespace

LayoutSessions::~LayoutSessions() {
  std::map<std::string, Kept> closing;
  {
    std::lock_guard lock(lock_);
    closing.swap(kept_);
  }
}

bool LayoutSessions::fresh(const Kept& kept, const SessionTarget& target) const {
  return kept.target == target && Clock::now() - kept.used < kIdleLimit;
}

std::unique_ptr<PeerSession> LayoutSessions::take(const SessionTarget& target,
                                                  std::unique_ptr<PeerSession>& drop) {
  const std::string id = to_lower_text(target.node_id);
  std::lock_guard lock(lock_);
  ++busy_[id];
  auto it = kept_.find(id);
  if (it == kept_.end()) return nullptr;
  std::unique_ptr<PeerSession> session = std::move(it->second.session);
  const bool usable = fresh(it->second, target);
  kept_.erase(it);
  if (usable) return session;
  drop = std::move(session);
  return nullptr;
}

std::unique_ptr<PeerSession> LayoutSessions::done(const SessionTarget& target,
                                                  std::unique_ptr<PeerSession> session) {
  const std::string id = to_lower_text(target.node_id);
  std::lock_guard lock(lock_);
  if (auto b = busy_.find(id); b != busy_.end() && --b->second <= 0) busy_.erase(b);
  if (!session) return nullptr;
  auto it = kept_.find(id);
  if (it != kept_.end() && fresh(it->second, target)) return session;  // one is enough
  std::unique_ptr<PeerSession> replaced;
  if (it != kept_.end()) replaced = std::move(it->second.session);
  kept_[id] = Kept{target, std::move(session), Clock::now()};
  return replaced;
}

std::expected<WireMessage, std::string> LayoutSessions::request(const Open& open,
                                                                const SessionTarget& target,
                                                                const WireMessage& request,
                                                                milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_ptr<PeerSession> stale;
  std::unique_ptr<PeerSession> session = take(target, stale);
  stale.reset();
  bool reused = session != nullptr;
  for (;;) {
    if (!session) {
      auto [opened, error] = open_before(open, target, deadline);
      if (!opened) {
        done(target, nullptr);
        return std::unexpected(std::move(error));
      }
      session = std::move(opened);
    }
    auto left = left_until(deadline);
    auto reply = left ? peer_exchange(*session, request, *left)
                      : std::unexpected(RequestFailure{"connection timed out"});
    if (reply || reply.error().refused) {
      // The session answered: it stays for the next request.
      done(target, std::move(session)).reset();
      if (!reply) return std::unexpected(std::move(reply.error().text));
      return std::move(*reply);
    }
    session.reset();
    // A kept session the other side had closed before answering (it restarted, or let the idle
    // session go): ask once more over a new one.
    if (std::exchange(reused, false) && reply.error().closed) continue;
    done(target, nullptr);
    return std::unexpected(std::move(reply.error().text));
  }
}

std::optional<LayoutSessions::Started> LayoutSessions::start(const SessionTarget& target,
                                                             const WireMessage& request,
                                                             milliseconds timeout) {
  Started started{target, request, Clock::now() + timeout, nullptr, {}, false, {}};
  {
    const std::string id = to_lower_text(target.node_id);
    std::lock_guard lock(lock_);
    auto it = kept_.find(id);
    if (it == kept_.end() || !fresh(it->second, target)) return std::nullopt;
    ++busy_[id];
    started.session = std::move(it->second.session);
    kept_.erase(it);
  }
  const std::string bytes = frame_bytes(request);
  auto taken = started.session->send_without_waiting(as_bytes(bytes));
  if (!taken) {
    started.failure = std::move(taken.error().text);
  } else if (*taken > 0) {
    started.sent = true;
    started.unsent = bytes.substr(*taken);
  }
  return started;
}

std::expected<WireMessage, std::string> LayoutSessions::finish(const Open& open, Started started) {
  const SessionTarget& target = started.target;
  auto ask_anew = [&]() -> std::expected<WireMessage, std::string> {
    auto left = left_until(started.deadline);
    if (!left) return std::unexpected("connection timed out");
    return request(open, target, started.request, *left);
  };
  if (!started.sent) {
    // The socket took nothing: a session that failed is closed, one that was full is kept.
    if (!started.failure.empty()) started.session.reset();
    done(target, std::move(started.session)).reset();
    return ask_anew();
  }
  auto left = left_until(started.deadline);
  auto reply = left ? peer_reply(*started.session, as_bytes(started.unsent), *left)
                    : std::unexpected(RequestFailure{"connection timed out"});
  if (reply || reply.error().refused) {
    done(target, std::move(started.session)).reset();
    if (!reply) return std::unexpected(std::move(reply.error().text));
    return std::move(*reply);
  }
  started.session.reset();
  done(target, nullptr);
  // The other side had closed the kept session before answering: once more over a new one.
  if (reply.error().closed) return ask_anew();
  return std::unexpected(std::move(reply.error().text));
}

void LayoutSessions::abandon(Started started) {
  started.session.reset();
  done(started.target, nullptr);
}

bool LayoutSessions::needs_session(const SessionTarget& target, bool claim) {
  const std::string id = to_lower_text(target.node_id);
  std::lock_guard lock(lock_);
  if (busy_.contains(id)) return false;
  if (auto it = kept_.find(id); it != kept_.end() && fresh(it->second, target)) return false;
  if (auto it = failed_.find(id); it != failed_.end()) {
    if (Clock::now() - it->second < kOpenAheadPause) return false;
    failed_.erase(it);
  }
  if (claim) ++busy_[id];
  return true;
}

void LayoutSessions::open_ahead(const Open& open, const SessionTarget& target,
                                milliseconds timeout) {
  auto opened = open(target, timeout);
  if (!opened) {
    std::lock_guard lock(lock_);
    failed_[to_lower_text(target.node_id)] = Clock::now();
  }
  done(target, opened ? std::move(*opened) : nullptr).reset();
}

void LayoutSessions::close_unless(const std::function<bool(const std::string& node_id)>& keep) {
  // Asked outside the lock: `keep` takes locks of its own.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(lock_);
    for (const auto& [id, kept] : kept_) ids.push_back(kept.target.node_id);
  }
  std::erase_if(ids, keep);
  std::vector<std::unique_ptr<PeerSession>> closing;
  std::lock_guard lock(lock_);
  for (auto it = kept_.begin(); it != kept_.end();) {
    const bool unwanted = std::ranges::find(ids, it->second.target.node_id) != ids.end();
    if (!unwanted && Clock::now() - it->second.used < kIdleLimit) {
      ++it;
      continue;
    }
    closing.push_back(std::move(it->second.session));
    it = kept_.erase(it);
  }
}

void LayoutSessions::close(std::string_view node_id) {
  std::unique_ptr<PeerSession> closing;
  std::lock_guard lock(lock_);
  if (auto it = kept_.find(to_lower_text(node_id)); it != kept_.end()) {
    closing = std::move(it->second.session);
    kept_.erase(it);
  }
}

}  // namespace veldrune
