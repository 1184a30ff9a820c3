#include "daemon/sharing/monitor_check.hpp"

#include <fmt/format.h>

#include <array>
#include <thread>

#include "core/random.hpp"

namespace veldrune {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t kBrightness = 0x10;
constexpr auto kMonitorListAge = std::chrono::seconds(600);
constexpr auto kGateWait = std::chrono::seconds(30);
constexpr milliseconds kBeginTimeout{15000};
constexpr milliseconds kStepTimeout{10000};

void log_line(const MonitorCheck& check, const std::string& line) {
  if (check.log) check.log(line);
}

// The other computer saying no is no failure worth a line; a request that failed is.
void log_failure(const MonitorCheck& check, const PeerInfo& computer,
                 const RequestFailure& failure) {
  if (!failure.refused) {
    log_line(check, fmt::format("[MonitorCheck] {}: {}", computer.node_id, failure.text));
  }
}

// The step targets: base + offset, reflected back inside 0..maximum.
std::uint16_t step_target(std::uint16_t base, int offset, std::uint16_t maximum) {
  int target = base + offset;
  if (target < 0 || target > maximum) target = base - offset;
  return static_cast<std::uint16_t>(target);
}

// Holds the gate for one check: at most one check at a time on this computer.
class GateHold {
 public:
  explicit GateHold(MonitorCheck& check) : check_(check) {
    std::unique_lock lock(check.state_lock);
    held_ = check.gate_open.wait_for(lock, kGateWait, [&] { return !check.in_progress; });
    if (held_) check.in_progress = true;
  }
  ~GateHold() {
    if (!held_) return;
    {
      std::lock_guard lock(check_.state_lock);
      check_.in_progress = false;
    }
    check_.gate_open.notify_one();
  }
  bool held() const { return held_; }

 private:
  MonitorCheck& check_;
  bool held_ = false;
};

// Reads the brightness here until it shows `target` or the limit passes.
bool brightness_follows(MonitorCheck& check, const std::string& monitor, std::uint16_t target) {
  auto until = Steady::now() + check.follow_limit;
  while (true) {
    auto value = check.displays->get_vcp(monitor, kBrightness);
    if (value && value->current == target) return true;
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(check.follow_poll);
  }
}

std::uint8_t nudge_and_watch(MonitorCheck& check, CheckChannel& channel, const PeerInfo& computer,
                             const std::string& monitor, std::uint16_t local_maximum, bool& begun) {
  WireMessage begin = WireMessage::create("ddc_begin");
  begin.monitor = computer.monitor_group_key;
  auto reply = channel.request(begin, kBeginTimeout);
  if (!reply) {
    log_failure(check, computer, reply.error());
    return kCheckUnknown;
  }
  begun = true;
  auto base = static_cast<std::uint16_t>(std::clamp<std::int64_t>(reply->value, 0, 65535));
  auto maximum = reply->size > 0
                     ? static_cast<std::uint16_t>(std::min<std::int64_t>(reply->size, 65535))
                     : local_maximum;
  std::array<std::uint8_t, 1> bit{};
  random_bytes(bit);
  const int s = (bit[0] & 1) ? 1 : -1;
  for (int offset : {s, 0, -s, 0}) {
    std::uint16_t target = step_target(base, offset, maximum);
    WireMessage set = WireMessage::create("ddc_set");
    set.value = target;
    auto done = channel.request(set, kStepTimeout);
    if (!done) {
      log_failure(check, computer, done.error());
      return kCheckUnknown;
    }
    if (!brightness_follows(check, monitor, target)) {
      log_line(check,
               fmt::format("[MonitorCheck] {}: brightness here did not follow {} (peer's monitor "
                           "reported {})",
                           computer.node_id, target, base));
      return kCheckDidNotFollow;
    }
  }
  return kCheckFollowed;
}

}  // namespace

std::shared_ptr<MonitorCheck> new_monitor_check(std::shared_ptr<DisplaysProxy> displays,
                                                std::shared_ptr<Displays> platform_displays,
                                                std::function<void(const std::string&)> log,
                                                CheckOpener open) {
  auto check = std::make_shared<MonitorCheck>();
  check->displays = std::move(displays);
  check->platform_displays = std::move(platform_displays);
  check->log = std::move(log);
  check->open = std::move(open);
  return check;
}

std::optional<std::string> resolve_check_monitor(MonitorCheck& check, const std::string& identity) {
  std::vector<MonitorInfo> list;
  {
    std::lock_guard lock(check.monitors_lock);
    if (!check.monitors || Steady::now() - check.monitors_read > kMonitorListAge) {
      check.monitors.reset();
    }
    if (check.monitors) list = *check.monitors;
  }
  if (list.empty()) {
    list = check.displays->monitors();
    std::lock_guard lock(check.monitors_lock);
    check.monitors = list;
    check.monitors_read = Steady::now();
  }
  for (const MonitorInfo& m : list) {
    if (!identity.empty() && m.identity == identity) return m.id;
  }
  std::optional<std::string> only;
  for (const MonitorInfo& m : list) {
    if (!m.ddc) continue;
    if (only) return std::nullopt;
    only = m.id;
  }
  return only;
}

WireMessage handle_ddc_begin(MonitorCheck& check, std::uint64_t session,
                             const WireMessage& request) {
  if (!check.platform_displays) return WireMessage::error("no DDC/CI");
  std::string monitor = resolve_check_monitor(check, request.monitor.value_or("")).value_or("");
  auto value = check.displays->get_vcp(monitor, kBrightness);
  if (!value || value->maximum == 0) return WireMessage::error("no DDC/CI");
  {
    std::lock_guard lock(check.sessions_lock);
    check.sessions.try_emplace(session, DdcSession{monitor, 0, value->current, value->maximum});
  }
  WireMessage reply = WireMessage::create("ddc");
  reply.value = value->current;
  reply.size = value->maximum;
  return reply;
}

WireMessage handle_ddc_set(MonitorCheck& check, std::uint64_t session, const WireMessage& request) {
  std::string monitor;
  {
    std::lock_guard lock(check.sessions_lock);
    auto it = check.sessions.find(session);
    if (it == check.sessions.end() || !check.platform_displays) {
      return WireMessage::error("not allowed");
    }
    DdcSession& window = it->second;
    std::int64_t value = request.value;
    if (value < 0 || std::abs(value - window.base) > 2 || value > window.maximum) {
      return WireMessage::error("not allowed");
    }
    if (++window.sets > kMaxDdcSets) return WireMessage::error("not allowed");
    monitor = window.monitor;
  }
  if (!check.displays->set_vcp(monitor, kBrightness, static_cast<std::uint16_t>(request.value))) {
    return WireMessage::error("the monitor refused");
  }
  return WireMessage::create("ok");
}

WireMessage handle_ddc_end(MonitorCheck& check, std::uint64_t session) {
  finish_monitor_check(check, session);
  return WireMessage::create("ok");
}

void finish_monitor_check(MonitorCheck& check, std::uint64_t session) {
  std::optional<DdcSession> window;
  {
    std::lock_guard lock(check.sessions_lock);
    auto it = check.sessions.find(session);
    if (it == check.sessions.end()) return;
    window = it->second;
    check.sessions.erase(it);
  }
  if (check.platform_displays) check.displays->set_vcp(window->monitor, kBrightness, window->base);
}

bool monitor_check_busy(MonitorCheck& check) {
  {
    std::lock_guard lock(check.state_lock);
    if (check.in_progress) return true;
  }
  std::lock_guard lock(check.sessions_lock);
  return !check.sessions.empty();
}

std::vector<HandlerRegistration> monitor_check_handlers(std::weak_ptr<MonitorCheck> check) {
  auto answer = [check](auto handle) {
    return [check, handle](PeerSession& session, const WireMessage& request) {
      auto strong = check.lock();
      if (!strong) return session.send(WireMessage::error("no DDC/CI"));
      return session.send(handle(*strong, session.session_number(), request));
    };
  };
  return {
      {"ddc_begin", kAccessMonitorCheck,
       answer([](MonitorCheck& c, std::uint64_t s, const WireMessage& r) {
         return handle_ddc_begin(c, s, r);
       })},
      {"ddc_set", kAccessMonitorCheck,
       answer([](MonitorCheck& c, std::uint64_t s, const WireMessage& r) {
         return handle_ddc_set(c, s, r);
       })},
      {"ddc_end", kAccessMonitorCheck,
       answer([](MonitorCheck& c, std::uint64_t s, const WireMessage&) {
         return handle_ddc_end(c, s);
       })},
  };
}

std::uint8_t run_monitor_check(MonitorCheck& check, const PeerInfo& computer) {
  if (!check.open) return kCheckUnknown;
  auto channel = check.open(computer);
  if (!channel) {
    log_line(check, fmt::format("[MonitorCheck] {}: {}", computer.machine_name, channel.error()));
    return kCheckUnknown;
  }
  if (!check.platform_displays) return kCheckUnknown;
  GateHold gate(check);
  if (!gate.held()) return kCheckUnknown;
  std::string monitor = resolve_check_monitor(check, computer.monitor_group_key).value_or("");
  auto start = check.displays->get_vcp(monitor, kBrightness);
  if (!start || start->maximum < 2) return kCheckUnknown;
  bool begun = false;
  std::uint8_t outcome =
      nudge_and_watch(check, **channel, computer, monitor, start->maximum, begun);
  if (begun) (void)(*channel)->request(WireMessage::create("ddc_end"), kStepTimeout);
  auto now = check.displays->get_vcp(monitor, kBrightness);
  if (now && now->current != start->current) {
    check.displays->set_vcp(monitor, kBrightness, start->current);
  }
  return outcome;
}

}  // namespace veldrune
