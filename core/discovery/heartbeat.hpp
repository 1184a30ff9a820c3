// The discovery heartbeat: one UDP datagram, one JSON object, sent by every computer about
// once a second. `PeerInfo` is a computer as its last heartbeat described it; the readers
// here bound every member, because anyone on the network can send a datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/net.hpp"
#include "core/time.hpp"

namespace veldrune {

inline constexpr std::uint16_t kDefaultDiscoveryPort = 54321;
// Receivers drop larger datagrams unread; senders keep their heartbeat within it.
inline constexpr std::size_t kMaxDiscoveryDatagram = 8192;
// A heartbeat whose stamp differs from the receiver's clock by more is ignored (300 s).
inline constexpr Ticks kHeartbeatSkewLimit = 3'000'000'000;

// This computer's monitor-port state as announced in the heartbeat's "port" object.
struct PortInfo {
  std::uint8_t cable = 0;  // 0 unknown, 1 "dp", 2 "hdmi", 3 "dvi", 4 "vga"
  std::optional<bool> live;
  std::vector<std::uint8_t> inputs;  // monitor input codes, 1..255
  std::uint8_t sure = 0;             // 0 none, 1 "deduced", 2 "confirmed"
  std::vector<std::uint8_t> empty;   // input codes found without a signal
  bool operator==(const PortInfo&) const = default;
};

// True when cable, live, inputs and sure are all absent ("empty" does not count).
bool port_info_empty(const PortInfo& port);

// A name, physical size or rotation the user set for one screen.
struct ScreenSize {
  std::string name;
  std::uint32_t w_mm = 0;  // 0, or 20..5000
  std::uint32_t h_mm = 0;
  std::uint32_t rotation = 0;  // 0, 90, 180 or 270
  bool operator==(const ScreenSize&) const = default;
};
// Keyed by screen key, in ascending byte order.
using ScreenSizes = std::map<std::string, ScreenSize>;

struct ScreensSet {
  std::uint64_t ver = 0;  // written only when above 0
  ScreenSizes map;
  bool operator==(const ScreensSet&) const = default;
};

// The map as an object, keys ascending; each entry has "name" only when set and "w_mm",
// "h_mm", "rotation" only when not 0.
J screen_sizes_json(const ScreenSizes& sizes);
// A map object (anything else gives an empty map): the first 64 members are examined, blank
// keys and keys over 160 UTF-16 units skipped; names trimmed and cut to 64 units; sizes up
// to 5000 mm, both 0 when either is below 20; rotation 90, 180 or 270. An entry with no
// size, name or rotation is skipped.
ScreenSizes read_screen_sizes(const nlohmann::json& value);

// One computer as its last heartbeat described it.
struct PeerInfo {
  std::string node_id;       // at most 64 UTF-16 units
  std::string machine_name;  // at most 64 units
  bool has_local_input = false;
  bool is_focused = false;
  std::int32_t input_port = 0;  // as announced; users check 1..65535
  std::uint8_t monitor_input_code = 0;
  std::string monitor_group_key;  // at most 128 units
  bool monitor_identity_verified = false;
  // The heartbeat's stamp when sent; in a stored record the time it was stored (the
  // sender's own stamp is not kept), equal to last_seen.
  Ticks timestamp_utc = 0;
  std::int32_t services_port = 0;
  std::string folders_gen;
  bool ssh = false;
  bool audio_sink = false;
  std::string sound_to;  // at most 64 units
  std::uint16_t clip_port = 0;
  std::uint16_t audio_port = 0;
  std::string node_key;  // identity public key text; at most 512 units
  std::string os;
  std::string message_type;
  std::uint32_t layout = 0;  // layout capability level, 0..1000
  std::uint64_t layout_ver = 0;
  std::vector<ScreenInfo> screens;  // at most 16; "shared" is shared_key, "fp" is key
  std::string no_cross;             // at most 200 units
  std::string desk;                 // at most 128 units
  std::uint64_t site_ver = 0;
  std::string desk_wait;  // at most 1024 units
  std::string dir_user;   // at most 256 units, lower case
  bool signin = false;
  std::string ver;  // at most 32 units
  PortInfo port;
  ScreensSet screens_set;

  // Set by the receiver.
  Ticks last_seen = 0;
  std::optional<SocketAddress> address;  // where the datagram came from
  std::uint16_t discovery_port = kDefaultDiscoveryPort;

  bool operator==(const PeerInfo&) const = default;
};

// The operating system this engine runs on, from uname, lower-cased ("linux"; "macos" for
// Darwin).
const std::string& running_os_name();

// The heartbeat object, keys in the announced order.
J heartbeat_json(const PeerInfo& heartbeat);

// A received heartbeat (already known to be of kind "heartbeat") from `from`, read at `now`.
// The error says why it is ignored: a strict field ("input_port: not a number"), "no node
// id", or "clock skew".
std::expected<PeerInfo, std::string> read_heartbeat(const nlohmann::json& value,
                                                    const SocketAddress& from, Ticks now);

// The trimmed MonitorGroupOverride when not blank, else DetectedMonitorFingerprint.
std::string own_monitor_group_key(const Config& config);

// os from the running system, message_type "heartbeat", input_port 54322,
// monitor_input_code 15, timestamp_utc `now`, everything else empty.
PeerInfo default_heartbeat(Ticks now);
// This computer's heartbeat from its configuration. `focus_holder` is the node id of the
// computer holding the focus, if any; is_focused when it equals NodeId exactly.
PeerInfo own_heartbeat(const Config& config, const std::optional<std::string>& focus_holder,
                       Ticks now);

// The compact heartbeat text within `limit` bytes. Optional detail is left out until it fits:
// the screens_set map, desk_wait, no_cross, then screens from the last; as a last resort the
// texts are cut to what receivers keep. `left_out` (when given) receives the names of what
// was left out or cut; empty when the heartbeat fitted as it was.
std::string fitted_heartbeat_text(PeerInfo heartbeat, std::size_t limit = kMaxDiscoveryDatagram,
                                  std::vector<std::string>* left_out = nullptr);

// A focus claim, carried as a discovery message of kind "focus_claim".
struct FocusClaim {
  std::string message_type = "focus_claim";
  std::string claimer_node_id;
  Ticks timestamp_utc = 0;
  std::uint8_t requested_monitor_input_code = 15;
  std::optional<std::string> claimer_ip;
  std::int32_t claimer_port = 54322;
  bool operator==(const FocusClaim&) const = default;
};

// "not an object", or the first field error; a missing timestamp gives `now`.
std::expected<FocusClaim, std::string> read_focus_claim(const nlohmann::json& value, Ticks now);
// claimer_ip is written as null when absent.
J focus_claim_json(const FocusClaim& claim);

}  // namespace veldrune
