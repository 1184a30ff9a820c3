#include "core/discovery/mdns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace veldrune {
namespace {

using namespace std::string_literals;

std::string u16(std::uint16_t value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string header(std::uint16_t id, std::uint16_t flags, std::uint16_t questions,
                   std::uint16_t answers = 0) {
  return u16(id) + u16(flags) + u16(questions) + u16(answers) + u16(0) + u16(0);
}

struct Question {
  std::string name;
  std::uint16_t type = kDnsTypeA;
  std::uint16_t qclass = kDnsClassIn;
};

std::string query(std::uint16_t id, const std::vector<Question>& questions) {
  std::string out = header(id, 0, static_cast<std::uint16_t>(questions.size()));
  for (const auto& q : questions) out += encode_dns_name(q.name) + u16(q.type) + u16(q.qclass);
  return out;
}

std::string text_of(const Ipv4Octets& address) {
  return IpAddress::v4(address[0], address[1], address[2], address[3]).to_string();
}

std::vector<std::string> texts_of(const std::vector<Ipv4Octets>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(text_of(a));
  return out;
}

Ipv4AndMask net(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix) {
  Ipv4Octets mask{};
  for (int i = 0; i < 4; ++i) {
    int bits = std::clamp(prefix - 8 * i, 0, 8);
    mask[i] = static_cast<std::uint8_t>(0xFF00 >> bits);
  }
  return {{a, b, c, d}, mask};
}

SocketAddress from(std::string_view text) { return *SocketAddress::parse(text); }

TEST(DnsName, EncodesLabelsWithoutCompression) {
  struct Case {
    std::string name;
    std::string wire;
  };
  std::string long_label(70, 'x');
  for (const auto& c : std::vector<Case>{
           {"veldrune.local", "\x08veldrune\x05local\0"s},
           {"veldrune.local.", "\x08veldrune\x05local\0"s},
           {"", "\0"s},
           {"a..b",
            "\x01"
            "a\x01"
            "b\0"s},
           {long_label + ".local", "\x3F" + std::string(63, 'x') + "\x05local\0"s},
       }) {
    EXPECT_EQ(encode_dns_name(c.name), c.wire) << c.name;
  }
}

TEST(DnsName, ReadsPlainAndCompressedNames) {
  // A first name at 12, then names that point into it.
  std::string base = header(0, 0, 0) + "\x08veldrune\x05local\0"s;
  struct Case {
    std::string what;
    std::string tail;  // appended to `base`; reading starts where it begins
    std::optional<std::string> name;
    std::size_t consumed;  // bytes of the tail the reader moves past
  };
  std::string sixteen_hops;  // each pointer points at the one before it, the first at 12
  std::string seventeen_hops;
  auto chain = [&](int hops) {
    std::string tail;
    std::size_t at = base.size();
    tail += "\xC0\x0C"s;
    for (int i = 1; i < hops; ++i) {
      tail += static_cast<char>(0xC0 | ((at >> 8) & 0x3F));
      tail += static_cast<char>(at & 0xFF);
      at += 2;
    }
    return tail;
  };
  sixteen_hops = chain(16);
  seventeen_hops = chain(17);
  std::size_t start = base.size();
  auto self = [&](std::size_t offset) {
    std::size_t at = start + offset;
    return std::string{static_cast<char>(0xC0 | (at >> 8)), static_cast<char>(at & 0xFF)};
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "\x03www\0"s, "www", 5},
           {"whole name behind a pointer", "\xC0\x0C"s, "veldrune.local", 2},
           {"label then pointer", "\x03www\xC0\x0C"s, "www.veldrune.local", 6},
           {"pointer to the second label", "\x03www\xC0\x15"s, "www.local", 6},
           {"upper case kept", "\x08VELDRUNE\x05Local\0"s, "VELDRUNE.Local", 16},
           {"invalid UTF-8 replaced", "\x02\xFFx\0"s, "\xEF\xBF\xBDx", 4},
           {"pointer to itself", self(0), std::nullopt, 0},
           {"two pointers in a loop", self(2) + self(0), std::nullopt, 0},
           {"label running past the end", "\x05lo"s, std::nullopt, 0},
           {"no closing zero byte", "\x03www"s, std::nullopt, 0},
           {"pointer cut in half", "\xC0"s, std::nullopt, 0},
           {"pointer past the end", "\xC0\xFF"s, std::nullopt, 0},
           {"nothing at all", "", std::nullopt, 0},
       }) {
    std::string packet = base + c.tail;
    std::size_t pos = start;
    EXPECT_EQ(read_dns_name(packet, pos), c.name) << c.what;
    EXPECT_EQ(pos, start + c.consumed) << c.what;
  }

  // The last pointer of a chain is where reading starts.
  std::string packet = base + sixteen_hops;
  std::size_t pos = packet.size() - 2;
  EXPECT_EQ(read_dns_name(packet, pos), "veldrune.local") << "sixteen pointers are followed";
  packet = base + seventeen_hops;
  pos = packet.size() - 2;
  EXPECT_EQ(read_dns_name(packet, pos), std::nullopt) << "the seventeenth is not";
}

TEST(DnsName, RefusesNamesLongerThanDnsAllows) {
  // Four labels of 63 bytes: 4 * 64 + 1 = 257 bytes on the wire. Pointers to the same label
  // make a long name from a short packet, the same limit applies.
  std::string label = "\x3F" + std::string(63, 'a');
  std::string packet = header(0, 0, 0) + label + label + label + label + "\0"s;
  std::size_t pos = kDnsHeaderSize;
  EXPECT_EQ(read_dns_name(packet, pos), std::nullopt);

  std::string three = header(0, 0, 0) + label + label + label + "\x3D" + std::string(61, 'b') +
                      "\0"s;  // 3 * 64 + 62 + 1 = 255 bytes: the longest allowed
  pos = kDnsHeaderSize;
  auto name = read_dns_name(three, pos);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->size(), 3 * 64 + 61u);

  std::string looped = header(0, 0, 0) + label + "\xC0\x0C"s;
  pos = kDnsHeaderSize;
  EXPECT_EQ(read_dns_name(looped, pos), std::nullopt);
}

TEST(DnsQuestions, ReadsAsManyWholeQuestionsAsTheHeaderCounts) {
  std::string two = query(7, {{"veldrune.local"}, {"other.local", 28, 0x8001}});
  auto questions = read_dns_questions(two);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].name, "veldrune.local");
  EXPECT_EQ(questions[0].type, kDnsTypeA);
  EXPECT_FALSE(questions[0].wants_unicast());
  EXPECT_EQ(questions[1].name, "other.local");
  EXPECT_EQ(questions[1].type, 28);
  EXPECT_TRUE(questions[1].wants_unicast());

  struct Case {
    std::string what;
    std::string packet;
    std::size_t read;
  };
  std::string one = query(7, {{"veldrune.local"}});
  std::string counted_five = one;
  counted_five[5] = 5;
  for (const auto& c : std::vector<Case>{
           {"header counts more than the packet holds", counted_five, 1},
           {"type and class cut off", two.substr(0, two.size() - 3), 1},
           {"second name cut off", two.substr(0, one.size() + 4), 1},
           {"first question cut off", one.substr(0, one.size() - 1), 0},
           {"header only", header(7, 0, 1), 0},
           {"shorter than a header", "\0\0\0\0\0\0\0\x01"s, 0},
           {"question behind a pointer",
            header(7, 0, 2) + encode_dns_name("veldrune.local") + u16(1) + u16(1) + "\xC0\x0C"s +
                u16(255) + u16(1),
            2},
       }) {
    EXPECT_EQ(read_dns_questions(c.packet).size(), c.read) << c.what;
  }
}

TEST(DnsAnswers, ReadsRecordsAfterTheQuestions) {
  // A legacy answer: the question, then a record whose name points at the question's name.
  std::string packet = header(9, 0x8400, 1, 2) + encode_dns_name("veldrune.local") + u16(1) +
                       u16(1) + "\xC0\x0C"s + u16(1) + u16(0x8001) + u16(0) + u16(120) + u16(4) +
                       "\x0A\x00\x05\x02"s + "\x04name\0"s + u16(28) + u16(1) + u16(0) + u16(10) +
                       u16(16) + std::string(16, '\x01');
  auto answers = read_dns_answers(packet);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].name, "veldrune.local");
  EXPECT_EQ(answers[0].type, kDnsTypeA);
  EXPECT_EQ(answers[0].rclass, 0x8001);
  EXPECT_EQ(answers[0].ttl, 120u);
  EXPECT_EQ(answers[0].data, "\x0A\x00\x05\x02"s);
  EXPECT_EQ(answers[1].name, "name");
  EXPECT_EQ(answers[1].type, 28);
  EXPECT_EQ(answers[1].data.size(), 16u);

  EXPECT_EQ(read_dns_answers(packet.substr(0, packet.size() - 1)).size(), 1u)
      << "a record whose data runs past the end is not read";
  std::string bad_question = packet;
  bad_question[12] = '\xC0';  // the question's name now points past the end
  bad_question[13] = '\xFF';
  EXPECT_TRUE(read_dns_answers(bad_question).empty())
      << "answers are not read when the questions before them cannot be skipped";
}

TEST(MdnsAnswer, BuildsTheMdnsAndTheLegacyForm) {
  std::vector<Ipv4Octets> one{{10, 0, 5, 2}};
  std::string name = encode_dns_name("veldrune.local");
  std::string record_head = name + u16(1);
  EXPECT_EQ(mdns_answer_packet("veldrune.local", one), header(0, 0x8400, 0, 1) + record_head +
                                                           u16(0x8001) + u16(0) + u16(120) +
                                                           u16(4) + "\x0A\x00\x05\x02"s);
  EXPECT_EQ(mdns_answer_packet("veldrune.local", one, 0xBEEF),
            header(0xBEEF, 0x8400, 1, 1) + name + u16(1) + u16(1) + record_head + u16(1) + u16(0) +
                u16(10) + u16(4) + "\x0A\x00\x05\x02"s);

  std::vector<Ipv4Octets> two{{10, 0, 5, 2}, {192, 168, 1, 4}};
  auto records = read_dns_answers(mdns_answer_packet("veldrune-studio.local", two, 3));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].name, "veldrune-studio.local");
  EXPECT_EQ(records[1].data, "\xC0\xA8\x01\x04"s);
  EXPECT_EQ(read_dns_header(mdns_answer_packet("veldrune.local", {}))->answers, 0);
}

TEST(MdnsAnswer, RecognisesAnotherComputerAnsweringForTheName) {
  std::string answer = mdns_answer_packet("veldrune.local", std::vector<Ipv4Octets>{{10, 0, 0, 9}});
  std::string aaaa = header(0, 0x8400, 0, 1) + encode_dns_name("veldrune.local") + u16(28) +
                     u16(0x8001) + u16(0) + u16(120) + u16(16) + std::string(16, '\0');
  std::string not_a_response = answer;
  not_a_response[2] = 0;
  struct Case {
    std::string what;
    std::string packet;
    std::string name;
    bool taken;
  };
  for (const auto& c : std::vector<Case>{
           {"the name", answer, "veldrune.local", true},
           {"other case", answer, "VeldRune.LOCAL", true},
           {"legacy form",
            mdns_answer_packet("veldrune.local", std::vector<Ipv4Octets>{{1, 2, 3, 4}}, 5),
            "veldrune.local", true},
           {"another name", answer, "veldrune-studio.local", false},
           {"only an IPv6 record", aaaa, "veldrune.local", false},
           {"a query for the name", mdns_a_query("veldrune.local"), "veldrune.local", false},
           {"response bit cleared", not_a_response, "veldrune.local", false},
           {"address cut off", answer.substr(0, answer.size() - 1), "veldrune.local", false},
           {"too short", answer.substr(0, 11), "veldrune.local", false},
       }) {
    EXPECT_EQ(answers_for_name(c.packet, c.name), c.taken) << c.what;
  }
}

TEST(MdnsAnswer, QueryAsksForTheAddressOnly) {
  EXPECT_EQ(mdns_a_query("veldrune.local"),
            header(0, 0, 1) + encode_dns_name("veldrune.local") + u16(1) + u16(1));
}

TEST(MdnsAddresses, GivesTheAddressesOnTheAskersNetwork) {
  std::vector<Ipv4AndMask> office{net(10, 0, 5, 2, 24), net(192, 168, 1, 4, 24)};
  std::vector<Ipv4AndMask> doubled{net(10, 0, 5, 2, 24), net(10, 0, 5, 3, 16), net(10, 0, 5, 2, 24),
                                   net(192, 168, 1, 4, 24)};
  struct Case {
    std::string asker;
    std::vector<Ipv4AndMask> lan;
    std::vector<std::string> given;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.5.7", office, {"10.0.5.2"}},
           {"192.168.1.200", office, {"192.168.1.4"}},
           {"172.16.0.1", office, {"10.0.5.2", "192.168.1.4"}},
           {"fe80::1", office, {"10.0.5.2", "192.168.1.4"}},
           {"::ffff:10.0.5.7", office, {"10.0.5.2"}},
           {"10.0.9.9", doubled, {"10.0.5.3"}},
           {"10.0.5.9", doubled, {"10.0.5.2", "10.0.5.3"}},
           {"172.16.0.1", doubled, {"10.0.5.2", "10.0.5.3", "192.168.1.4"}},
           {"10.0.5.7", {}, {}},
       }) {
    EXPECT_EQ(texts_of(mdns_addresses_for(c.lan, *IpAddress::parse(c.asker))), c.given) << c.asker;
  }
}

TEST(MdnsReplies, AnswersQueriesForTheNameAsTheAskerExpects) {
  const std::string name = "veldrune-studio-imac--2.local";
  const std::vector<Ipv4AndMask> lan{net(10, 0, 5, 2, 24), net(192, 168, 1, 4, 24)};
  const std::vector<Ipv4Octets> near{{10, 0, 5, 2}};
  const std::vector<Ipv4Octets> all{{10, 0, 5, 2}, {192, 168, 1, 4}};
  const SocketAddress group = mdns_group_address();
  std::string response = query(1, {{name}});
  response[2] = '\x84';

  struct Case {
    std::string what;
    std::string packet;
    std::string sender;
    std::vector<MdnsReply> replies;
  };
  for (const auto& c : std::vector<Case>{
           {"one-shot asker gets its id and question back",
            query(0x1234, {{name}}),
            "10.0.5.7:53001",
            {{mdns_answer_packet(name, near, 0x1234), from("10.0.5.7:53001")}}},
           {"unicast bit from the mDNS port",
            query(0x1234, {{name, kDnsTypeA, 0x8001}}),
            "10.0.5.7:5353",
            {{mdns_answer_packet(name, near), from("10.0.5.7:5353")}}},
           {"mDNS asker gets the answer on the group",
            query(0, {{name}}),
            "192.168.1.9:5353",
            {{mdns_answer_packet(name, std::vector<Ipv4Octets>{{192, 168, 1, 4}}), group}}},
           {"asker on no network of ours gets every address",
            query(0, {{name, kDnsTypeAny}}),
            "172.16.0.1:5353",
            {{mdns_answer_packet(name, all), group}}},
           {"name in other letters",
            query(0, {{"VELDRUNE-Studio-iMac--2.LOCAL"}}),
            "10.0.5.7:5353",
            {{mdns_answer_packet(name, near), group}}},
           {"same question three times",
            query(0, {{name}, {name}, {name}}),
            "10.0.5.7:5353",
            {{mdns_answer_packet(name, near), group}}},
           {"one question each way",
            query(0, {{name}, {name, kDnsTypeA, 0x8001}}),
            "10.0.5.7:5353",
            {{mdns_answer_packet(name, near), group},
             {mdns_answer_packet(name, near), from("10.0.5.7:5353")}}},
           {"the name among other questions",
            query(0, {{"printer.local"}, {name, 28}, {name}}),
            "10.0.5.7:5353",
            {{mdns_answer_packet(name, near), group}}},
           {"IPv6 address record", query(0, {{name, 28}}), "10.0.5.7:5353", {}},
           {"another name", query(0, {{"veldrune.local"}}), "10.0.5.7:5353", {}},
           {"asker off the local network", query(0, {{name}}), "8.8.4.4:5353", {}},
           {"one-shot asker off the local network", query(7, {{name}}), "8.8.4.4:53001", {}},
           {"a response", response, "10.0.5.7:5353", {}},
           {"shorter than a header", query(0, {{name}}).substr(0, 11), "10.0.5.7:5353", {}},
           {"question cut off", query(0, {{name}}).substr(0, 20), "10.0.5.7:5353", {}},
       }) {
    EXPECT_EQ(mdns_replies(c.packet, from(c.sender), name, lan), c.replies) << c.what;
  }
  EXPECT_TRUE(mdns_replies(query(0, {{name}}), from("10.0.5.7:5353"), name, {}).empty())
      << "no address to give";
}

}  // namespace
}  // namespace veldrune
