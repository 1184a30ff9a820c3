// Multicast DNS messages for one host name with A records: names with and without
// compression, the questions and answers of a packet, the answers this computer gives and to
// which destination, and the addresses it gives to each asker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net.hpp"

namespace veldrune {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::array<std::uint8_t, 4> kMdnsGroup{224, 0, 0, 251};
// The name every computer first tries to answer for.
inline constexpr std::string_view kMdnsSharedName = "veldrune.local";
// Large enough for any datagram an Ethernet jumbo frame carries.
inline constexpr std::size_t kMdnsBufferSize = 9000;

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAny = 255;
inline constexpr std::uint16_t kDnsClassIn = 1;
// Top bit of a question's class: the asker wants a unicast answer. Of an answer's class: the
// record replaces what caches hold for the name.
inline constexpr std::uint16_t kDnsClassTopBit = 0x8000;
inline constexpr std::uint16_t kDnsFlagResponse = 0x8000;
inline constexpr std::uint16_t kDnsFlagsAuthoritativeAnswer = 0x8400;
inline constexpr std::size_t kDnsHeaderSize = 12;
// Compression pointers followed in one name; more ends the reading (a loop, or an attack).
inline constexpr int kDnsMostPointers = 16;
// The longest name on the wire, in bytes, as DNS allows it.
inline constexpr std::size_t kDnsMostNameBytes = 255;
inline constexpr std::size_t kDnsMostLabelBytes = 63;

inline constexpr std::uint32_t kMdnsTtlSeconds = 120;
// One-shot askers are ordinary DNS resolvers and keep answers only briefly.
inline constexpr std::uint32_t kMdnsLegacyTtlSeconds = 10;

using Ipv4Octets = std::array<std::uint8_t, 4>;
// An interface's IPv4 address and its netmask.
using Ipv4AndMask = std::pair<Ipv4Octets, Ipv4Octets>;

// The name as labels, without compression: a trailing "." is dropped, each label is one length
// byte and its bytes, and a zero byte ends it. Empty labels are left out and longer labels
// than DNS allows are cut to 63 bytes, so the result is always a well-formed name.
std::string encode_dns_name(std::string_view name);

// Reads the name at `pos`, following compression pointers (bytes of 192 and up), and moves
// `pos` past it (past the first pointer when there is one). Labels are joined with "." and read
// as UTF-8 with invalid sequences replaced. None, with `pos` unchanged, when the name runs past
// the end of the packet, follows more than 16 pointers or is longer than 255 bytes.
std::optional<std::string> read_dns_name(std::string_view packet, std::size_t& pos);

struct DnsHeader {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t questions = 0;
  std::uint16_t answers = 0;
  std::uint16_t authorities = 0;
  std::uint16_t additionals = 0;

  bool is_response() const { return (flags & kDnsFlagResponse) != 0; }
};

// None when the packet is shorter than a header.
std::optional<DnsHeader> read_dns_header(std::string_view packet);

struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;  // with the unicast-response bit

  bool wants_unicast() const { return (qclass & kDnsClassTopBit) != 0; }
};

// The header's count of questions, as far as whole questions remain in the packet.
std::vector<DnsQuestion> read_dns_questions(std::string_view packet);

struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;  // with the cache-flush bit
  std::uint32_t ttl = 0;
  std::string data;
};

// The answers after the questions: the header's count, as far as whole records remain.
std::vector<DnsRecord> read_dns_answers(std::string_view packet);

// A query for the name's A record: id 0, flags 0, one question of class IN.
std::string mdns_a_query(std::string_view name);

// True for a response that carries an A record for `name` (letters compared without regard to
// case): another computer answers for that name.
bool answers_for_name(std::string_view packet, std::string_view name);

// The answer for `name` with one A record per address, authoritative. An mDNS answer (no
// legacy id) has id 0, no question, the cache-flush bit and a time to live of 120 s. The answer
// to a one-shot asker repeats its id and the question, without the cache-flush bit, and lives
// 10 s.
std::string mdns_answer_packet(std::string_view name, std::span<const Ipv4Octets> addresses,
                               std::optional<std::uint16_t> legacy_id = std::nullopt);

// Every address once, in order.
std::vector<Ipv4Octets> distinct_addresses(std::span<const Ipv4AndMask> lan);

// The addresses to give an asker: those of `lan` whose network holds the asker's IPv4
// address, in order; when none does, or the asker has an IPv6 address, every address once.
std::vector<Ipv4Octets> mdns_addresses_for(std::span<const Ipv4AndMask> lan,
                                           const IpAddress& asker);

struct MdnsReply {
  std::string packet;
  SocketAddress destination;  // the group (sent on every interface) or the asker itself

  friend bool operator==(const MdnsReply&, const MdnsReply&) = default;
};

// The group and port every mDNS computer listens on.
SocketAddress mdns_group_address();

// One answer a query asks for: the legacy form with the asker's id, or the mDNS form; sent to
// `destination`.
struct MdnsAsked {
  std::optional<std::uint16_t> legacy_id;
  SocketAddress destination;

  friend bool operator==(const MdnsAsked&, const MdnsAsked&) = default;
};

// The answers a datagram from `sender` asks for under `name`, as mdns_replies describes,
// without the addresses: a responder reads its interfaces only when someone asks.
std::vector<MdnsAsked> mdns_answers_asked(std::string_view packet, const SocketAddress& sender,
                                          std::string_view name);

// What this computer sends for a datagram from `sender`, answering for `name` with the
// addresses of `lan`. Only queries from local-network addresses are answered, and only their
// questions for `name` of type A or ANY. An asker on another port than 5353 is a one-shot
// asker and gets its legacy answer back at its own address; an mDNS asker gets the answer on
// the group unless it asked for a unicast answer. Equal replies are sent once, so a query that
// repeats its question cannot multiply what the network carries.
std::vector<MdnsReply> mdns_replies(std::string_view packet, const SocketAddress& sender,
                                    std::string_view name, std::span<const Ipv4AndMask> lan);

}  // namespace veldrune
