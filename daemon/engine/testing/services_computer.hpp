// One computer's sharing services on loopback for tests: its own data and home folders,
// peer services that grant every proven computer the given access, and a log to read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/engine_services.hpp"
#include "daemon/fake_platform.hpp"

namespace veldrune::testing {

class Lines {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& line : all()) n += line.find(part) != std::string::npos;
    return n;
  }
  // The position of the last line holding `part`, or -1.
  int last(const std::string& part) const {
    auto lines = all();
    int at = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) at = static_cast<int>(i);
    }
    return at;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};


// Sound hardware that records the order of its calls; the receiver exists only where there
// is sound.
class OrderedAudio final : public AudioDevice {
 public:
  Result start_sound_capture(SoundCallback) override {
    note("capture start");
    return {};
  }
  void stop_sound_capture() override { note("capture stop"); }
  void play_pcm(std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>&) override {}
  void stop_playback() override {}
  void note(const std::string& event) { log->add(event); }
  std::shared_ptr<Lines> log;
};

// One computer's services on loopback: its own data and home folders, peer services that
// grant every proven computer Tools access (and accept it for trading tools), and a log.
struct Computer {
  // `adjust` changes the services' context before they start.
  explicit Computer(const std::string& id, bool with_sound = false, AccessBits grant = kAccessTools,
                    const std::function<void(ServicesContext&)>& adjust = {})
      : node_id(id) {
    config->value.NodeId = id;
    config->value.MachineName = "Computer " + id;
    identity = generate_identity();
    peers = PeerServices::create(
        id, identity,
        [](const IpAddress&, const std::optional<std::string>&, const std::optional<std::string>&) {
          return true;
        },
        [grant](const std::string&, const std::string&, const IpAddress&) { return grant; });
    ServicesContext context;
    context.config = config;
    context.data_dir = data.path();
    context.home = home.path().string();
    context.log = [lines = log](const std::string& line) { lines->add(line); };
    // Threads the services start may outlive this object: they get counters of their own.
    context.on_state_changed = [count = state_changes] { ++*count; };
    context.on_announce_needed = [count = announcements] { ++*count; };
    context.platform = make_fake_platform();
    if (with_sound) {
      auto audio = std::make_shared<OrderedAudio>();
      audio->log = log;  // device calls and log lines in one order
      context.platform.audio = audio;
    }
    context.sound_port = 0;
    context.peer_services = peers;
    context.identity = identity;
    context.accepted = [grant](const std::string&, const std::string&) {
      return (grant & kAccessTools) != 0;
    };
    context.ssh_server_dir = home.path() / "etc-ssh";
    context.install_page_port = 0;
    context.install_page_address = IpAddress::loopback_v4();
    context.installers_dir = home.path() / "installers";
    if (adjust) adjust(context);
    services = std::make_shared<EngineServices>(std::move(context));
    services->register_peer_handlers(*peers);
  }
  ~Computer() {
    services->shutdown();
    listener.reset();
    peers->wait_for_no_sessions(std::chrono::milliseconds(5000));
  }

  void listen() {
    auto opened = peers->listen(0, {});
    ASSERT_TRUE(opened) << opened.error();
    listener.emplace(std::move(*opened));
  }

  // This computer as another one's discovery sees it.
  PeerInfo as_seen() {
    PeerInfo p;
    p.node_id = node_id;
    p.machine_name = config->value.MachineName;
    p.address = SocketAddress{IpAddress::loopback_v4(), 54321};
    p.services_port = peers->listening_port();
    p.node_key = public_key_text(*identity);
    services->fill_announcement(p);
    return p;
  }

  std::string node_id;
  TempDir data;
  TempDir home;
  std::shared_ptr<SharedConfig> config = std::make_shared<SharedConfig>();
  std::shared_ptr<const Identity> identity;
  std::shared_ptr<PeerServices> peers;
  std::optional<PeerListener> listener;
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::shared_ptr<std::atomic<int>> state_changes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> announcements = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<EngineServices> services;
};

}  // namespace veldrune::testing
