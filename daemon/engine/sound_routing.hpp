// Where sound goes and with which computers the clipboard is exchanged. The engine decides
// both from the configuration, the focus, the peer tables and who counts as accepted
// (acceptance.hpp), and hands the result to the sharing services. The decisions are pure
// functions of copies of those inputs; the engine-facing calls copy the inputs (one lock at a
// time), decide, and hand over.
//
// The clipboard carries passwords and the sound what is said near a computer: only computers
// this computer accepts, at an address where they proved their key, become clipboard peers,
// sound senders played here or speakers sound is sent to, also when they share this monitor
// or name this computer in what they announce.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/discovery/heartbeat.hpp"
#include "core/net.hpp"
#include "core/peers/trust.hpp"
#include "daemon/sharing/clipboard_peer.hpp"

namespace veldrune {

class Engine;

inline constexpr std::uint16_t kDefaultAudioPort = 54325;
inline constexpr std::uint16_t kDefaultClipboardPort = 54323;
inline constexpr const char* kTestClipboardPeerPortVar = "VELDRUNE_TEST_CLIPBOARD_PEER_PORT";

// Accepted, and proven at the address its record came from (accepted_at).
using AcceptedHere = std::function<bool(const PeerInfo&)>;

// What the sound services do: whose sound plays here and where this computer's sound goes.
struct SoundPlan {
  // Canonical, no duplicates; the computer in use first (the focus holder, else one that says
  // it is in use): of two senders at once that one is played.
  std::vector<IpAddress> senders{};
  std::optional<SocketAddress> send_to{};  // where this computer's own sound goes
  bool play_here = false;                  // this computer plays received sound
  bool operator==(const SoundPlan&) const = default;
};

// Desks as the routing sees them: none means desks are not in force.
using DeskMembers = std::optional<std::vector<std::string>>;

// True when the node is this computer, desks are not in force, or the node is one of this
// desk's computers (node ids ignoring case).
bool on_my_desk(std::string_view own_node_id, const DeskMembers& desk, std::string_view node_id);

// Copies of everything the sound decision reads. Focus and desks default to "none".
struct SoundInputs {
  std::string sound_speakers{};  // SoundSpeakers
  bool play_shared_audio_here = false;
  std::string own_node_id{};
  std::optional<std::string> focus_holder{};
  std::vector<PeerInfo> table_a{};
  std::vector<PeerInfo> all{};  // table A, then table B
  DeskMembers desk{};
  AcceptedHere accepted{};  // unset: no computer is
};

SoundPlan compute_sound_plan(const SoundInputs& in);

// The computer's audio address: its IP (canonical) with its announced audio_port, or 54325.
// None for a record without an address.
std::optional<SocketAddress> audio_addr(const PeerInfo& peer);

// This computer's sound settings as its heartbeat announces them: audio_sink from
// PlaySharedAudioHere, sound_to from SoundSpeakers.
void announce_sound_settings(const Config& config, PeerInfo& heartbeat);

// None when MuteNonFocused is off (nothing is called); else true meaning mute: not (focus
// here or PlaySharedAudioHere).
std::optional<bool> sound_mute_for(const Config& config, bool focus_here);

// ClipboardPort when it is 1..65535, else 54323.
std::uint16_t clipboard_port(const Config& config);
// VELDRUNE_TEST_CLIPBOARD_PEER_PORT when set and a 16-bit unsigned number.
std::optional<std::uint16_t> test_clipboard_peer_port();
// The peer's clipboard service: its IP (canonical) with the test port when given, else its
// announced clip_port when above 0, else the own port. None for a record without an address.
std::optional<SocketAddress> clip_peer_addr(std::optional<std::uint16_t> test_port,
                                            std::uint16_t own_port, const PeerInfo& peer);

// Copies of everything the clipboard decision reads. The layout defaults to "none".
struct ClipboardInputs {
  std::string own_node_id{};
  std::optional<std::uint16_t> test_port{};
  std::uint16_t own_port = kDefaultClipboardPort;
  std::vector<PeerInfo> table_a{};
  std::vector<PeerInfo> all{};              // table A, then table B (find_peer's order)
  std::vector<std::string> layout_nodes{};  // node ids placed in the screen layout, key order
  AcceptedHere accepted{};                  // unset: no computer is
};

struct ClipboardPeers {
  std::vector<ClipboardPeer> peers{};  // table A's computers, then the layout's
  std::vector<IpAddress> extra_ips{};  // the layout computers' addresses
};

ClipboardPeers compute_clipboard_peers(const ClipboardInputs& in);

// The addresses of layout computers outside table A that take part in clipboard sharing.
// Readers (the session grant, the clipboard service) share its lock; each refresh replaces
// the whole list.
class ClipboardPeerAddresses {
 public:
  void replace(std::vector<IpAddress> ips);
  // Compared in canonical form.
  bool contains(const IpAddress& ip) const;
  // The text form the session grant hands over; false when it does not parse.
  bool contains_text(std::string_view ip) const;

 private:
  mutable std::shared_mutex lock_;
  std::vector<IpAddress> ips_;  // guarded by lock_
};

// The Engine's routing members.
class SoundRoutingState {
 public:
  SoundRoutingState() : clipboard_extra(std::make_shared<ClipboardPeerAddresses>()) {}
  // Shares a list made before the Engine (the session grant is built first).
  explicit SoundRoutingState(std::shared_ptr<ClipboardPeerAddresses> extra)
      : clipboard_extra(extra ? std::move(extra) : std::make_shared<ClipboardPeerAddresses>()) {}

  // Stores the plan unless it equals the last one; true when it was stored (the first plan
  // always is).
  bool remember_plan(const SoundPlan& plan);

  const std::shared_ptr<ClipboardPeerAddresses> clipboard_extra;

 private:
  std::mutex last_plan_lock_;
  std::optional<SoundPlan> last_plan_;  // guarded by last_plan_lock_
};

// --- engine-facing ---
// Computes the plan and, when it changed, hands it to the sound services.
void refresh_sound_routing(Engine& engine);
// With MuteNonFocused set, mutes or unmutes this computer's own sound.
void apply_sound_mute(Engine& engine, bool focus_here);
// Computes the clipboard peers, replaces the additional addresses and hands the list over.
void refresh_clipboard_peers(Engine& engine);
bool is_clipboard_peer_ip(const Engine& engine, const IpAddress& ip);

}  // namespace veldrune
