#include "daemon/sharing/monitor_check.hpp"

#include <fmt/format.h>

#include "core/wire.hpp"

namespace veldrune {
namespace {

constexpr const char* kNotHere = "the monitor check is not available in this build";

}  // namespace

std::shared_ptr<MonitorCheck> new_monitor_check(std::shared_ptr<DisplaysProxy> displays,
                                                std::shared_ptr<Displays> platform_displays,
                                                std::function<void(const std::string&)> log) {
  auto check = std::make_shared<MonitorCheck>();
  check->displays = std::move(displays);
  check->platform_displays = std::move(platform_displays);
  check->log = std::move(log);
  return check;
}

std::vector<HandlerRegistration> monitor_check_handlers(std::weak_ptr<MonitorCheck> check) {
  std::vector<HandlerRegistration> out;
  for (const char* name : {"ddc_begin", "ddc_set", "ddc_end"}) {
    out.push_back({name, kAccessMonitorCheck, [check](PeerSession& session, const WireMessage&) {
                     (void)check.lock();
                     return session.send(WireMessage::error(kNotHere));
                   }});
  }
  return out;
}

void finish_monitor_check(MonitorCheck& check, std::uint64_t session_number,
                          std::optional<std::uint8_t> result) {
  CheckResultCallback callback;
  {
    std::lock_guard lock(check.pending_lock);
    auto it = check.pending.find(session_number);
    if (it == check.pending.end()) return;
    callback = std::move(it->second);
    check.pending.erase(it);
  }
  if (callback) callback(result);
}

std::uint8_t run_monitor_check(MonitorCheck& check, const PeerInfo& computer) {
  if (check.log) check.log(fmt::format("[MonitorCheck] {}: {}", computer.machine_name, kNotHere));
  return kCheckUnknown;
}

}  // namespace veldrune
