#include "core/discovery/discovery.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "core/discovery/local_networks.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "core/threads.hpp"
#include "core/utf8.hpp"

namespace veldrune {

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// An empty or settled table still prunes this often: the wait follows the table's clock, which
// the wall clock may move.
constexpr std::chrono::milliseconds kPruneIdleWait{8000};

// Datagrams read per system call while draining the discovery socket.
constexpr std::size_t kReadBatch = 8;

IpAddress v4_from_sockaddr(const sockaddr* address) {
  IpAddress ip;
  std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  return ip;
}

bool send_datagram(int fd, std::string_view text, const SocketAddress& to, int* error) {
  sockaddr_storage address{};
  socklen_t length = to_sockaddr(to, address);
  ssize_t sent = ::sendto(fd, text.data(), text.size(), 0,
                          reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0 && error) *error = errno;
  return sent >= 0;
}

bool is_broadcast_all(const IpAddress& ip) { return ip == IpAddress::v4(255, 255, 255, 255); }

}  // namespace

// ---- peer tables ----

struct PeerTable::PruneControl {
  std::mutex lock;
  std::condition_variable cv;
  bool stop = false;  // guarded by lock
};

PeerTable::PeerTable(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<PeerTable> PeerTable::create(Clock clock, bool prune_thread,
                                             std::function<void()> thread_start) {
  std::shared_ptr<PeerTable> table(new PeerTable(clock ? std::move(clock) : Clock(utc_now_ticks)));
  if (!prune_thread) return table;
  auto control = std::make_shared<PruneControl>();
  std::weak_ptr<PeerTable> weak = table;
  try {
    table->prune_thread_ = std::thread([control, weak, thread_start = std::move(thread_start)] {
      set_thread_name("veldrune-registry-prune");
      if (thread_start) thread_start();
      for (;;) {
        auto wait = kPruneIdleWait;
        {
          auto strong = weak.lock();
          if (!strong) return;
          strong->prune_expired();
          if (auto next = strong->next_expiry()) {
            // One tick past the expiry, so that the record is then strictly older.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                std::chrono::nanoseconds((*next - strong->clock_() + 1) * 100));
            wait = std::clamp(left, std::chrono::milliseconds(1), kPruneIdleWait);
          }
        }
        std::unique_lock lock(control->lock);
        if (control->cv.wait_for(lock, wait, [&] { return control->stop; })) return;
      }
    });
    table->prune_ = std::move(control);
  } catch (const std::system_error&) {
    // No thread: records then leave only when replaced or removed.
  }
  return table;
}

PeerTable::~PeerTable() {
  if (!prune_) return;
  {
    std::lock_guard lock(prune_->lock);
    prune_->stop = true;
  }
  prune_->cv.notify_all();
  join_or_detach(prune_thread_);
}

template <typename Listener>
void PeerTable::append(Listeners<Listener>& list, Listener listener) {
  std::lock_guard lock(listeners_lock_);
  auto longer = list ? std::make_shared<std::vector<Listener>>(*list)
                     : std::make_shared<std::vector<Listener>>();
  longer->push_back(std::move(listener));
  list = std::move(longer);
}

void PeerTable::on_added(PeerRecordListener listener) { append(added_, std::move(listener)); }

void PeerTable::on_updated(PeerRecordListener listener) {
  on_heard_again(
      [listener = std::move(listener)](const PeerInfo& record, bool) { listener(record); });
}

void PeerTable::on_heard_again(PeerUpdateListener listener) {
  append(updated_, std::move(listener));
}

void PeerTable::on_changed(PeerRecordListener listener) { append(changed_, std::move(listener)); }

void PeerTable::on_removed(PeerRecordListener listener) { append(removed_, std::move(listener)); }

template <typename Listener, typename... Told>
void PeerTable::notify(const Listeners<Listener>& list, const PeerInfo& record,
                       Told... told) const {
  Listeners<Listener> snapshot;
  {
    std::lock_guard lock(listeners_lock_);
    snapshot = list;
  }
  if (!snapshot) return;
  for (const Listener& listener : *snapshot) listener(record, told...);
}

bool PeerTable::upsert_peer(PeerInfo record, const SocketAddress& from) {
  return upsert_peer_in_place(record, from);
}

bool PeerTable::upsert_peer_in_place(PeerInfo& record, const SocketAddress& from, bool settled) {
  return file_peer(record, from, settled, false);
}

bool PeerTable::renew_live_peer(PeerInfo& record, const SocketAddress& from) {
  return file_peer(record, from, true, true);
}

bool PeerTable::file_peer(PeerInfo& record, const SocketAddress& from, bool settled,
                          bool live_only) {
  const Ticks now = clock_();
  bool added = false, changed = false;
  {
    std::lock_guard lock(map_lock_);
    auto it = peers_.find(record.node_id);
    added = it == peers_.end();
    if (live_only && (added || it->second.last_seen < now - kPeerExpiry ||
                      it->second.node_key != record.node_key)) {
      return false;
    }
    record.last_seen = now;
    record.timestamp_utc = now;
    record.address = from;
    if (added && peers_.size() >= kMaxPeersPerTable) {
      if (!full_logged_) {
        full_logged_ = true;
        log_fmt(
            "[Discovery] More than {} computers announce themselves; new ones are ignored "
            "until others fall silent.",
            kMaxPeersPerTable);
      }
      return false;
    }
    if (added) {
      peers_.emplace(record.node_id, record);
    } else {
      PeerInfo& stored = it->second;
      // Compared as if renewed: then only a real change makes the two differ.
      stored.last_seen = record.last_seen;
      stored.timestamp_utc = record.timestamp_utc;
      changed = stored != record;
      // A renewal leaves the stored record as it is: it equals the one coming.
      if (changed) {
        count_address(stored, -1);
        stored = record;
        count_address(record, +1);
      }
    }
    if (added) count_address(record, +1);
  }
  if (added) {
    notify(added_, record);
    return true;
  }
  notify(updated_, record, settled && !changed);
  if (changed) notify(changed_, record);
  return true;
}

bool PeerTable::remove_peer(std::string_view node_id) {
  std::optional<PeerInfo> removed;
  {
    std::lock_guard lock(map_lock_);
    auto it = peers_.find(node_id);
    if (it == peers_.end()) return false;
    count_address(it->second, -1);
    removed = std::move(it->second);
    peers_.erase(it);
  }
  notify(removed_, *removed);
  return true;
}

std::optional<Ticks> PeerTable::next_expiry() const {
  std::lock_guard lock(map_lock_);
  std::optional<Ticks> oldest;
  for (const auto& [id, record] : peers_) {
    if (!oldest || record.last_seen < *oldest) oldest = record.last_seen;
  }
  if (!oldest) return std::nullopt;
  return *oldest + kPeerExpiry;
}

std::size_t PeerTable::prune_expired() {
  Ticks cutoff = clock_() - kPeerExpiry;
  std::vector<PeerInfo> gone;
  {
    std::lock_guard lock(map_lock_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (it->second.last_seen < cutoff) {
        count_address(it->second, -1);
        gone.push_back(std::move(it->second));
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const PeerInfo& record : gone) notify(removed_, record);
  return gone.size();
}

void PeerTable::count_address(const PeerInfo& record, int change) {
  if (!record.address) return;
  const IpAddress ip = record.address->ip.canonical();
  if (change > 0) {
    ++addresses_[ip];
    return;
  }
  auto it = addresses_.find(ip);
  if (it != addresses_.end() && --it->second == 0) addresses_.erase(it);
}

bool PeerTable::has_address(const IpAddress& ip) const {
  std::lock_guard lock(map_lock_);
  return addresses_.contains(ip.canonical());
}

std::vector<PeerInfo> PeerTable::discovered_peers() const {
  std::lock_guard lock(map_lock_);
  std::vector<PeerInfo> out;
  out.reserve(peers_.size());
  for (const auto& [id, record] : peers_) out.push_back(record);
  return out;
}

bool PeerTable::is_empty() const {
  std::lock_guard lock(map_lock_);
  return peers_.empty();
}

std::size_t PeerTable::size() const {
  std::lock_guard lock(map_lock_);
  return peers_.size();
}

std::optional<PeerInfo> PeerTable::find(const std::string& node_id) const {
  std::lock_guard lock(map_lock_);
  auto it = peers_.find(node_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::optional<PeerInfo> PeerTable::find_if(
    const std::function<bool(const PeerInfo&)>& match) const {
  std::lock_guard lock(map_lock_);
  for (const auto& [id, record] : peers_) {
    if (match(record)) return record;
  }
  return std::nullopt;
}

bool PeerTable::any_of(const std::function<bool(const PeerInfo&)>& match) const {
  std::lock_guard lock(map_lock_);
  return std::any_of(peers_.begin(), peers_.end(),
                     [&](const auto& entry) { return match(entry.second); });
}

void PeerTable::for_each(const std::function<void(const PeerInfo&)>& visit) const {
  std::lock_guard lock(map_lock_);
  for (const auto& [id, record] : peers_) visit(record);
}

// ---- lookups ----

std::vector<PeerInfo> all_peers(const PeerTables& tables) {
  std::vector<PeerInfo> out;
  if (tables.a) out = tables.a->discovered_peers();
  if (tables.b) {
    for (PeerInfo& record : tables.b->discovered_peers()) out.push_back(std::move(record));
  }
  return out;
}

std::optional<PeerInfo> find_peer(const PeerTables& tables, std::string_view node_id) {
  auto match = [&](const PeerInfo& record) { return eq_ignore_case(record.node_id, node_id); };
  for (const auto* table : {tables.a.get(), tables.b.get()}) {
    if (!table) continue;
    if (auto found = table->find_if(match)) return found;
  }
  return std::nullopt;
}

bool is_discovered_key(const PeerTable& table_a, std::string_view node_id, std::string_view key) {
  return table_a.any_of([&](const PeerInfo& record) {
    return eq_ignore_case(record.node_id, node_id) && record.node_key == key;
  });
}

bool peer_has_address(const PeerInfo& record, const IpAddress& ip) {
  return record.address && record.address->ip.canonical() == ip.canonical();
}

bool peer_at_address(const PeerTables& tables, const IpAddress& ip,
                     std::optional<std::string_view> node_id, std::optional<std::string_view> key) {
  if (!node_id && !key) {
    return (tables.a && tables.a->has_address(ip)) || (tables.b && tables.b->has_address(ip));
  }
  auto match = [&](const PeerInfo& record) {
    return peer_has_address(record, ip) && (!node_id || eq_ignore_case(record.node_id, *node_id)) &&
           (!key || record.node_key == *key);
  };
  for (const auto* table : {tables.a.get(), tables.b.get()}) {
    if (table && table->any_of(match)) return true;
  }
  return false;
}

bool accepted_at_address(const PeerTables& tables, const TrustStore& trust, const IpAddress& ip) {
  if (!peer_at_address(tables, ip)) return false;
  // Only the names and keys heard from there are taken out; the trust store is asked with no
  // table locked.
  std::vector<std::pair<std::string, std::string>> here;
  for (const auto* table : {tables.a.get(), tables.b.get()}) {
    if (!table) continue;
    table->for_each([&](const PeerInfo& record) {
      if (peer_has_address(record, ip)) here.emplace_back(record.node_id, record.node_key);
    });
  }
  return std::ranges::any_of(
      here, [&](const auto& peer) { return is_accepted_peer(trust, peer.first, peer.second); });
}

TrustPeerTables trust_peer_tables(const PeerTables& tables) {
  TrustPeerTables out;
  out.all_peers = [tables] {
    std::vector<PeerIdentity> peers;
    for (const PeerInfo& record : all_peers(tables)) peers.push_back(identity_only_peer(record));
    return peers;
  };
  out.is_discovered_key = [a = tables.a](std::string_view node_id, std::string_view key) {
    return a && is_discovered_key(*a, node_id, key);
  };
  out.table_a_has_address = [a = tables.a](std::string_view ip_text) {
    auto ip = IpAddress::parse(ip_text);
    return a && ip && peer_at_address(PeerTables{a, nullptr}, *ip);
  };
  return out;
}

bool heartbeat_in_table_a(const Config& config, const PeerInfo& heartbeat) {
  std::string own = own_monitor_group_key(config);
  if (is_blank(own)) return true;
  if (!is_blank(config.MonitorGroupOverride)) return heartbeat.monitor_group_key == own;
  bool verified = config.IsDetectedMonitorFingerprintVerified;
  if (!heartbeat.monitor_identity_verified) return !verified;
  const auto& keys = config.detected_monitor_keys;
  if (!verified || std::find(keys.begin(), keys.end(), heartbeat.monitor_group_key) != keys.end()) {
    return true;
  }
  return heartbeat.monitor_group_key == own;
}

// ---- sockets and networks ----

namespace {

std::expected<UniqueFd, std::string> bind_udp(std::uint16_t port, bool shared) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  int on = 1;
  if (shared && (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                 ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)) {
    return std::unexpected(errno_text(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return fd;
}

}  // namespace

std::expected<UniqueFd, std::string> bind_udp_shared(std::uint16_t port) {
  return bind_udp(port, true);
}

std::expected<UniqueFd, std::string> bind_udp_own_port() { return bind_udp(0, false); }

std::uint16_t bound_port(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

bool drop_datagrams_from(int socket, std::uint16_t port, const std::vector<IpAddress>& addresses) {
  // Classic BPF, run by the kernel before a datagram is queued: a dropped one wakes no one.
  // A UDP socket's filter sees the datagram from its UDP header on; the IP header lies before
  // it, at the network offset.
  std::vector<sock_filter> code{
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),  // source port
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF + 12)),
  };
  std::size_t taken = 0;
  for (const IpAddress& ip : addresses) {
    if (ip.v6 || taken == kMaxDroppedSources) continue;
    ++taken;
    const auto& b = ip.bytes;
    const std::uint32_t source = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                                 (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, source, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

std::vector<Ipv4Net> local_ipv4_nets() {
  std::vector<Ipv4Net> nets;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return nets;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_netmask || it->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    Ipv4Net net{v4_from_sockaddr(it->ifa_addr), v4_from_sockaddr(it->ifa_netmask)};
    if (net.address.bytes[0] == 127) continue;
    nets.push_back(net);
  }
  ::freeifaddrs(list);
  return nets;
}

std::vector<IpAddress> local_ipv4_addresses() {
  std::vector<IpAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    IpAddress ip = v4_from_sockaddr(it->ifa_addr);
    if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) {
      addresses.push_back(ip);
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

std::vector<IpAddress> broadcast_destinations(const std::vector<Ipv4Net>& nets) {
  std::vector<IpAddress> out{IpAddress::v4(255, 255, 255, 255)};
  for (const Ipv4Net& net : nets) {
    IpAddress broadcast;
    for (int i = 0; i < 4; ++i) {
      broadcast.bytes[i] = static_cast<std::uint8_t>(net.address.bytes[i] | ~net.netmask.bytes[i]);
    }
    if (std::find(out.begin(), out.end(), broadcast) == out.end()) out.push_back(broadcast);
  }
  return out;
}

std::optional<std::string> message_kind(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* type = json_member(value, "message_type");
  if (type == nullptr || type->is_null()) return "heartbeat";
  if (const auto* text = type->get_ptr<const Json::string_t*>()) return *text;
  return std::nullopt;
}

// ---- directed peers ----

std::vector<SocketAddress> parse_directed_peers(std::string_view text) {
  std::vector<SocketAddress> out;
  for (std::string_view item : split_at(text, ',')) {
    if (auto address = SocketAddress::parse(trim_view(item))) out.push_back(*address);
  }
  return out;
}

DirectedPeers::DirectedPeers(std::vector<SocketAddress> peers, UniqueFd socket)
    : peers_(std::move(peers)), socket_(std::move(socket)) {}

std::expected<std::shared_ptr<DirectedPeers>, std::string> DirectedPeers::create(
    std::vector<SocketAddress> peers, std::uint16_t discovery_port) {
  // A sharing socket asking for any port may be given one that a sharing socket of this user
  // already holds, or the discovery port before discovery binds it: datagrams to that port
  // would then be split with this socket, which reads none.
  auto socket = bind_udp_own_port();
  if (socket && bound_port(socket->get()) == discovery_port) {
    // Asked while the first still holds the discovery port, so the kernel cannot give it again.
    auto other = bind_udp_own_port();
    socket = std::move(other);
  }
  if (!socket) return std::unexpected(socket.error());
  set_socket_timeouts(socket->get(), 250ms);
  return std::shared_ptr<DirectedPeers>(new DirectedPeers(std::move(peers), std::move(*socket)));
}

void DirectedPeers::send_text(std::string_view text) const {
  for (const SocketAddress& peer : peers_) send_datagram(socket_.get(), text, peer, nullptr);
}

void DirectedPeers::wake() {
  {
    std::lock_guard lock(lock_);
    wake_ = true;
  }
  cv_.notify_all();
}

void DirectedPeers::stop() {
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void DirectedPeers::run(const std::function<std::optional<std::string>()>& heartbeat_text) {
  for (;;) {
    {
      std::lock_guard lock(lock_);
      if (stopped_) return;
    }
    auto text = heartbeat_text();
    if (!text) return;
    send_text(*text);
    std::unique_lock lock(lock_);
    cv_.wait_for(lock, 1s, [&] { return wake_ || stopped_; });
    wake_ = false;
  }
}

// ---- discovery ----

Discovery::Discovery(DiscoveryContext context)
    : context_(std::move(context)), port_([this] {
        std::int32_t port = config().DiscoveryPort;
        return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port)
                                          : kDefaultDiscoveryPort;
      }()) {}

std::shared_ptr<Discovery> Discovery::create(DiscoveryContext context) {
  if (!context.clock) context.clock = utc_now_ticks;
  return std::shared_ptr<Discovery>(new Discovery(std::move(context)));
}

Discovery::~Discovery() { stop(); }

Config Discovery::config() const { return context_.config ? context_.config() : Config{}; }

std::shared_ptr<const Discovery::Hooks> Discovery::hooks() const {
  std::lock_guard lock(hooks_lock_);
  return hooks_;
}

void Discovery::change_hooks(const std::function<void(Hooks&)>& change) {
  std::lock_guard lock(hooks_lock_);
  auto changed = std::make_shared<Hooks>(*hooks_);
  change(*changed);
  ++changed->version;
  hooks_ = std::move(changed);
}

void Discovery::set_focus_holder(std::function<std::optional<std::string>()> focus_holder) {
  change_hooks([&](Hooks& hooks) { hooks.focus_holder = std::move(focus_holder); });
}

void Discovery::set_heartbeat_hook(std::function<void(PeerInfo&)> hook) {
  change_hooks([&](Hooks& hooks) { hooks.heartbeat_hook = std::move(hook); });
}

void Discovery::set_peer_classifier(std::function<bool(const PeerInfo&)> classifier) {
  change_hooks([&](Hooks& hooks) { hooks.classifier = std::move(classifier); });
}

void Discovery::set_pinned_key_lookup(std::function<std::string(std::string_view)> lookup) {
  change_hooks([&](Hooks& hooks) { hooks.pinned_key = std::move(lookup); });
}

void Discovery::set_accepted_lookup(
    std::function<bool(std::string_view node_id, std::string_view key)> lookup) {
  change_hooks([&](Hooks& hooks) { hooks.accepted = std::move(lookup); });
}

void Discovery::set_judgement_generation(std::function<std::uint64_t()> generation) {
  change_hooks([&](Hooks& hooks) { hooks.generation = std::move(generation); });
}

void Discovery::set_address_check(std::function<void(const PeerInfo& heartbeat)> check) {
  change_hooks([&](Hooks& hooks) { hooks.address_check = std::move(check); });
}

void Discovery::set_message_verifier(MessageVerifier verifier) {
  change_hooks([&](Hooks& hooks) { hooks.verifier = std::move(verifier); });
}

void Discovery::on_message(MessageListener listener) {
  std::lock_guard lock(listeners_lock_);
  listeners_.push_back(std::move(listener));
}

PeerInfo Discovery::own_heartbeat() const {
  const auto hooks = this->hooks();
  std::optional<std::string> holder = hooks->focus_holder ? hooks->focus_holder() : std::nullopt;
  PeerInfo heartbeat = veldrune::own_heartbeat(config(), holder, context_.clock());
  if (hooks->heartbeat_hook) hooks->heartbeat_hook(heartbeat);
  return heartbeat;
}

std::string Discovery::heartbeat_text() const {
  std::vector<std::string> left_out;
  std::string text = fitted_heartbeat_text(own_heartbeat(), kMaxDiscoveryDatagram, &left_out);
  if (!left_out.empty() && !too_large_logged_.exchange(true)) {
    log_fmt(
        "[Discovery] This computer's heartbeat is larger than the {} bytes other computers "
        "read; leaving out: {}.",
        kMaxDiscoveryDatagram, fmt::join(left_out, ", "));
  }
  return text;
}

std::expected<void, std::string> Discovery::start() {
  std::lock_guard threads(threads_lock_);
  if (listen_thread_.joinable() || send_thread_.joinable()) {
    return std::unexpected("discovery is already running");
  }
  auto listen = bind_udp_shared(port_);
  if (!listen) {
    return std::unexpected(fmt::format("discovery port {}: {}", port_, listen.error()));
  }
  set_read_timeout(listen->get(), 250ms);
  // Room for a burst from a whole office floor: after a change every computer may announce at
  // once, and a heartbeat takes about 2 KiB of buffer. The kernel caps what it grants.
  const int receive_buffer = 1 << 20;
  (void)::setsockopt(listen->get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // A port of its own: the filter below tells its own broadcasts' copies by it.
  auto send = bind_udp_own_port();
  int on = 1;
  if (send && ::setsockopt(send->get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    send = std::unexpected(errno_text(errno));
  }
  if (!send) return std::unexpected(fmt::format("discovery send socket: {}", send.error()));
  set_socket_timeouts(send->get(), 250ms);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(fmt::format("discovery: {}", errno_text(errno)));
  UniqueFd own_copies(::fcntl(listen->get(), F_DUPFD_CLOEXEC, 0));
  if (!own_copies) return std::unexpected(fmt::format("discovery: {}", errno_text(errno)));
  listen_wake_ = std::move(wake);
  {
    std::lock_guard lock(send_lock_);
    send_socket_ = std::move(*send);
    own_copies_socket_ = std::move(own_copies);
    own_copies_generation_.reset();
  }
  running_ = true;
  try {
    listen_thread_ = std::thread([this, socket = std::move(*listen)]() mutable {
      set_thread_name("veldrune-discovery-listen");
      if (context_.thread_start) context_.thread_start();
      listen_loop(std::move(socket));
    });
    send_thread_ = std::thread([this] {
      set_thread_name("veldrune-discovery-send");
      if (context_.thread_start) context_.thread_start();
      send_loop();
    });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(send_lock_);
      running_ = false;
      // Without it the listening socket would stay open, and in the port's group, until the
      // next start.
      own_copies_socket_.reset();
    }
    send_cv_.notify_all();
    const std::uint64_t one = 1;
    (void)!::write(listen_wake_.get(), &one, sizeof one);
    join_or_detach(listen_thread_);
    return std::unexpected(fmt::format("discovery threads: {}", e.what()));
  }
  return {};
}

std::expected<void, std::string> start_discovery(Discovery& discovery) { return discovery.start(); }

void Discovery::stop() {
  {
    std::lock_guard lock(send_lock_);
    running_ = false;
  }
  send_cv_.notify_all();
  std::lock_guard threads(threads_lock_);
  if (listen_wake_) {
    const std::uint64_t one = 1;
    (void)!::write(listen_wake_.get(), &one, sizeof one);
  }
  join_or_detach(listen_thread_);
  join_or_detach(send_thread_);
  // The listening socket closes with its last descriptor, leaving the port's reuse group.
  std::lock_guard lock(send_lock_);
  own_copies_socket_.reset();
}

void Discovery::announce_now() {
  {
    std::lock_guard lock(send_lock_);
    wake_ = true;
  }
  send_cv_.notify_all();
}

void Discovery::send_to_all_nets(std::string_view text) {
  std::lock_guard lock(send_lock_);
  if (!send_socket_ || !context_.broadcast) return;
  const LocalAddresses local = cached_local_addresses();
  drop_own_copies(local);
  for (const IpAddress& ip : broadcast_destinations(local.nets)) {
    int error = 0;
    if (send_datagram(send_socket_.get(), text, SocketAddress{ip, port_}, &error)) continue;
    // Without a default route the all-networks address is unreachable every second; the
    // networks' own broadcast addresses still work, so say it once.
    if (is_broadcast_all(ip) && !broadcast_failure_logged_) {
      broadcast_failure_logged_ = true;
      log_fmt(
          "[Discovery] Could not send to 255.255.255.255: {}. Heartbeats go to each local "
          "network's broadcast address.",
          errno_text(error));
    }
  }
}

void Discovery::drop_own_copies(const LocalAddresses& local) {
  // The kernel hands this computer's broadcasts to its own listening socket too, where they
  // would wake the listener for nothing. They come from the sending socket's port, which no
  // other socket here can hold, at one of this computer's addresses, which no other computer
  // can send from; the addresses are those of the moment, read again before any datagram can
  // leave from a new one.
  if (!own_copies_socket_ || own_copies_generation_ == local.generation) return;
  own_copies_generation_ = local.generation;
  if (std::uint16_t port = bound_port(send_socket_.get()); port != 0) {
    (void)drop_datagrams_from(own_copies_socket_.get(), port, local.addresses);
  }
}

void Discovery::broadcast_json(const J& value) { send_to_all_nets(json_to_text(value)); }

void Discovery::send_loop() {
  while (running_) {
    send_to_all_nets(heartbeat_text());
    std::unique_lock lock(send_lock_);
    send_cv_.wait_for(lock, 1s, [&] { return wake_ || !running_; });
    wake_ = false;
  }
}

void Discovery::listen_loop(UniqueFd socket) {
  // One buffer per datagram of a batch, a byte longer than the largest that is read, so that
  // a longer one shows as cut. Left uninitialised: only what arrives is ever touched.
  constexpr std::size_t kSlot = kMaxDiscoveryDatagram + 1;
  std::unique_ptr<char[]> buffers(new char[kReadBatch * kSlot]);
  std::array<sockaddr_storage, kReadBatch> senders{};
  std::array<iovec, kReadBatch> slots{};
  std::array<mmsghdr, kReadBatch> batch{};
  for (std::size_t i = 0; i < kReadBatch; ++i) slots[i] = {buffers.get() + i * kSlot, kSlot};
  // Sleeps until a datagram comes or stop() writes the wake descriptor, then reads all that
  // queued up.
  pollfd ready[2] = {{socket.get(), POLLIN, 0}, {listen_wake_.get(), POLLIN, 0}};
  // Datagrams read in the current and in the previous second.
  auto second_began = std::chrono::steady_clock::now();
  std::size_t this_second = 0, last_second = 0;
  while (running_) {
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(10ms);
    if (ready[1].revents != 0) break;
    // The second rolls over before what this wake-up reads is counted, so a batch always
    // counts in the second it came in.
    const auto now = std::chrono::steady_clock::now();
    if (now - second_began >= 1s) {
      last_second = now - second_began < 2s ? this_second : 0;
      this_second = 0;
      second_began = now;
    }
    for (int got = static_cast<int>(kReadBatch); got == static_cast<int>(kReadBatch) && running_;) {
      for (std::size_t i = 0; i < kReadBatch; ++i) {
        batch[i].msg_hdr = msghdr{};
        batch[i].msg_hdr.msg_name = &senders[i];
        batch[i].msg_hdr.msg_namelen = sizeof senders[i];
        batch[i].msg_hdr.msg_iov = &slots[i];
        batch[i].msg_hdr.msg_iovlen = 1;
      }
      got = ::recvmmsg(socket.get(), batch.data(), kReadBatch, MSG_DONTWAIT, nullptr);
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        std::this_thread::sleep_for(10ms);
      }
      if (got > 0) this_second += static_cast<std::size_t>(got);
      for (int i = 0; i < got; ++i) {
        if (batch[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // over the limit: unread
        if (auto address = from_sockaddr(senders[i])) {
          handle_datagram(std::string_view(buffers.get() + i * kSlot, batch[i].msg_len), *address);
        }
      }
    }
    // Many are coming: let the next ones queue up for a while (stop() still ends the wait at
    // once).
    const auto wait = listen_coalesce(std::max(this_second, last_second));
    if (wait.count() > 0 && ::poll(&ready[1], 1, static_cast<int>(wait.count())) > 0) break;
  }
}

std::size_t Discovery::AddressHash::operator()(const IpAddress& ip) const noexcept {
  // Seeded per process, so that a sender cannot pick addresses that all land in one bucket.
  static const std::uint64_t seed = (std::uint64_t(std::random_device{}()) << 32) | 1;
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, ip.bytes.data(), 8);
  std::memcpy(&low, ip.bytes.data() + 8, 8);
  std::uint64_t mixed = (high ^ seed) * 0x9e3779b97f4a7c15ULL;
  mixed = (mixed ^ (mixed >> 29) ^ low ^ std::uint64_t(ip.v6)) * 0xbf58476d1ce4e5b9ULL;
  return static_cast<std::size_t>(mixed ^ (mixed >> 32));
}

void Discovery::advance_window() {
  Ticks now = context_.clock();
  if (now >= budget_window_ && now - budget_window_ < kTicksPerSecond) return;
  budget_window_ = now;
  ++window_number_;
  sources_this_window_ = 0;
  // Addresses silent for a second and more go once there are many, so that a flood from
  // changing addresses cannot grow the map.
  if (sources_.size() > 2 * kMaxSourcesPerSecond) {
    std::erase_if(sources_,
                  [&](const auto& entry) { return entry.second.window + 1 < window_number_; });
  }
}

Discovery::Source* Discovery::source_allowed(const IpAddress& ip, SourceMap::iterator it) {
  if (it == sources_.end() || it->second.window != window_number_) {
    // A flood from many addresses must not shut out the computers already known.
    if (sources_this_window_ >= kMaxSourcesPerSecond && !peer_at_address(context_.tables, ip)) {
      return nullptr;
    }
    if (it == sources_.end()) it = sources_.try_emplace(ip).first;
    it->second.window = window_number_;
    it->second.datagrams = 0;
    ++sources_this_window_;
  }
  Source& source = it->second;
  if (source.datagrams >= kDatagramsPerSourcePerSecond) return nullptr;
  ++source.datagrams;
  return &source;
}

void Discovery::handle_datagram(std::string_view bytes, const SocketAddress& from) {
  if (bytes.empty() || bytes.size() > kMaxDiscoveryDatagram) return;
  IpAddress ip = from.ip.canonical();
  advance_window();
  // A heartbeat goes to every broadcast address of a network, so on most networks each comes
  // twice: a copy of one stored this second is dropped before any other work.
  auto entry = sources_.find(ip);
  if (entry != sources_.end() && entry->second.heartbeat_window == window_number_ &&
      entry->second.heartbeat == bytes) {
    return;
  }
  Source* source = source_allowed(ip, entry);
  if (source == nullptr) return;
  if (renew_known_heartbeat(*source, bytes, from)) return;
  std::string text = sanitize_utf8(bytes);
  auto parsed = parse_json(text);
  if (!parsed) return;
  auto kind = message_kind(*parsed);
  if (!kind) return;

  Config config = this->config();
  if (const Json* node_id = json_member(*parsed, "node_id"); node_id && !node_id->is_null()) {
    const auto* id = node_id->get_ptr<const Json::string_t*>();
    if (id == nullptr || eq_ignore_case(*id, config.NodeId)) return;
  }
  if (*kind == "heartbeat") {
    auto stored = store_heartbeat(*parsed, config, from);
    if (!stored) return;
    source->heartbeat.assign(bytes);
    source->heartbeat_window = window_number_;
    auto stamp = json_top_plain_text(bytes, "timestamp_utc");
    source->stamp_begin = stamp ? stamp->first : 0;
    source->stamp_end = stamp ? stamp->second : 0;
    source->record = std::move(*stored);
    source->judged.reset();
    return;
  }
  // Signed messages name their sender in "from": this computer hears its own broadcasts.
  if (const Json* sender = json_member(*parsed, "from");
      sender && sender->is_string() &&
      eq_ignore_case(sender->get_ref<const std::string&>(), config.NodeId)) {
    return;
  }

  bool port_kind = kind->starts_with("port_");
  const PeerTables& tables = context_.tables;
  bool known = port_kind ? peer_at_address(tables, ip)
                         : tables.a && peer_at_address(PeerTables{tables.a, nullptr}, ip);
  if (!known) return;

  // Checked before the rewrites below, which change what the signature covers.
  if (const auto hooks = this->hooks(); hooks->verifier && !hooks->verifier(*kind, text, ip)) {
    return;
  }

  // The sender's address is added to what was received, never rebuilt from it: "from" must
  // still name the signer of a claim made for another computer.
  auto deliver_with_address = [&](const char* member_name) {
    Json with_ip = std::move(*parsed);
    with_ip[member_name] = ip.to_string();
    deliver(*kind, with_ip.dump(-1, ' ', false, Json::error_handler_t::replace));
  };
  if (port_kind) {
    deliver_with_address("from_ip");
    return;
  }
  if (*kind == "focus_claim") {
    auto claim = read_focus_claim(*parsed, context_.clock());
    if (claim && (!claim->claimer_ip || is_blank(*claim->claimer_ip))) {
      deliver_with_address("claimer_ip");
      return;
    }
  }
  deliver(*kind, text);
}

bool Discovery::speaks_for_pinned_peer(const PeerInfo& heartbeat, const IpAddress& from,
                                       bool* hook_only) {
  const auto hooks = this->hooks();
  if (hook_only) *hook_only = true;
  if (!hooks->pinned_key) return false;
  const std::string pinned = hooks->pinned_key(heartbeat.node_id);
  if (pinned.empty() || pinned == heartbeat.node_key) return false;
  if (hook_only) *hook_only = false;
  const Ticks now = context_.clock();
  auto alive_with_pinned_key = [&](const PeerInfo& record) {
    return eq_ignore_case(record.node_id, heartbeat.node_id) && record.node_key == pinned &&
           record.last_seen >= now - kPeerExpiry;
  };
  const PeerTables& tables = context_.tables;
  if (!(tables.a && tables.a->any_of(alive_with_pinned_key)) &&
      !(tables.b && tables.b->any_of(alive_with_pinned_key))) {
    return false;
  }
  ++impostor_heartbeats_;
  if (!impostor_logged_at_ || now - *impostor_logged_at_ >= kImpostorLogInterval ||
      now < *impostor_logged_at_) {
    log_fmt(
        "[Discovery] Ignored {} heartbeat(s) naming {} with another identity key than the one "
        "trusted for it; the last came from {}.",
        impostor_heartbeats_, loggable_text(heartbeat.node_id), from.to_string());
    impostor_heartbeats_ = 0;
    impostor_logged_at_ = now;
  }
  return true;
}

std::optional<Discovery::LiveRecord> Discovery::live_record_of(const PeerInfo& heartbeat,
                                                               Ticks now) const {
  auto live = [&](const PeerInfo& record) {
    return eq_ignore_case(record.node_id, heartbeat.node_id) &&
           record.node_key == heartbeat.node_key && record.last_seen >= now - kPeerExpiry;
  };
  const auto tables = {context_.tables.a.get(), context_.tables.b.get()};
  // Nearly every heartbeat renews a record stored under exactly its node id: found without
  // copying it or going through every record.
  for (const auto* table : tables) {
    std::optional<LiveRecord> found;
    if (table) {
      table->visit(heartbeat.node_id, [&](const PeerInfo& stored) {
        if (live(stored)) found = LiveRecord{stored.node_id, stored.address};
      });
    }
    if (found) return found;
  }
  for (const auto* table : tables) {
    if (!table) continue;
    if (auto record = table->find_if(live)) return LiveRecord{record->node_id, record->address};
  }
  return std::nullopt;
}

bool Discovery::proof_holds(const std::string& lower_id, std::string_view key, const IpAddress& ip,
                            Ticks now, bool renew) const {
  auto proof = proven_.find(lower_id);
  if (proof == proven_.end() || proof->second.key != key) return false;
  auto& places = proof->second.places;
  auto at = std::ranges::find(places, ip, &ProvenPlace::ip);
  if (at == places.end()) return false;
  // A clock set back keeps the proof; one that went silent past a record's life does not.
  if (now > at->heard && now - at->heard > kPeerExpiry) {
    places.erase(at);
    return false;
  }
  if (renew) at->heard = std::max(at->heard, now);
  return true;
}

bool Discovery::held_for_proof(PeerInfo& heartbeat, const IpAddress& from) {
  const auto hooks = this->hooks();
  if (!hooks->accepted) return false;
  const Ticks now = context_.clock();
  const std::optional<LiveRecord> record = live_record_of(heartbeat, now);
  // One computer, one record: the node id as first heard, whatever its case now.
  if (record) heartbeat.node_id = record->node_id;
  const std::string id = to_lower_text(heartbeat.node_id);
  {
    std::lock_guard lock(moves_lock_);
    if (proof_holds(id, heartbeat.node_key, from, now, true)) return false;
  }
  if (!hooks->accepted(heartbeat.node_id, heartbeat.node_key)) return false;
  const bool elsewhere = record && record->address && !(record->address->ip.canonical() == from);
  {
    std::lock_guard lock(moves_lock_);
    if (held_.size() >= kMaxPeersPerTable && !held_.contains(id)) held_.erase(held_.begin());
    held_[id] = heartbeat;
    // Where it is alive at another address, the user is told once a minute that it stays there.
    // Anywhere else the engine's check says what came of the proof.
    if (elsewhere) {
      ++held_heartbeats_;
      if (!held_logged_at_ || now - *held_logged_at_ >= kImpostorLogInterval ||
          now < *held_logged_at_) {
        log_fmt(
            "[Discovery] Held {} heartbeat(s) of {} from addresses where it has not proven its "
            "identity key (the last from {}); it is still reached at {}.",
            held_heartbeats_, loggable_text(heartbeat.node_id), from.to_string(),
            record->address->ip.to_string());
        held_heartbeats_ = 0;
        held_logged_at_ = now;
      }
    }
  }
  if (hooks->address_check) hooks->address_check(heartbeat);
  return true;
}

void Discovery::address_proven(std::string_view node_id, std::string_view key,
                               const IpAddress& ip) {
  const auto hooks = this->hooks();
  if (!hooks->accepted || !hooks->accepted(node_id, key)) return;
  const IpAddress at = ip.canonical();
  const std::string id = to_lower_text(node_id);
  const Ticks now = context_.clock();
  std::optional<PeerInfo> held;
  bool new_address = false;
  {
    std::lock_guard lock(moves_lock_);
    auto proof = proven_.find(id);
    if (proof == proven_.end()) {
      if (proven_.size() >= kMaxPeersPerTable) proven_.erase(proven_.begin());
      proof = proven_.emplace(id, AddressProofs{}).first;
    }
    if (proof->second.key != key) proof->second = AddressProofs{std::string(key), {}};
    auto& places = proof->second.places;
    if (auto known = std::ranges::find(places, at, &ProvenPlace::ip); known != places.end()) {
      known->heard = now;
    } else {
      new_address = true;
      places.push_back(ProvenPlace{at, now});
      if (places.size() > kProvenAddressesPerPeer) places.erase(places.begin());
    }
    if (auto it = held_.find(id); it != held_.end() && it->second.node_key == key &&
                                  it->second.address && it->second.address->ip.canonical() == at) {
      held = std::move(it->second);
      held_.erase(it);
    }
  }
  auto elsewhere = [&](const PeerInfo& record) {
    return eq_ignore_case(record.node_id, node_id) && record.node_key == key &&
           record.last_seen >= now - kPeerExpiry && !peer_has_address(record, at);
  };
  const PeerTables& tables = context_.tables;
  if (new_address &&
      ((tables.a && tables.a->any_of(elsewhere)) || (tables.b && tables.b->any_of(elsewhere)))) {
    log_fmt("[Discovery] {} proved its identity key at {}; it is reached there from now on.",
            loggable_text(node_id), at.to_string());
  }
  if (!held) return;
  const SocketAddress from = *held->address;
  file_heartbeat(*held, config(), from);
}

bool Discovery::address_held(const IpAddress& ip) const {
  const IpAddress at = ip.canonical();
  std::lock_guard lock(moves_lock_);
  return std::ranges::any_of(held_, [&](const auto& entry) {
    return entry.second.address && entry.second.address->ip.canonical() == at;
  });
}

bool Discovery::proven_at(std::string_view node_id, std::string_view key,
                          const IpAddress& ip) const {
  const std::string id = to_lower_text(node_id);
  std::lock_guard lock(moves_lock_);
  return proof_holds(id, key, ip.canonical(), context_.clock(), false);
}

bool Discovery::address_held(const IpAddress& ip, std::string_view node_id,
                             std::string_view key) const {
  const IpAddress at = ip.canonical();
  std::lock_guard lock(moves_lock_);
  auto it = held_.find(to_lower_text(node_id));
  return it != held_.end() && it->second.node_key == key && it->second.address &&
         it->second.address->ip.canonical() == at;
}

std::optional<PeerInfo> Discovery::store_heartbeat(const Json& value, const Config& config,
                                                   const SocketAddress& from) {
  auto heartbeat = read_heartbeat(value, from, context_.clock());
  if (!heartbeat || !admit_heartbeat(*heartbeat, from)) return std::nullopt;
  file_heartbeat(*heartbeat, config, from);
  return std::move(*heartbeat);
}

bool Discovery::admit_heartbeat(PeerInfo& heartbeat, const SocketAddress& from,
                                bool* pinned_hook_only) {
  const IpAddress ip = from.ip.canonical();
  return !speaks_for_pinned_peer(heartbeat, ip, pinned_hook_only) && !held_for_proof(heartbeat, ip);
}

bool Discovery::renew_known_heartbeat(Source& source, std::string_view bytes,
                                      const SocketAddress& from) {
  if (!source.record || source.stamp_begin == source.stamp_end) return false;
  const std::string_view known = source.heartbeat;
  const std::size_t begin = source.stamp_begin;
  if (bytes.size() <= begin || bytes.substr(0, begin) != known.substr(0, begin)) return false;
  const std::size_t end = bytes.find('"', begin);
  if (end == std::string_view::npos || bytes.substr(end) != known.substr(source.stamp_end)) {
    return false;
  }
  // Within the quotes only plain text: nothing that an escape or a repair of the text would
  // read differently.
  const std::string_view stamp_text = bytes.substr(begin, end - begin);
  if (!std::ranges::all_of(stamp_text, [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; })) {
    return false;
  }
  auto stamp = parse_iso_time(stamp_text);
  if (!stamp) return false;  // read in full, which says why it is not taken
  const Ticks now = context_.clock();
  const Ticks skew = *stamp > now ? *stamp - now : now - *stamp;
  if (skew > kHeartbeatSkewLimit) return true;  // dropped, as reading it would
  // The configuration as of this second: a change reaches renewals within a second.
  if (!window_config_ || window_config_number_ != window_number_) {
    window_config_ = this->config();
    window_config_number_ = window_number_;
  }
  // Renewed in place: the record is the same but for its stamp and address.
  PeerInfo& heartbeat = *source.record;
  if (eq_ignore_case(heartbeat.node_id, window_config_->NodeId)) return true;
  heartbeat.timestamp_utc = *stamp;
  heartbeat.address = from;
  const auto hooks = this->hooks();
  // Taken before any hook is asked: a change while they answer makes the next renewal ask anew.
  const std::optional<std::uint64_t> generation =
      hooks->generation ? std::optional(hooks->generation()) : std::nullopt;
  auto& judged = source.judged;
  std::optional<bool> in_a;
  auto renewed = [&] {
    source.heartbeat.assign(bytes);
    source.heartbeat_window = window_number_;
    source.stamp_end = end;
    return true;
  };
  if (generation && judged && judged->generation == *generation &&
      judged->hooks_version == hooks->version && judged->from == from &&
      judged->node_id == heartbeat.node_id) {
    // The pinned key let it through on the lookup's answer alone, which stands. A computer the
    // user did not accept is never held for a proof, and while its record is alive under exactly
    // its node id and key no other record lends it its node id: the tables need no other look.
    if (!judged->accepted && renew_where_judged(judged->in_a, heartbeat, from)) return renewed();
    // Whether it moves an accepted computer's record depends on the tables: asked every time.
    if (held_for_proof(heartbeat, from.ip.canonical())) {
      judged.reset();
      return true;
    }
    if (heartbeat.node_id == judged->node_id) in_a = judged->in_a;
  }
  // Nothing it was judged by changed: the table tells its listeners so.
  const bool settled = in_a.has_value();
  if (!in_a) {
    bool pinned_hook_only = false;
    if (!admit_heartbeat(heartbeat, from, &pinned_hook_only)) {
      judged.reset();
      return true;
    }
    in_a = classify_in_a(heartbeat, *window_config_);
    if (generation && pinned_hook_only) {
      const bool accepted =
          hooks->accepted && hooks->accepted(heartbeat.node_id, heartbeat.node_key);
      judged =
          Source::Judgement{*generation, hooks->version, from, heartbeat.node_id, *in_a, accepted};
    } else {
      judged.reset();
    }
  }
  file_in(*in_a, heartbeat, from, settled);
  return renewed();
}

bool Discovery::renew_where_judged(bool in_a, PeerInfo& heartbeat, const SocketAddress& from) {
  const auto& chosen = in_a ? context_.tables.a : context_.tables.b;
  const auto& other = in_a ? context_.tables.b : context_.tables.a;
  if (!chosen || !chosen->renew_live_peer(heartbeat, from)) return false;
  if (other) other->remove_peer(heartbeat.node_id);
  return true;
}

void Discovery::file_heartbeat(PeerInfo& heartbeat, const Config& config,
                               const SocketAddress& from) {
  file_in(classify_in_a(heartbeat, config), heartbeat, from);
}

bool Discovery::classify_in_a(const PeerInfo& heartbeat, const Config& config) const {
  const auto hooks = this->hooks();
  return hooks->classifier ? hooks->classifier(heartbeat) : heartbeat_in_table_a(config, heartbeat);
}

void Discovery::file_in(bool in_a, PeerInfo& heartbeat, const SocketAddress& from, bool settled) {
  const auto& chosen = in_a ? context_.tables.a : context_.tables.b;
  const auto& other = in_a ? context_.tables.b : context_.tables.a;
  if (other) other->remove_peer(heartbeat.node_id);
  if (chosen) chosen->upsert_peer_in_place(heartbeat, from, settled);
}

void Discovery::deliver(const std::string& kind, const std::string& text) {
  std::vector<MessageListener> listeners;
  {
    std::lock_guard lock(listeners_lock_);
    listeners = listeners_;
  }
  for (const MessageListener& listener : listeners) listener(kind, text);
}

}  // namespace veldrune
