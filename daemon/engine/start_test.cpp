// Discovery's hooks as the engine wires them: a computer's heartbeats, renewed unchanged every
// second, are judged anew at the next one after the trust store or the configuration changed,
// and reach the sharing services as renewals only while nothing changed.
#include "daemon/engine/start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/discovery/heartbeat.hpp"
#include "core/json.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/core_services.hpp"
#include "daemon/engine/testing/test_engine.hpp"

namespace veldrune {
namespace {

constexpr Ticks kStartSecond = 10'000'000;

// Which of the two the sharing services were told, in order.
class HeardServices final : public NullCoreServices {
 public:
  void peer_seen(const PeerInfo&) override { told.push_back("seen"); }
  void peer_renewed(const PeerInfo&) override { told.push_back("renewed"); }
  std::vector<std::string> told;  // the test's thread only: heartbeats are handled on it
};

TEST(DiscoveryHooks, ARenewalAfterATrustOrConfigurationChangeIsJudgedAnew) {
  testing::TempDir dir;
  auto now = std::make_shared<std::atomic<Ticks>>(utc_now_ticks());
  Clock clock = [now] { return now->load(); };
  const std::string key = generate_identity()->public_key_text();
  const std::string other_key = generate_identity()->public_key_text();
  EngineParts parts = testing::test_engine_parts(
      dir.path(), clock, {TrustedPeer{.node_id = "peer", .key = key, .same_monitor = true}});
  parts.peer_trust = std::make_shared<PeerTrustContext>();
  parts.peer_trust->store = parts.trust;
  parts.peer_trust->own_monitor = [config = parts.config] {
    std::shared_lock lock(config->lock);
    return own_monitor_of(config->value);
  };
  auto read_config = [config = parts.config] {
    std::shared_lock lock(config->lock);
    return config->value;
  };
  parts.discovery =
      Discovery::create(DiscoveryContext{read_config, parts.peer_tables, clock, false, {}});
  auto engine = std::make_shared<Engine>(std::move(parts));
  install_discovery_hooks(engine);
  auto services = std::make_shared<HeardServices>();
  ASSERT_TRUE(engine->set_core_services(services));
  install_services_listeners(engine);

  const SocketAddress from{IpAddress::v4(10, 0, 0, 2), 54321};
  // The accepted computer proved its key at its address (as its session there would).
  engine->discovery->address_proven("peer", key, from.ip);
  auto heartbeat = [&] {
    PeerInfo hb = default_heartbeat(now->load());
    hb.node_id = "peer";
    hb.node_key = key;
    hb.monitor_group_key = "desk-monitor";
    engine->discovery->handle_datagram(json_to_text(heartbeat_json(hb)), from);
  };
  auto allow_tools = [&] {
    update_trusted(*engine->trust, "peer", [&](TrustedPeer& entry) { entry.allow_tools = true; });
  };
  auto pin = [&](std::string pinned) {
    update_trusted(*engine->trust, "peer", [&](TrustedPeer& entry) {
      entry.key = pinned;
      entry.same_monitor = !pinned.empty();
    });
  };
  auto configure = [&](std::string group) {
    std::unique_lock lock(engine->config->lock);
    engine->config->value.MonitorGroupOverride = group;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool in_a;         // the table for computers that share this computer's monitor
    const char* told;  // what the sharing services were told of the heartbeat
  };
  const Step steps[] = {
      {"first heard", [] {}, true, "seen"},
      {"renewed (judged)", [] {}, true, "seen"},
      {"renewed again", [] {}, true, "renewed"},
      {"its tools access given", allow_tools, true, "seen"},
      {"renewed since", [] {}, true, "renewed"},
      {"pinned to another key", [&] { pin(other_key); }, false, "seen"},
      {"pinned back", [&] { pin(key); }, true, "seen"},
      {"forgotten", [&] { pin(""); }, false, "seen"},
      {"its monitor group configured as this one's", [&] { configure("desk-monitor"); }, true,
       "seen"},
      {"another group configured", [&] { configure("elsewhere"); }, false, "seen"},
      {"renewed then", [] {}, false, "renewed"},
      {"the same group written again", [&] { configure("elsewhere"); }, false, "seen"},
      {"renewed at last", [] {}, false, "renewed"},
  };
  for (const Step& step : steps) {
    step.change();
    *now += kStartSecond;
    services->told.clear();
    heartbeat();
    EXPECT_EQ(services->told, std::vector<std::string>{step.told}) << step.what;
    const auto& tables = engine->peer_tables;
    auto stored = (step.in_a ? tables.a : tables.b)->find("peer");
    ASSERT_TRUE(stored) << step.what;
    EXPECT_FALSE((step.in_a ? tables.b : tables.a)->find("peer")) << step.what;
    EXPECT_EQ(stored->last_seen, now->load()) << step.what << ": its time renewed";
  }
}

}  // namespace
}  // namespace veldrune
