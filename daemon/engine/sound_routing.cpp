#include "daemon/engine/sound_routing.hpp"

#include <algorithm>
#include <utility>

#include "core/discovery/discovery.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "daemon/engine/acceptance.hpp"
#include "daemon/engine/core_services.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/focus.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/offices/desks.hpp"

namespace veldrune {

namespace {

bool same_id(std::string_view a, std::string_view b) { return eq_ignore_case(a, b); }

bool has_node_id(const std::vector<std::string>& ids, std::string_view node_id) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return same_id(id, node_id); });
}

std::optional<IpAddress> ip_of(const PeerInfo& peer) {
  if (!peer.address) return std::nullopt;
  return peer.address->ip.canonical();
}

bool accepted_here(const SoundInputs& in, const PeerInfo& peer) {
  return peer.address && in.accepted && in.accepted(peer);
}

// The first record of `peers` with this node id, announcing a sound sink, accepted here.
const PeerInfo* find_sink(const SoundInputs& in, const std::vector<PeerInfo>& peers,
                          std::string_view node_id) {
  auto it = std::find_if(peers.begin(), peers.end(), [&](const PeerInfo& p) {
    return same_id(p.node_id, node_id) && p.audio_sink && accepted_here(in, p);
  });
  return it == peers.end() ? nullptr : &*it;
}

// Of table A's sound sinks accepted here, the one whose node id sorts first byte by byte.
const PeerInfo* first_sink_by_id(const SoundInputs& in) {
  const PeerInfo* best = nullptr;
  for (const PeerInfo& p : in.table_a) {
    if (!p.audio_sink || !accepted_here(in, p)) continue;
    if (!best || p.node_id < best->node_id) best = &p;
  }
  return best;
}

SoundPlan send_to(const PeerInfo* sink) {
  SoundPlan plan;
  if (sink) plan.send_to = audio_addr(*sink);
  return plan;
}

// Another computer (different node id) announces the same non-empty monitor group key: of
// computers sharing one monitor, only the one in use is heard.
bool shares_monitor_with_another(const std::vector<PeerInfo>& all, const PeerInfo& peer) {
  if (peer.monitor_group_key.empty()) return false;
  return std::any_of(all.begin(), all.end(), [&](const PeerInfo& other) {
    return !same_id(other.node_id, peer.node_id) &&
           other.monitor_group_key == peer.monitor_group_key;
  });
}

SoundPlan play_here_plan(const SoundInputs& in) {
  SoundPlan plan;
  plan.play_here = true;
  auto add = [&](const PeerInfo& peer) {
    if (!accepted_here(in, peer)) return;
    auto ip = ip_of(peer);
    if (std::find(plan.senders.begin(), plan.senders.end(), *ip) == plan.senders.end()) {
      plan.senders.push_back(*ip);
    }
  };
  if (in.focus_holder) {
    auto holder = std::find_if(in.table_a.begin(), in.table_a.end(), [&](const PeerInfo& p) {
      return same_id(p.node_id, *in.focus_holder);
    });
    if (holder != in.table_a.end() &&
        (holder->sound_to.empty() || same_id(holder->sound_to, in.own_node_id))) {
      add(*holder);
    }
  }
  // Those in use first: of two computers sending at once, the one in use is played.
  for (const bool in_use : {true, false}) {
    for (const PeerInfo& peer : in.all) {
      if (peer.is_focused != in_use) continue;
      if (!peer.is_focused && shares_monitor_with_another(in.all, peer)) continue;
      if (same_id(peer.sound_to, in.own_node_id) &&
          on_my_desk(in.own_node_id, in.desk, peer.node_id)) {
        add(peer);
      }
    }
  }
  return plan;
}

std::optional<std::string> focus_holder_of(Engine& engine) { return engine.focus->focus_holder(); }

// The computers placed with this one in the screen layout, in key order.
std::vector<std::string> layout_nodes_of(Engine& engine) {
  return engine.layout->read_layout([&](const Layout& layout) {
    std::vector<std::string> nodes;
    if (!layout_includes(layout, engine.layout->own_node_id())) return nodes;
    for (const auto& [node_id, placement] : layout.placements) nodes.push_back(node_id);
    return nodes;
  });
}

// In desk mode, the desk's computers this computer accepts with their keys.
DeskMembers desk_members_of(Engine& engine) {
  if (!desk_mode_cached(engine)) return std::nullopt;
  std::vector<std::string> ids;
  for (const VerifiedDeskMember& member : verified_desk_members(engine)) {
    ids.push_back(member.node_id);
  }
  return ids;
}

}  // namespace

bool on_my_desk(std::string_view own_node_id, const DeskMembers& desk, std::string_view node_id) {
  return same_id(node_id, own_node_id) || !desk || has_node_id(*desk, node_id);
}

std::optional<SocketAddress> audio_addr(const PeerInfo& peer) {
  auto ip = ip_of(peer);
  if (!ip) return std::nullopt;
  return SocketAddress{*ip, peer.audio_port > 0 ? peer.audio_port : kDefaultAudioPort};
}

SoundPlan compute_sound_plan(const SoundInputs& in) {
  const bool focus_here = in.focus_holder && same_id(*in.focus_holder, in.own_node_id);
  if (!focus_here && !in.table_a.empty()) {
    // Another computer of this monitor is in use.
    return in.play_shared_audio_here ? play_here_plan(in) : SoundPlan{};
  }
  const std::string& speakers = in.sound_speakers;
  const bool names_other = !speakers.empty() && !same_id(speakers, in.own_node_id);
  if (names_other) {
    if (const PeerInfo* sink = find_sink(in, in.all, speakers)) return send_to(sink);
  }
  if (in.play_shared_audio_here) return play_here_plan(in);
  if (speakers.empty()) return send_to(first_sink_by_id(in));
  return SoundPlan{};  // this computer's own speakers, or the named computer is gone
}

void announce_sound_settings(const Config& config, PeerInfo& heartbeat) {
  heartbeat.audio_sink = config.PlaySharedAudioHere;
  heartbeat.sound_to = config.SoundSpeakers;
}

std::optional<bool> sound_mute_for(const Config& config, bool focus_here) {
  if (!config.MuteNonFocused) return std::nullopt;
  return !(focus_here || config.PlaySharedAudioHere);
}

std::uint16_t clipboard_port(const Config& config) {
  const std::int32_t port = config.ClipboardPort;
  return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : kDefaultClipboardPort;
}

std::optional<std::uint16_t> test_clipboard_peer_port() {
  auto text = env_var(kTestClipboardPeerPortVar);
  if (!text) return std::nullopt;
  return parse_decimal<std::uint16_t>(*text);
}

std::optional<SocketAddress> clip_peer_addr(std::optional<std::uint16_t> test_port,
                                            std::uint16_t own_port, const PeerInfo& peer) {
  auto ip = ip_of(peer);
  if (!ip) return std::nullopt;
  std::uint16_t port = own_port;
  if (test_port) {
    port = *test_port;
  } else if (peer.clip_port > 0) {
    port = peer.clip_port;
  }
  return SocketAddress{*ip, port};
}

ClipboardPeers compute_clipboard_peers(const ClipboardInputs& in) {
  ClipboardPeers out;
  auto peer_of = [&](const PeerInfo& peer) -> std::optional<ClipboardPeer> {
    if (!in.accepted || !in.accepted(peer)) return std::nullopt;
    auto addr = clip_peer_addr(in.test_port, in.own_port, peer);
    if (!addr) return std::nullopt;
    return ClipboardPeer{peer.node_id, peer.node_key, *addr};
  };
  for (const PeerInfo& peer : in.table_a) {
    if (auto clip = peer_of(peer)) out.peers.push_back(std::move(*clip));
  }
  if (!has_node_id(in.layout_nodes, in.own_node_id)) return out;
  for (const std::string& node_id : in.layout_nodes) {
    if (same_id(node_id, in.own_node_id)) continue;
    auto peer = std::find_if(in.all.begin(), in.all.end(),
                             [&](const PeerInfo& p) { return same_id(p.node_id, node_id); });
    if (peer == in.all.end()) continue;
    auto clip = peer_of(*peer);
    if (!clip || std::ranges::any_of(out.peers, [&](const ClipboardPeer& known) {
          return known.address == clip->address;
        })) {
      continue;
    }
    out.extra_ips.push_back(clip->address.ip);
    out.peers.push_back(std::move(*clip));
  }
  return out;
}

void ClipboardPeerAddresses::replace(std::vector<IpAddress> ips) {
  std::unique_lock lock(lock_);
  ips_ = std::move(ips);
}

bool ClipboardPeerAddresses::contains(const IpAddress& ip) const {
  const IpAddress wanted = ip.canonical();
  std::shared_lock lock(lock_);
  return std::find(ips_.begin(), ips_.end(), wanted) != ips_.end();
}

bool ClipboardPeerAddresses::contains_text(std::string_view ip) const {
  auto parsed = IpAddress::parse(ip);
  return parsed && contains(*parsed);
}

bool SoundRoutingState::remember_plan(const SoundPlan& plan) {
  std::lock_guard lock(last_plan_lock_);
  if (last_plan_ && *last_plan_ == plan) return false;
  last_plan_ = plan;
  return true;
}

void refresh_sound_routing(Engine& engine) {
  SoundInputs in;
  {
    std::shared_lock lock(engine.config->lock);
    in.sound_speakers = engine.config->value.SoundSpeakers;
    in.play_shared_audio_here = engine.config->value.PlaySharedAudioHere;
    in.own_node_id = engine.config->value.NodeId;
  }
  in.focus_holder = focus_holder_of(engine);
  in.table_a = engine.peer_tables.a->discovered_peers();
  in.all = all_peers(engine.peer_tables);
  in.desk = desk_members_of(engine);
  in.accepted = [&engine](const PeerInfo& peer) { return accepted_at(engine, peer); };
  SoundPlan plan = compute_sound_plan(in);
  // Handed over outside the plan lock: two refreshes may deliver in either order, and the
  // next refresh corrects it.
  if (engine.routing->remember_plan(plan)) engine.core_services()->start_audio(plan);
}

void apply_sound_mute(Engine& engine, bool focus_here) {
  std::optional<bool> mute;
  {
    std::shared_lock lock(engine.config->lock);
    mute = sound_mute_for(engine.config->value, focus_here);
  }
  if (mute) engine.core_services()->mute_local_sound(*mute);
}

void refresh_clipboard_peers(Engine& engine) {
  ClipboardInputs in;
  in.test_port = test_clipboard_peer_port();
  {
    std::shared_lock lock(engine.config->lock);
    in.own_port = clipboard_port(engine.config->value);
    in.own_node_id = engine.config->value.NodeId;
  }
  in.table_a = engine.peer_tables.a->discovered_peers();
  in.layout_nodes = layout_nodes_of(engine);
  if (!in.layout_nodes.empty()) in.all = all_peers(engine.peer_tables);
  in.accepted = [&engine](const PeerInfo& peer) { return accepted_at(engine, peer); };
  ClipboardPeers result = compute_clipboard_peers(in);
  engine.routing->clipboard_extra->replace(std::move(result.extra_ips));
  engine.core_services()->set_clipboard_peers(result.peers);
}

bool is_clipboard_peer_ip(const Engine& engine, const IpAddress& ip) {
  return engine.routing->clipboard_extra->contains(ip);
}

}  // namespace veldrune
