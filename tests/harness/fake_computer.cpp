#include "tests/harness/fake_computer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/discovery/heartbeat.hpp"
#include "core/json.hpp"
#include "core/net.hpp"
#include "core/peers/peer_client.hpp"
#include "core/peers/signed_messages.hpp"
#include "core/time.hpp"

namespace veldrune::testing {

using namespace std::chrono_literals;

FakeComputer::FakeComputer(const RigHost& host, std::string node_id, HeartbeatShape shape)
    : netns_(host.netns()),
      node_id_(std::move(node_id)),
      identity_(generate_identity()),
      shape_(std::move(shape)) {
  announcer_ = std::thread([this] { announce(); });
}

FakeComputer::~FakeComputer() {
  if (services_) services_->stop();
  listener_.reset();
  if (services_) services_->wait_for_no_sessions(10s);
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  announcer_.join();
}

void FakeComputer::announce() {
  (void)run_in_netns(netns_, [this] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDefaultDiscoveryPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    std::unique_lock lock(lock_);
    while (!stopping_) {
      PeerInfo heartbeat = default_heartbeat(utc_now_ticks());
      heartbeat.node_id = node_id_;
      heartbeat.machine_name = node_id_;
      heartbeat.node_key = public_key_text(*identity_);
      if (shape_) shape_(heartbeat);
      std::string text = json_to_text(heartbeat_json(heartbeat));
      ::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      stop_cv_.wait_for(lock, 500ms, [this] { return stopping_; });
    }
  });
}

std::string FakeComputer::signed_message(const J& message, const std::string& from) const {
  MessageSigner signer(from.empty() ? node_id_ : from, identity_);
  return json_to_text(sign_peer_message(signer, message));
}

std::expected<void, std::string> FakeComputer::serve(std::vector<HandlerRegistration> handlers) {
  services_ = PeerServices::create(
      node_id_, identity_,
      [](const IpAddress&, const std::optional<std::string>&, const std::optional<std::string>&) {
        return true;
      },
      [](const std::string&, const std::string&, const IpAddress&) { return kAccessTools; });
  services_->register_all(std::move(handlers));
  std::optional<std::expected<PeerListener, std::string>> listening;
  auto entered = run_in_netns(netns_, [&] { listening.emplace(services_->listen(54324, {})); });
  if (!entered) return std::unexpected(entered.error());
  if (!listening) return std::unexpected(std::string("not run"));
  if (!*listening) return std::unexpected(listening->error());
  listener_.emplace(std::move(**listening));
  return {};
}

std::expected<std::unique_ptr<PeerSession>, std::string> FakeComputer::open_session(
    const RigHost& engine, const std::string& engine_node_id,
    const std::optional<std::string>& access) const {
  std::expected<std::unique_ptr<PeerSession>, std::string> result =
      std::unexpected(std::string("not run"));
  auto entered = run_in_netns(netns_, [&] {
    auto address = IpAddress::parse(engine.address());
    if (!address) {
      result = std::unexpected("bad address " + engine.address());
      return;
    }
    result = open_peer_session(*address, 54324, *identity_, node_id_, engine_node_id, "", 5000ms,
                               access);
  });
  if (!entered) return std::unexpected(entered.error());
  return result;
}

std::expected<WireMessage, std::string> FakeComputer::request(const RigHost& engine,
                                                              const std::string& engine_node_id,
                                                              const WireMessage& message,
                                                              const std::string& access) const {
  auto replies = requests(engine, engine_node_id, {message}, access);
  if (!replies) return std::unexpected(replies.error());
  return std::move(replies->front());
}

std::expected<std::vector<WireMessage>, std::string> FakeComputer::requests(
    const RigHost& engine, const std::string& engine_node_id,
    const std::vector<WireMessage>& messages, const std::string& access) const {
  auto session = open_session(engine, engine_node_id, access);
  if (!session) return std::unexpected(session.error());
  (*session)->set_timeouts(10s);
  std::vector<WireMessage> replies;
  for (const WireMessage& message : messages) {
    if (auto sent = (*session)->send(message); !sent) return std::unexpected(sent.error().text);
    auto reply = (*session)->receive();
    if (!reply) return std::unexpected(reply.error().text);
    replies.push_back(std::move(*reply));
  }
  return replies;
}

std::expected<AccessBits, std::string> FakeComputer::granted(
    const RigHost& engine, const std::string& engine_node_id) const {
  auto session = open_session(engine, engine_node_id, std::nullopt);
  if (!session) return std::unexpected(session.error());
  return (*session)->access();
}

}  // namespace veldrune::testing
