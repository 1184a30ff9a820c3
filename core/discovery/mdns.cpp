#include "core/discovery/mdns.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

constexpr std::uint8_t kPointerBits = 0xC0;

std::uint8_t byte_at(std::string_view packet, std::size_t pos) {
  return static_cast<std::uint8_t>(packet[pos]);
}

std::uint16_t u16_at(std::string_view packet, std::size_t pos) {
  return static_cast<std::uint16_t>(byte_at(packet, pos) << 8 | byte_at(packet, pos + 1));
}

std::uint32_t u32_at(std::string_view packet, std::size_t pos) {
  return static_cast<std::uint32_t>(u16_at(packet, pos)) << 16 | u16_at(packet, pos + 2);
}

void put_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
  put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

void put_header(std::string& out, const DnsHeader& header) {
  for (std::uint16_t field : {header.id, header.flags, header.questions, header.answers,
                              header.authorities, header.additionals}) {
    put_u16(out, field);
  }
}

// Reads a question at `pos` and moves past it; none when it does not fit.
std::optional<DnsQuestion> read_question(std::string_view packet, std::size_t& pos) {
  std::size_t at = pos;
  auto name = read_dns_name(packet, at);
  if (!name || packet.size() - at < 4) return std::nullopt;
  DnsQuestion question{std::move(*name), u16_at(packet, at), u16_at(packet, at + 2)};
  pos = at + 4;
  return question;
}

// Reads a record at `pos` and moves past it; none when it does not fit.
std::optional<DnsRecord> read_record(std::string_view packet, std::size_t& pos) {
  std::size_t at = pos;
  auto name = read_dns_name(packet, at);
  if (!name || packet.size() - at < 10) return std::nullopt;
  std::size_t length = u16_at(packet, at + 8);
  if (packet.size() - at - 10 < length) return std::nullopt;
  DnsRecord record{std::move(*name), u16_at(packet, at), u16_at(packet, at + 2),
                   u32_at(packet, at + 4), std::string(packet.substr(at + 10, length))};
  pos = at + 10 + length;
  return record;
}

// Up to `count` items read one after another from `pos`, stopping at the first that does not
// fit.
template <class ReadOne>
auto read_counted(std::string_view packet, std::size_t& pos, std::uint16_t count,
                  ReadOne read_one) {
  std::vector<typename decltype(read_one(packet, pos))::value_type> items;
  for (std::uint16_t i = 0; i < count; ++i) {
    auto item = read_one(packet, pos);
    if (!item) break;
    items.push_back(std::move(*item));
  }
  return items;
}

bool same_network(const Ipv4AndMask& net, const IpAddress& address) {
  for (std::size_t i = 0; i < 4; ++i) {
    if ((net.first[i] & net.second[i]) != (address.bytes[i] & net.second[i])) return false;
  }
  return true;
}

void add_once(std::vector<Ipv4Octets>& list, const Ipv4Octets& address) {
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

}  // namespace

std::string encode_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out;
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot).substr(0, kDnsMostLabelBytes);
    if (!label.empty()) {
      out += static_cast<char>(label.size());
      out += label;
    }
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out += '\0';
  return out;
}

std::optional<std::string> read_dns_name(std::string_view packet, std::size_t& pos) {
  std::string name;
  std::size_t at = pos;
  std::optional<std::size_t> after_first_pointer;
  int pointers = 0;
  std::size_t wire_bytes = 1;  // the closing zero byte
  for (;;) {
    if (at >= packet.size()) return std::nullopt;
    std::uint8_t length = byte_at(packet, at);
    if (length == 0) {
      ++at;
      break;
    }
    if (length >= kPointerBits) {
      if (at + 1 >= packet.size() || ++pointers > kDnsMostPointers) return std::nullopt;
      if (!after_first_pointer) after_first_pointer = at + 2;
      at = static_cast<std::size_t>(length & ~kPointerBits) << 8 | byte_at(packet, at + 1);
      continue;
    }
    wire_bytes += 1 + length;
    if (packet.size() - at - 1 < length || wire_bytes > kDnsMostNameBytes) return std::nullopt;
    if (!name.empty()) name += '.';
    name += sanitize_utf8(packet.substr(at + 1, length));
    at += 1 + length;
  }
  pos = after_first_pointer.value_or(at);
  return name;
}

std::optional<DnsHeader> read_dns_header(std::string_view packet) {
  if (packet.size() < kDnsHeaderSize) return std::nullopt;
  return DnsHeader{u16_at(packet, 0), u16_at(packet, 2), u16_at(packet, 4),
                   u16_at(packet, 6), u16_at(packet, 8), u16_at(packet, 10)};
}

std::vector<DnsQuestion> read_dns_questions(std::string_view packet) {
  auto header = read_dns_header(packet);
  if (!header) return {};
  std::size_t pos = kDnsHeaderSize;
  return read_counted(packet, pos, header->questions, read_question);
}

std::vector<DnsRecord> read_dns_answers(std::string_view packet) {
  auto header = read_dns_header(packet);
  if (!header) return {};
  std::size_t pos = kDnsHeaderSize;
  if (read_counted(packet, pos, header->questions, read_question).size() < header->questions) {
    return {};
  }
  return read_counted(packet, pos, header->answers, read_record);
}

std::string mdns_a_query(std::string_view name) {
  std::string out;
  put_header(out, DnsHeader{.questions = 1});
  out += encode_dns_name(name);
  put_u16(out, kDnsTypeA);
  put_u16(out, kDnsClassIn);
  return out;
}

bool answers_for_name(std::string_view packet, std::string_view name) {
  auto header = read_dns_header(packet);
  if (!header || !header->is_response()) return false;
  return std::ranges::any_of(read_dns_answers(packet), [&](const DnsRecord& record) {
    return record.type == kDnsTypeA && eq_ignore_ascii_case(record.name, name);
  });
}

std::string mdns_answer_packet(std::string_view name, std::span<const Ipv4Octets> addresses,
                               std::optional<std::uint16_t> legacy_id) {
  bool legacy = legacy_id.has_value();
  std::string encoded = encode_dns_name(name);
  std::string out;
  put_header(out, DnsHeader{.id = legacy_id.value_or(0),
                            .flags = kDnsFlagsAuthoritativeAnswer,
                            .questions = static_cast<std::uint16_t>(legacy ? 1 : 0),
                            .answers = static_cast<std::uint16_t>(addresses.size())});
  if (legacy) {
    out += encoded;
    put_u16(out, kDnsTypeA);
    put_u16(out, kDnsClassIn);
  }
  for (const auto& address : addresses) {
    out += encoded;
    put_u16(out, kDnsTypeA);
    put_u16(out, legacy ? kDnsClassIn : kDnsClassIn | kDnsClassTopBit);
    put_u32(out, legacy ? kMdnsLegacyTtlSeconds : kMdnsTtlSeconds);
    put_u16(out, 4);
    out.append(reinterpret_cast<const char*>(address.data()), address.size());
  }
  return out;
}

std::vector<Ipv4Octets> distinct_addresses(std::span<const Ipv4AndMask> lan) {
  std::vector<Ipv4Octets> out;
  for (const auto& net : lan) add_once(out, net.first);
  return out;
}

std::vector<Ipv4Octets> mdns_addresses_for(std::span<const Ipv4AndMask> lan,
                                           const IpAddress& asker) {
  IpAddress address = asker.canonical();
  std::vector<Ipv4Octets> out;
  if (!address.v6) {
    for (const auto& net : lan) {
      if (same_network(net, address)) add_once(out, net.first);
    }
  }
  return out.empty() ? distinct_addresses(lan) : out;
}

SocketAddress mdns_group_address() {
  return {IpAddress::v4(kMdnsGroup[0], kMdnsGroup[1], kMdnsGroup[2], kMdnsGroup[3]), kMdnsPort};
}

std::vector<MdnsAsked> mdns_answers_asked(std::string_view packet, const SocketAddress& sender,
                                          std::string_view name) {
  std::vector<MdnsAsked> asked;
  auto header = read_dns_header(packet);
  if (!header || header->is_response() || !is_lan_address(sender.ip)) return asked;
  bool legacy = sender.port != kMdnsPort;
  for (const auto& question : read_dns_questions(packet)) {
    if (question.type != kDnsTypeA && question.type != kDnsTypeAny) continue;
    if (!eq_ignore_ascii_case(question.name, name)) continue;
    MdnsAsked one{legacy ? std::optional(header->id) : std::nullopt,
                  legacy || question.wants_unicast() ? sender : mdns_group_address()};
    if (std::ranges::find(asked, one) == asked.end()) asked.push_back(std::move(one));
  }
  return asked;
}

std::vector<MdnsReply> mdns_replies(std::string_view packet, const SocketAddress& sender,
                                    std::string_view name, std::span<const Ipv4AndMask> lan) {
  std::vector<MdnsReply> replies;
  auto asked = mdns_answers_asked(packet, sender, name);
  if (asked.empty()) return replies;
  auto addresses = mdns_addresses_for(lan, sender.ip);
  if (addresses.empty()) return replies;
  for (const auto& one : asked) {
    replies.push_back({mdns_answer_packet(name, addresses, one.legacy_id), one.destination});
  }
  return replies;
}

}  // namespace veldrune
