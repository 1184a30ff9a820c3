#include "core/peers/signed_messages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"

namespace veldrune {
namespace {

using Json = nlohmann::json;

constexpr std::int64_t kNowMs = 1'700'000'000'000;
const IpAddress kAlphaIp = IpAddress::v4(10, 0, 0, 2);
const IpAddress kOtherIp = IpAddress::v4(10, 0, 0, 9);

std::string text_of(const fs::path& path) {
  auto bytes = read_file(path);
  return bytes ? decode_text(*bytes) : "";
}

struct SignedMessages : ::testing::Test {
  std::shared_ptr<const Identity> alpha_key = generate_identity();
  std::shared_ptr<const Identity> stranger_key = generate_identity();
  std::shared_ptr<std::atomic<std::int64_t>> sender_ms =
      std::make_shared<std::atomic<std::int64_t>>(kNowMs);
  MessageSigner alpha{"alpha-1", alpha_key, [ms = sender_ms] { return ms->load(); }};
  MessageSigner beta{"beta-2", generate_identity(), [] { return kNowMs; }};
  PeerTables tables{PeerTable::create(utc_now_ticks, false),
                    PeerTable::create(utc_now_ticks, false)};
  MessageCheck check{tables, nullptr, {}};

  void SetUp() override { discover("alpha-1", alpha_key->public_key_text()); }

  void discover(std::string node_id, std::string key) {
    PeerInfo record = default_heartbeat(utc_now_ticks());
    record.node_id = std::move(node_id);
    record.node_key = std::move(key);
    tables.b->upsert_peer(record, SocketAddress{kAlphaIp, 54321});
  }

  std::string port_set(std::int64_t code = 17) {
    return json_to_text(
        sign_peer_message(alpha, J::object().f("message_type", "port_set").f("code", code)));
  }

  bool verify(std::string_view kind, std::string_view text, const IpAddress& from = kAlphaIp) {
    return verify_peer_message(beta, check, kind, text, from);
  }
};

TEST_F(SignedMessages, AcceptedOnceThenReplayAndChangesRefused) {
  std::string text = port_set();
  Json sent = *parse_json(text);
  EXPECT_EQ(sent["from"], "alpha-1");
  EXPECT_EQ(sent["ts"], kNowMs);
  EXPECT_EQ(sent["sig"].get<std::string>().size(), 88u);

  EXPECT_TRUE(verify("port_set", text));
  EXPECT_FALSE(verify("port_set", text));  // replay

  std::string other = port_set(18);
  Json changed = *parse_json(other);
  changed["code"] = 19;
  EXPECT_FALSE(verify("port_set", changed.dump()));
  EXPECT_TRUE(verify("port_set", other));  // the unchanged one was not remembered
}

TEST_F(SignedMessages, FreshnessWindow) {
  struct Case {
    const char* name;
    std::int64_t offset_ms;
    bool accepted;
  };
  const Case cases[] = {
      {"30,000 ms old", -30'000, true},   {"30,001 ms old", -30'001, false},
      {"31 s old", -31'000, false},       {"30,000 ms ahead", 30'000, true},
      {"30,001 ms ahead", 30'001, false},
  };
  for (const Case& c : cases) {
    *sender_ms = kNowMs + c.offset_ms;
    EXPECT_EQ(verify("port_set", port_set()), c.accepted) << c.name;
  }
}

TEST_F(SignedMessages, RefusedSendersAndMalformedMessages) {
  // Signed by a key other than the one discovery announced for alpha.
  MessageSigner impostor{"alpha-1", stranger_key, [] { return kNowMs; }};
  EXPECT_FALSE(verify("port_set", json_to_text(sign_peer_message(
                                      impostor, J::object().f("message_type", "port_set")))));
  // Valid signature, but the sender is not discovered.
  MessageSigner unknown{"gamma-3", stranger_key, [] { return kNowMs; }};
  EXPECT_FALSE(verify("port_set", json_to_text(sign_peer_message(
                                      unknown, J::object().f("message_type", "port_set")))));

  EXPECT_FALSE(verify("focus_release",
                      R"({"message_type":"focus_release","releaser_node_id":"alpha-1",)"
                      R"("ts":1700000000000})"));
  const char* malformed[] = {
      R"({"message_type":"port_set","from":"alpha-1","sig":"x"})",
      R"({"message_type":"port_set","from":"alpha-1","ts":"1700000000000","sig":"x"})",
      R"({"message_type":"port_set","from":"alpha-1","ts":1.7e12,"sig":"x"})",
      R"({"message_type":"port_set","from":"alpha-1","ts":-9223372036854775808,"sig":"x"})",
      R"({"message_type":"port_set","from":5,"ts":1700000000000,"sig":"x"})",
      R"(["port_set"])",
      "not json",
  };
  for (const char* text : malformed) EXPECT_FALSE(verify("port_set", text)) << text;

  EXPECT_TRUE(verify("heartbeat", "anything"));  // unsigned kinds pass
  EXPECT_TRUE(verify("layout_hint", "{}"));
}

TEST_F(SignedMessages, PinnedKeyWins) {
  testing::TempDir dir;
  TrustedPeer pinned;
  pinned.node_id = "ALPHA-1";
  pinned.key = stranger_key->public_key_text();
  pinned.allow_tools = true;
  check.trust = std::make_shared<TrustStore>(dir / "trusted-computers.json",
                                             std::vector<TrustedPeer>{pinned});
  EXPECT_FALSE(verify("port_set", port_set()));
  check.trust =
      std::make_shared<TrustStore>(dir / "trusted-computers.json", std::vector<TrustedPeer>{});
  EXPECT_TRUE(verify("port_set", port_set()));
}

TEST_F(SignedMessages, TransitFormDoesNotMatter) {
  Json sent = *parse_json(port_set());
  // Members reordered (nlohmann writes them sorted), white space added, from_ip added.
  Json relayed = sent;
  relayed["from_ip"] = "10.0.0.2";
  EXPECT_TRUE(verify("port_set", relayed.dump(2)));

  Json again = *parse_json(port_set(20));
  EXPECT_TRUE(verify("port_set", again.dump()));
}

// The signer is the sender: a claim naming another computer is the signer's word, checked
// against the signer's key and honoured only from a signer this computer accepted.
TEST_F(SignedMessages, FocusClaimsForAnotherComputerComeOnlyFromAcceptedSigners) {
  discover("gamma-3", stranger_key->public_key_text());
  auto claim_by_alpha = [&](const std::string& claimer) {
    FocusClaim claim{"focus_claim", claimer, 0, 17, std::nullopt, 54322};
    return json_to_text(sign_peer_message(alpha, focus_claim_json(claim)));
  };
  struct Case {
    const char* name;
    std::optional<bool> alpha_accepted;  // none: no acceptance rule given
    std::string claimer;
    bool verified;
  };
  const Case cases[] = {
      {"for itself, no rule", std::nullopt, "alpha-1", true},
      {"for another, no rule", std::nullopt, "gamma-3", false},
      {"for itself, accepted", true, "ALPHA-1", true},
      {"for another, accepted", true, "gamma-3", true},
      {"for itself, not accepted", false, "alpha-1", false},
      {"for another, not accepted", false, "gamma-3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check.accepted = {};
    if (c.alpha_accepted) {
      check.accepted = [&, accepted = *c.alpha_accepted](std::string_view id,
                                                         std::string_view key) {
        return id == "alpha-1" && key == alpha_key->public_key_text() && accepted;
      };
    }
    EXPECT_EQ(verify("focus_claim", claim_by_alpha(c.claimer)), c.verified);
  }

  // Without "from", the claimer is the signer: alpha's signature does not match gamma's key.
  check.accepted = [](std::string_view, std::string_view) { return true; };
  Json bare = *parse_json(claim_by_alpha("gamma-3"));
  bare.erase("from");
  bare["sig"] = sign_message(*alpha_key, signing_text(bare));
  EXPECT_FALSE(verify("focus_claim", bare.dump()));
}

TEST(SigningText, SortedCompactMinimalEscaping) {
  auto message = parse_json(
      "{\"z\":1,\"sig\":\"S\",\"from_ip\":\"1.2.3.4\",\"a\":{\"y\":[1,\"\\u001f\\u007f\"],\"b\":"
      "\"\\\"\\\\\\b\\t\\n\\f\\r\\u00e9<+>\"},\"M\":-5}");
  ASSERT_TRUE(message);
  EXPECT_EQ(
      signing_text(*message),
      "{\"M\":-5,\"a\":{\"b\":\"\\\"\\\\\\b\\t\\n\\f\\r\xC3\xA9<+>\",\"y\":[1,\"\\u001f\x7F\"]},"
      "\"z\":1}");
  // Only the top level loses sig and from_ip.
  EXPECT_EQ(signing_text(*parse_json(R"({"n":{"sig":1}})")), R"({"n":{"sig":1}})");
}

TEST(SigningText, OnlyIntegersInSignedMessages) {
  EXPECT_TRUE(only_integer_numbers(
      J::object().f("a", J::array().push(J::integer(-1)).push(J::str("1.5"))).f("b", true)));
  EXPECT_FALSE(only_integer_numbers(J::object().f("a", J::array().push(J::raw("1.5")))));
}

TEST_F(SignedMessages, UnsignedKindsAreSentUnchanged) {
  J message = J::object().f("message_type", "layout_hint").f("n", 1);
  EXPECT_EQ(sign_peer_message(alpha, message), message);
  EXPECT_EQ(sign_peer_message(alpha, J::array()), J::array());
}

TEST_F(SignedMessages, RefusalsAreLoggedOnOneLineWithinAMinuteBudget) {
  testing::TempDir dir;
  set_log_file(dir / "agent.log");
  std::atomic<std::int64_t> receiver_ms = kNowMs;
  MessageSigner receiver{"beta-2", generate_identity(), [&] { return receiver_ms.load(); }};
  auto lines = [&] {
    std::vector<std::string> out;
    const std::string text = text_of(dir / "agent.log");
    for (auto line : text_lines(text)) out.emplace_back(line);
    return out;
  };
  std::string text = port_set();
  ASSERT_TRUE(verify_peer_message(receiver, check, "port_set", text, kAlphaIp));
  EXPECT_FALSE(verify_peer_message(receiver, check, "port_set", text, kOtherIp));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].ends_with(
      "[Discovery] Refused a port_set message from alpha-1: already accepted (replay)"))
      << lines()[0];

  // A sender's name cannot start a forged line of its own.
  EXPECT_FALSE(verify_peer_message(
      receiver, check, "port_set\n[00:00:00.000] x",
      R"({"from":"evil\n[00:00:00.000] forged","ts":1700000000000,"sig":"x"})", kOtherIp));
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_NE(lines()[1].find("from evil?[00:00:00.000] forged: sender not discovered"),
            std::string::npos)
      << lines()[1];

  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(verify_peer_message(receiver, check, "port_set", text, kOtherIp));
  }
  EXPECT_EQ(lines().size(), kRefusalLinesPerMinute);
  receiver_ms = kNowMs + 60'000;  // a new minute; the message is now stale
  EXPECT_FALSE(verify_peer_message(receiver, check, "port_set", text, kOtherIp));
  ASSERT_EQ(lines().size(), kRefusalLinesPerMinute + 1);
  EXPECT_NE(lines().back().find("is more than 30 s from now"), std::string::npos);
  set_log_file(std::nullopt);
}

TEST(ReplayMemory, ForgetsTheOldestAfter512AndTellsEchoesFromReplays) {
  using Seen = MessageSigner::Seen;
  MessageSigner signer{"n", generate_identity()};
  for (int i = 0; i <= 512; ++i) {
    ASSERT_EQ(signer.remember_signature(std::to_string(i), kAlphaIp), Seen::first);
  }
  EXPECT_EQ(signer.remember_signature("512", kAlphaIp), Seen::again_from_same_address);
  EXPECT_EQ(signer.remember_signature("1", kOtherIp), Seen::again_from_elsewhere);
  // The address an IPv4 message arrived from, however the socket spelled it.
  auto mapped = IpAddress::parse("::ffff:10.0.0.2");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(signer.remember_signature("2", *mapped), Seen::again_from_same_address);
  EXPECT_EQ(signer.remember_signature("0", kOtherIp), Seen::first);  // the first was forgotten
}

TEST_F(SignedMessages, EchoOfABroadcastIsRefusedWithoutALineAReplayFromElsewhereWithOne) {
  testing::TempDir dir;
  set_log_file(dir / "agent.log");
  std::string text = port_set();
  ASSERT_TRUE(verify("port_set", text));
  EXPECT_FALSE(verify("port_set", text));  // the same broadcast through another address of ours
  EXPECT_EQ(text_of(dir / "agent.log"), "");
  EXPECT_FALSE(verify("port_set", text, kOtherIp));
  EXPECT_NE(text_of(dir / "agent.log")
                .find("[Discovery] Refused a port_set message from alpha-1: already accepted "
                      "(replay)"),
            std::string::npos)
      << text_of(dir / "agent.log");
  set_log_file(std::nullopt);
}

}  // namespace
}  // namespace veldrune
