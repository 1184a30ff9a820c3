#include "core/peers/trust.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/files.hpp"
#include "core/peers/identity.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/time.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr Ticks kNow = 638'000'000'000'000'000;  // a fixed "now" for proofs

const std::string& key_a() {
  static const std::string key = public_key_text(*generate_identity());
  return key;
}
const std::string& key_b() {
  static const std::string key = public_key_text(*generate_identity());
  return key;
}

}  // namespace

void PrintTo(const TrustedPeer& p, std::ostream* os) {
  *os << fmt::format(
      "{{{} machine={} key={} tools={} same={} not_same={} proven={} monitor={} "
      "failed={}}}",
      p.node_id, p.machine, p.key.substr(0, 8), p.allow_tools, p.same_monitor, p.not_same_monitor,
      p.proven_utc.value_or(-1), p.proven_monitor, p.proof_failed_utc.value_or(-1));
}

namespace {

std::string file_text(const fs::path& path) { return read_file(path).value_or("<missing>"); }

std::shared_ptr<TrustStore> load_text(const TempDir& dir, const std::string& text) {
  EXPECT_TRUE(write_file_atomic(trusted_computers_path(dir.path()), text));
  return load_trust(dir.path(), [] { return kNow; });
}

std::vector<std::string> ids_of(const TrustStore& store) {
  std::vector<std::string> ids;
  for (const TrustedPeer& p : trust_entries(store)) ids.push_back(p.node_id);
  return ids;
}

std::vector<fs::path> set_aside_files(const TempDir& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("trusted-computers.json.corrupt.")) {
      found.push_back(e.path());
    }
  }
  return found;
}

// ---- Reading the file ----

TEST(TrustFile, ReadsEveryMember) {
  TempDir dir;
  auto store = load_text(dir, R"({"pc-1": {"machine": "Desk", "key": "K1", "allow_tools": true,
      "same_monitor": true, "not_same_monitor": true, "proven_utc": "2024-05-01T10:00:00Z",
      "proven_monitor": "DEL-123", "proof_failed_utc": "2024-05-02T10:00:00.5Z"}})");
  auto entry = find_trusted(*store, "PC-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->node_id, "pc-1");
  EXPECT_EQ(entry->machine, "Desk");
  EXPECT_EQ(entry->key, "K1");
  EXPECT_TRUE(entry->allow_tools);
  EXPECT_TRUE(entry->same_monitor);
  EXPECT_TRUE(entry->not_same_monitor);
  EXPECT_EQ(entry->proven_utc, parse_iso_time("2024-05-01T10:00:00Z"));
  EXPECT_EQ(entry->proven_monitor, "DEL-123");
  EXPECT_EQ(entry->proof_failed_utc, parse_iso_time("2024-05-02T10:00:00.5Z"));
}

struct ReadCase {
  const char* name;
  std::string text;
  std::vector<std::string> ids;  // the node ids loaded, in order
};

TEST(TrustFile, ReadingRules) {
  const std::vector<ReadCase> cases = {
      {"members come in byte order of their ids",
       R"({"b": {"key": "x"}, "a": {"key": "y"}})",
       {"a", "b"}},
      {"ids equal ignoring case: the first in byte order wins",
       R"({"pc-1": {"key": "lower"}, "PC-1": {"key": "upper"}})",
       {"PC-1"}},
      {"non-ASCII ids equal ignoring case",
       R"({"ä-pc": {"key": "x"}, "Ä-PC": {"key": "y"}})",
       {"Ä-PC"}},
      {"a null member is skipped", R"({"a": null, "b": {"key": "x"}})", {"b"}},
      {"a skipped null does not block a later case twin", R"({"A": null, "a": {}})", {"a"}},
      {"an empty object is an entry", R"({"a": {}})", {"a"}},
      {"null texts read as empty", R"({"a": {"machine": null, "key": null}})", {"a"}},
      {"null dates are absent", R"({"a": {"proven_utc": null, "proof_failed_utc": null}})", {"a"}},
      {"unknown members are ignored", R"({"a": {"colour": 3}})", {"a"}},
      {"odd ids are kept as written",
       R"({"": {}, " ": {}, "x\u0000y": {}})",
       {"", " ", std::string("x\0y", 3)}},
      {"a bool as a string empties the store", R"({"a": {"allow_tools": "true"}, "b": {}})", {}},
      {"a null bool empties the store", R"({"a": {}, "b": {"same_monitor": null}})", {}},
      {"a number as machine empties the store", R"({"a": {"machine": 5}})", {}},
      {"a bad date empties the store", R"({"a": {"proven_utc": "yesterday"}})", {}},
      {"a date as a number empties the store", R"({"a": {"proof_failed_utc": 0}})", {}},
      {"a member that is not an object empties the store", R"({"a": {}, "b": 1})", {}},
      {"an array at the top", R"([{"a": {}}])", {}},
      {"not JSON", R"({"a": {})", {}},
      {"empty file", "", {}},
      {"nesting too deep", std::string(100000, '['), {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = load_text(dir, c.text);
    EXPECT_EQ(ids_of(*store), c.ids);
  }
}

TEST(TrustFile, DecodesUtf16WithByteOrderMark) {
  TempDir dir;
  std::string bytes = "\xFF\xFE";
  // Every character of the text is in the BMP: UTF-16LE is one unit per character.
  std::u16string units = u"{\"pc\": {\"machine\": \"B\u00fcro\"}}";
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  auto store = load_text(dir, bytes);
  auto entry = find_trusted(*store, "pc");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->machine, "Büro");
}

TEST(TrustFile, ManyEntriesLoad) {
  TempDir dir;
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) {
    text += fmt::format("{}\"node-{}\": {{\"key\": \"k\"}}", i ? "," : "", i);
    text += fmt::format(",\"NODE-{}\": {{\"key\": \"dup\"}}", i);
  }
  text += "}";
  auto store = load_text(dir, text);
  auto entries = trust_entries(*store);
  ASSERT_EQ(entries.size(), 20000u);
  EXPECT_TRUE(std::all_of(entries.begin(), entries.end(),
                          [](const TrustedPeer& p) { return p.node_id.starts_with("NODE-"); }));
}

// ---- Writing the file ----

TEST(TrustFile, WritesMembersInOrderWithNullTimes) {
  TempDir dir;
  auto store = load_trust(dir.path(), [] { return kNow; });
  set_trust(*store, "pc-<1>", "Desk \"A\"", "K", true, false);
  EXPECT_EQ(file_text(trusted_computers_path(dir.path())),
            "{\n"
            "  \"pc-\\u003C1\\u003E\": {\n"
            "    \"machine\": \"Desk \\u0022A\\u0022\",\n"
            "    \"key\": \"K\",\n"
            "    \"allow_tools\": true,\n"
            "    \"same_monitor\": false,\n"
            "    \"proven_utc\": null,\n"
            "    \"proven_monitor\": \"\",\n"
            "    \"proof_failed_utc\": null\n"
            "  }\n"
            "}");
}

TEST(TrustFile, RoundTripsEveryField) {
  const std::vector<TrustedPeer> entries = {
      {.node_id = "A", .key = "k"},
      {.node_id = "b-ü",
       .machine = "Zoë's \u00e9cran",
       .key = key_a(),
       .allow_tools = true,
       .same_monitor = true,
       .proven_utc = kNow + 1234567,
       .proven_monitor = "m<1>",
       .proof_failed_utc = 0},
      {.node_id = "c", .not_same_monitor = true, .proof_failed_utc = kNow},
  };
  TempDir dir;
  TrustStore writer(trusted_computers_path(dir.path()), {});
  save_trust(writer, entries);
  auto store = load_trust(dir.path());
  EXPECT_EQ(trust_entries(*store), entries);
  std::string text = file_text(store->path());
  EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return c & 0x80; }), 0)
      << "the file is pure ASCII";
  EXPECT_EQ(text.find("not_same_monitor"), text.rfind("not_same_monitor"))
      << "written only for the entry where it is true";
}

TEST(TrustFile, LoadDoesNotRewriteTheFile) {
  TempDir dir;
  const std::string text = R"({"b": {"key": "x"}, "a": {"allow_tools": "yes"}})";
  load_text(dir, text);
  EXPECT_EQ(file_text(trusted_computers_path(dir.path())), text);
  EXPECT_TRUE(set_aside_files(dir).empty());
}

TEST(TrustFile, UnreadableFileIsSetAsideBeforeTheFirstWrite) {
  const std::vector<std::string> unreadable = {
      R"({"b": {"key": "x"}, "a": {"allow_tools": "yes"}})",  // one bad entry
      R"({"b": {"key": "x"})",                                // cut short
      R"(["b"])",                                             // not an object
  };
  for (const std::string& text : unreadable) {
    SCOPED_TRACE(text);
    TempDir dir;
    auto store = load_text(dir, text);
    set_trust(*store, "c", "C", "k", false, false);
    auto aside = set_aside_files(dir);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(file_text(aside[0]), text);
    EXPECT_EQ(ids_of(*load_trust(dir.path())), std::vector<std::string>{"c"});
    set_trust(*store, "d", "D", "k", false, false);
    EXPECT_EQ(set_aside_files(dir).size(), 1u) << "only the unreadable file is set aside";
  }
}

TEST(TrustFile, ReadableOrMissingFileIsNotSetAside) {
  for (const std::string text : {"", "  \n", R"({"a": null, "A": {"key": "k"}})"}) {
    TempDir dir;
    auto store = load_text(dir, text);
    set_trust(*store, "c", "C", "k", false, false);
    EXPECT_TRUE(set_aside_files(dir).empty());
  }
  TempDir dir;
  auto store = load_trust(dir.path());
  set_trust(*store, "c", "C", "k", false, false);
  EXPECT_TRUE(set_aside_files(dir).empty());
  EXPECT_EQ(ids_of(*load_trust(dir.path())), std::vector<std::string>{"c"});
}

TEST(TrustFile, FailedWriteKeepsMemory) {
  TempDir dir;
  // A folder where the file's parent should be makes every write fail.
  ASSERT_TRUE(write_file_atomic(dir / "blocker", "x"));
  auto store = load_trust(dir / "blocker", [] { return kNow; });
  set_trust(*store, "a", "A", "k", true, false);
  EXPECT_TRUE(find_trusted(*store, "a"));
}

// ---- Updates ----

struct SetTrustCase {
  const char* name;
  std::optional<TrustedPeer> before;
  std::string key;
  bool allow_tools, same_monitor;
  std::optional<TrustedPeer> after;
};

TEST(TrustUpdate, SetTrust) {
  const TrustedPeer proven{.node_id = "pc",
                           .machine = "Old",
                           .key = "K1",
                           .proven_utc = kNow,
                           .proven_monitor = "M",
                           .proof_failed_utc = kNow - 1};
  const std::vector<SetTrustCase> cases = {
      {"new computer", std::nullopt, "K1", true, false,
       TrustedPeer{.node_id = "PC", .machine = "New", .key = "K1", .allow_tools = true}},
      {"new key drops both proof times but keeps the proven monitor", proven, "K2", false, false,
       TrustedPeer{.node_id = "pc", .machine = "New", .key = "K2", .proven_monitor = "M"}},
      {"same key keeps the proof", proven, "K1", false, true,
       TrustedPeer{.node_id = "pc",
                   .machine = "New",
                   .key = "K1",
                   .same_monitor = true,
                   .proven_utc = kNow,
                   .proven_monitor = "M",
                   .proof_failed_utc = kNow - 1}},
      {"same_monitor clears not_same_monitor",
       TrustedPeer{.node_id = "pc", .key = "K1", .not_same_monitor = true}, "K1", false, true,
       TrustedPeer{.node_id = "pc", .machine = "New", .key = "K1", .same_monitor = true}},
      {"no flags but a key: the key keeps the entry",
       TrustedPeer{.node_id = "pc", .key = "K1", .allow_tools = true}, "K1", false, false,
       TrustedPeer{.node_id = "pc", .machine = "New", .key = "K1"}},
      {"no flags, no key, no proof: the entry goes",
       TrustedPeer{.node_id = "pc", .allow_tools = true}, "", false, false, std::nullopt},
      {"empty key over a stored key drops the proof and, empty, the entry", proven, "", false,
       false, std::nullopt},
  };
  for (const SetTrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<TrustedPeer> before = {TrustedPeer{.node_id = "other", .key = "x"}};
    if (c.before) before.push_back(*c.before);
    TrustStore store(trusted_computers_path(dir.path()), before);
    set_trust(store, "PC", "New", c.key, c.allow_tools, c.same_monitor);
    EXPECT_EQ(find_trusted(store, "pc"), c.after);
    EXPECT_EQ(find_trusted(*load_trust(dir.path()), "pc"), c.after);
    EXPECT_EQ(trust_entries(store).front().node_id, "other") << "others keep their place";
  }
}

TEST(TrustUpdate, MonitorProof) {
  TempDir dir;
  Ticks now = kNow;
  auto store = load_trust(dir.path(), [&] { return now; });
  record_monitor_proof(*store, "pc", "Desk", "K", "MON-1", true);
  auto entry = find_trusted(*store, "pc");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->proven_utc, kNow);
  EXPECT_EQ(entry->proven_monitor, "MON-1");
  EXPECT_EQ(entry->proof_failed_utc, std::nullopt);
  std::string text = file_text(store->path());
  EXPECT_NE(text.find("\"proof_failed_utc\": null"), std::string::npos);
  EXPECT_NE(text.find("\"proven_utc\": \"" + format_ticks_utc(kNow) + "\""), std::string::npos);

  now = kNow + kTicksPerSecond;
  record_monitor_proof(*store, "PC", "Desk 2", "K", "MON-2", false);
  entry = find_trusted(*store, "pc");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->node_id, "pc");
  EXPECT_EQ(entry->machine, "Desk 2");
  EXPECT_EQ(entry->proven_utc, std::nullopt);
  EXPECT_EQ(entry->proven_monitor, "MON-1") << "a failure keeps the monitor last proven";
  EXPECT_EQ(entry->proof_failed_utc, kNow + kTicksPerSecond);
  text = file_text(store->path());
  EXPECT_NE(text.find("\"proven_utc\": null"), std::string::npos);
}

TEST(TrustUpdate, MarkNotSameMonitor) {
  TempDir dir;
  TrustStore store(trusted_computers_path(dir.path()),
                   {TrustedPeer{.node_id = "pc", .same_monitor = true}});
  mark_not_same_monitor(store, "PC");
  auto entry = find_trusted(store, "pc");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->same_monitor);
  EXPECT_TRUE(entry->not_same_monitor);
  EXPECT_NE(file_text(store.path()).find("\"not_same_monitor\": true"), std::string::npos);
}

TEST(TrustUpdate, KeyDiffers) {
  TempDir dir;
  TrustStore store(trusted_computers_path(dir.path()),
                   {TrustedPeer{.node_id = "keyed", .key = "K1"},
                    TrustedPeer{.node_id = "keyless", .allow_tools = true}});
  struct Case {
    const char* id;
    const char* key;
    bool differs;
  };
  for (const Case& c : std::vector<Case>{{"KEYED", "K2", true},
                                         {"keyed", "K1", false},
                                         {"keyed", "k1", true},
                                         {"keyed", "", true},
                                         {"keyless", "K2", false},
                                         {"absent", "K2", false}}) {
    SCOPED_TRACE(std::string(c.id) + " " + c.key);
    EXPECT_EQ(trusted_key_differs(store, c.id, c.key), c.differs);
  }
}

// ---- Listeners ----

TEST(TrustListeners, CalledOnceInOrderAfterEachChange) {
  TempDir dir;
  TrustStore store(trusted_computers_path(dir.path()), {});
  std::vector<std::string> calls;
  add_trust_listener(store, [&] {
    // A listener may read the store: the list mutex is free by now.
    calls.push_back(find_trusted(store, "pc") ? "first:pc" : "first:none");
  });
  add_trust_listener(store, [&] { calls.push_back("second"); });
  set_trust(store, "pc", "M", "K", true, false);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:pc", "second"}));
  calls.clear();
  edit_trust(store, [](std::vector<TrustedPeer>& entries) {
    entries.clear();
    return true;
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"first:none", "second"}));
  calls.clear();
  edit_trust(store, [](std::vector<TrustedPeer>&) { return false; });
  EXPECT_TRUE(calls.empty()) << "no change, no call";
}

TEST(TrustListeners, ListenerMayRegisterAnother) {
  TempDir dir;
  TrustStore store(trusted_computers_path(dir.path()), {});
  int late_calls = 0;
  bool registered = false;
  add_trust_listener(store, [&] {
    if (registered) return;
    registered = true;
    add_trust_listener(store, [&] { ++late_calls; });
  });
  mark_not_same_monitor(store, "a");
  EXPECT_EQ(late_calls, 0) << "the new listener joins from the next change";
  mark_not_same_monitor(store, "b");
  EXPECT_EQ(late_calls, 1);
}

TEST(TrustStoreThreads, FileMatchesMemoryAfterConcurrentChanges) {
  TempDir dir;
  auto store = load_trust(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        set_trust(*store, fmt::format("pc-{}-{}", t, i), "M", "K", i % 2 == 0, false);
        if (i % 3 == 0) mark_not_same_monitor(*store, fmt::format("pc-{}-{}", t, i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto in_memory = trust_entries(*store);
  EXPECT_EQ(in_memory.size(), 100u);
  auto on_disk = trust_entries(*load_trust(dir.path()));
  std::sort(in_memory.begin(), in_memory.end(),
            [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  EXPECT_EQ(on_disk, in_memory);
}

// ---- Own monitor ----

TEST(TrustMonitor, IsOwnMonitorKey) {
  struct Case {
    const char* name;
    std::string override_text;
    std::vector<std::string> detected;
    std::string fingerprint;
    std::string key;
    bool own;
  };
  const std::vector<Case> cases = {
      {"detected key", "", {"DEL-1", "DEL-2"}, "", "DEL-2", true},
      {"fingerprint", "", {}, "FP-9", "FP-9", true},
      {"case matters", "", {"DEL-1"}, "", "del-1", false},
      {"override replaces detection", "  GROUP \t", {"DEL-1"}, "FP-9", "DEL-1", false},
      {"override is trimmed", "  GROUP \t", {}, "", "GROUP", true},
      {"untrimmed key", "GROUP", {}, "", " GROUP", false},
      {"blank override is no override", " ", {"DEL-1"}, "", "DEL-1", true},
      {"blank key", "", {" "}, "", " ", false},
      {"empty key", "", {""}, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.MonitorGroupOverride = c.override_text;
    config.detected_monitor_keys = c.detected;
    config.DetectedMonitorFingerprint = c.fingerprint;
    EXPECT_EQ(is_own_monitor_key(config, c.key), c.own);
    EXPECT_EQ(is_own_monitor_key(own_monitor_of(config), c.key), c.own) << "the keys as listed";
  }
}

// ---- Monitor relation and key pinning ----

// A peer-trust context over a store and a configuration held by the test.
struct TrustFixture {
  TempDir dir;
  std::shared_ptr<TrustStore> store = std::make_shared<TrustStore>(
      trusted_computers_path(dir.path()), std::vector<TrustedPeer>{}, false, [] { return kNow; });
  Config config;
  std::shared_ptr<PeerTrustContext> context = make_context();

  std::shared_ptr<PeerTrustContext> make_context() {
    auto c = std::make_shared<PeerTrustContext>();
    c->store = store;
    c->own_monitor = [this] { return own_monitor_of(config); };
    return c;
  }
  void add(TrustedPeer entry) {
    edit_trust(*store, [&](std::vector<TrustedPeer>& entries) {
      entries.push_back(entry);
      return true;
    });
  }
};

PeerIdentity peer(std::string key = key_a(), std::string group = "MON", bool verified = true) {
  return PeerIdentity{.node_id = "pc",
                      .machine_name = "Peer",
                      .monitor_group_key = std::move(group),
                      .node_key = std::move(key),
                      .monitor_identity_verified = verified};
}

TEST(TrustRelation, Cases) {
  using R = MonitorRelation;
  struct Case {
    const char* name;
    std::optional<TrustedPeer> entry;
    std::string override_text;
    std::vector<std::string> detected;  // this computer's monitor keys
    bool fingerprint_verified;
    bool desks;
    PeerIdentity peer;
    R expected;
  };
  const TrustedPeer keyed{.node_id = "PC", .key = key_a()};
  auto with = [](TrustedPeer p, auto change) {
    change(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"deduced", std::nullopt, "", {"MON"}, false, false, peer(), R::SameMonitorBySerial},
      {"not deduced while desks are in force",
       std::nullopt,
       "",
       {"MON"},
       false,
       true,
       peer(),
       R::Other},
      {"not deduced for an unverified peer",
       std::nullopt,
       "",
       {"MON"},
       false,
       false,
       peer(key_a(), "MON", false),
       R::Other},
      {"not deduced for another monitor",
       std::nullopt,
       "",
       {"MON"},
       false,
       false,
       peer(key_a(), "OTHER"),
       R::Other},
      {"override matches without entry",
       std::nullopt,
       " MON ",
       {},
       false,
       true,
       peer(key_a(), "MON", false),
       R::SameMonitorApproved},
      {"override not matching", std::nullopt, "GRP", {"MON"}, false, false, peer(), R::Other},
      {"override ignores a proof",
       with(keyed, [](auto& p) { p.proven_utc = kNow; }),
       "GRP",
       {"MON"},
       false,
       false,
       peer(),
       R::Other},
      {"not_same_monitor beats the override",
       with(keyed, [](auto& p) { p.not_same_monitor = true; }),
       "MON",
       {},
       false,
       false,
       peer(),
       R::Other},
      {"same_monitor by hand",
       with(keyed, [](auto& p) { p.same_monitor = true; }),
       "",
       {},
       false,
       true,
       peer(key_a(), ""),
       R::SameMonitorApproved},
      {"changed key beats same_monitor",
       with(keyed, [](auto& p) { p.same_monitor = true; }),
       "",
       {"MON"},
       false,
       false,
       peer(key_b()),
       R::Other},
      {"changed key beats the override", keyed, "MON", {}, false, false, peer(key_b()), R::Other},
      {"entry without key accepts any key",
       TrustedPeer{.node_id = "pc", .same_monitor = true},
       "",
       {},
       false,
       false,
       peer(key_b()),
       R::SameMonitorApproved},
      {"proven",
       with(keyed, [](auto& p) { p.proven_utc = kNow; }),
       "",
       {"MON"},
       false,
       true,
       peer(key_a(), "MON", false),
       R::SameMonitorProven},
      {"both times set counts as proven",
       with(keyed, [](auto& p) { p.proven_utc = kNow, p.proof_failed_utc = kNow; }),
       "",
       {"MON"},
       false,
       false,
       peer(),
       R::SameMonitorProven},
      {"proven for another monitor falls back to deduction",
       with(keyed, [](auto& p) { p.proven_utc = kNow; }),
       "",
       {"OTHER"},
       false,
       false,
       peer(),
       R::Other},
      {"failed proof",
       with(keyed, [](auto& p) { p.proof_failed_utc = kNow; }),
       "",
       {"MON"},
       false,
       false,
       peer(),
       R::Other},
      {"allow_tools alone changes nothing",
       with(keyed, [](auto& p) { p.allow_tools = true; }),
       "",
       {"MON"},
       false,
       false,
       peer(),
       R::SameMonitorBySerial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustFixture f;
    if (c.entry) f.add(*c.entry);
    f.config.MonitorGroupOverride = c.override_text;
    f.config.detected_monitor_keys = c.detected;
    f.config.IsDetectedMonitorFingerprintVerified = c.fingerprint_verified;
    f.context->desks_in_force = c.desks;
    EXPECT_EQ(monitor_relation(*f.context, c.peer), c.expected);
  }
}

TEST(TrustRelation, FingerprintVerifiedFlagCountsAsKnowingTheMonitor) {
  TrustFixture f;
  f.config.DetectedMonitorFingerprint = "MON";
  EXPECT_EQ(monitor_relation(*f.context, peer()), MonitorRelation::Other);
  f.config.IsDetectedMonitorFingerprintVerified = true;
  EXPECT_EQ(monitor_relation(*f.context, peer()), MonitorRelation::SameMonitorBySerial);
}

TEST(TrustRelation, Texts) {
  EXPECT_EQ(monitor_relation_text(MonitorRelation::Other), "Other");
  EXPECT_EQ(monitor_relation_text(MonitorRelation::SameMonitorBySerial), "SameMonitorBySerial");
  EXPECT_EQ(monitor_relation_text(MonitorRelation::SameMonitorProven), "SameMonitorProven");
  EXPECT_EQ(monitor_relation_text(MonitorRelation::SameMonitorApproved), "SameMonitorApproved");
}

TEST(TrustPin, CandidatesAreHeldToTheirFirstKeyInMemoryOnly) {
  TrustFixture f;
  f.config.detected_monitor_keys = {"MON"};
  int changes = 0;
  add_trust_listener(*f.store, [&] { ++changes; });
  EXPECT_TRUE(pin_peer_key(*f.context, peer()));
  EXPECT_TRUE(pin_peer_key(*f.context, peer())) << "the same key again";
  PeerIdentity shouting = peer(key_b());
  shouting.node_id = "PC";
  EXPECT_FALSE(pin_peer_key(*f.context, shouting)) << "another key under the same id";
  EXPECT_TRUE(trust_entries(*f.store).empty());
  EXPECT_FALSE(fs::exists(f.store->path())) << "a heartbeat never writes the trust file";
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(is_accepted_peer(*f.store, "pc", key_a())) << "a candidate is accepted for nothing";
}

TEST(TrustPin, ThePinnedKeyWinsOverTheFirstKeyHeard) {
  TrustFixture f;
  f.config.detected_monitor_keys = {"MON"};
  f.add(TrustedPeer{.node_id = "PC", .key = key_b(), .allow_tools = true});
  EXPECT_FALSE(pin_peer_key(*f.context, peer(key_a())));
  EXPECT_TRUE(pin_peer_key(*f.context, peer(key_b())));
  f.add(TrustedPeer{.node_id = "keyless", .same_monitor = true});
  PeerIdentity keyless = peer(key_a());
  keyless.node_id = "KEYLESS";
  EXPECT_TRUE(pin_peer_key(*f.context, keyless)) << "an entry without a key holds no one";
  EXPECT_TRUE(find_trusted(*f.store, "keyless")->key.empty()) << "and gets none from a heartbeat";
}

TEST(TrustPin, Refusals) {
  struct Case {
    const char* name;
    PeerIdentity peer;
    bool desks;
  };
  const std::vector<Case> cases = {
      {"key that does not parse", peer("not-a-key"), false},
      {"empty key", peer(""), false},
      {"unrelated computer", peer(key_a(), "OTHER"), false},
      {"only deduced while desks are in force", peer(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustFixture f;
    f.config.detected_monitor_keys = {"MON"};
    f.context->desks_in_force = c.desks;
    EXPECT_FALSE(pin_peer_key(*f.context, c.peer));
    EXPECT_EQ(f.context->candidates.size(), 0u);
  }
}

TEST(TrustPin, StrangersWithFreshIdsStayWithinTheCap) {
  TrustFixture f;
  f.config.detected_monitor_keys = {"MON"};
  PeerIdentity first = peer();
  first.node_id = "first";
  ASSERT_TRUE(pin_peer_key(*f.context, first));
  for (std::size_t i = 0; i < 3 * RecentKeys::kMaxRecentKeys; ++i) {
    PeerIdentity stranger = peer(key_b());
    stranger.node_id = fmt::format("stranger-{}", i);
    ASSERT_TRUE(pin_peer_key(*f.context, stranger));
    // A computer heard from every round is never the one forgotten.
    if (i % 16 == 0) {
      ASSERT_TRUE(pin_peer_key(*f.context, first)) << i;
    }
  }
  EXPECT_EQ(f.context->candidates.size(), RecentKeys::kMaxRecentKeys);
  PeerIdentity impostor = peer(key_b());
  impostor.node_id = "FIRST";
  EXPECT_FALSE(pin_peer_key(*f.context, impostor));
  EXPECT_FALSE(fs::exists(f.store->path()));
}

// ---- Acceptance ----

TEST(TrustAcceptance, OnlyTheUsersDecisionsOrAProofWithThePinnedKey) {
  struct Case {
    const char* name;
    std::optional<TrustedPeer> entry;
    std::string key;  // what the computer proves
    PeerAcceptance expected;
  };
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, key_a(), {}},
      {"a pinned key alone", TrustedPeer{.node_id = "PC", .key = key_a()}, key_a(), {}},
      {"allow_tools", TrustedPeer{.node_id = "PC", .key = key_a(), .allow_tools = true}, key_a(),
       {.tools = true}},
      {"same monitor by hand", TrustedPeer{.node_id = "pc", .key = key_a(), .same_monitor = true},
       key_a(), {.same_monitor = true}},
      {"proven by a monitor check", TrustedPeer{.node_id = "pc", .key = key_a(), .proven_utc = kNow},
       key_a(), {.same_monitor = true}},
      {"failed check only",
       TrustedPeer{.node_id = "pc", .key = key_a(), .proof_failed_utc = kNow}, key_a(), {}},
      {"both", TrustedPeer{.node_id = "pc", .key = key_a(), .allow_tools = true, .same_monitor = true},
       key_a(), {.tools = true, .same_monitor = true}},
      {"another key than the pinned one",
       TrustedPeer{.node_id = "pc", .key = key_a(), .allow_tools = true, .same_monitor = true},
       key_b(), {}},
      {"an entry without a key", TrustedPeer{.node_id = "pc", .allow_tools = true, .same_monitor = true},
       key_a(), {}},
      {"an empty key", TrustedPeer{.node_id = "pc", .allow_tools = true}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustFixture f;
    if (c.entry) f.add(*c.entry);
    EXPECT_EQ(peer_acceptance(*f.store, "Pc", c.key), c.expected);
    EXPECT_EQ(is_accepted_peer(*f.store, "pC", c.key), c.expected.any());
  }
}

TEST(TrustAcceptance, APassedMonitorCheckAcceptsThroughOneFunction) {
  TrustFixture f;
  f.config.detected_monitor_keys = {"MON"};
  // A recorded proof, as the monitor check hands it over at its end.
  ASSERT_TRUE(accept_monitor_proof(*f.store, "PC", "Desk", key_a(), "MON"));
  auto entry = find_trusted(*f.store, "pc");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (TrustedPeer{.node_id = "PC",
                                 .machine = "Desk",
                                 .key = key_a(),
                                 .proven_utc = kNow,
                                 .proven_monitor = "MON"}));
  EXPECT_EQ(trust_entries(*load_trust(f.dir.path())), trust_entries(*f.store));
  EXPECT_EQ(peer_acceptance(*f.store, "pc", key_a()), (PeerAcceptance{.same_monitor = true}));
  EXPECT_EQ(monitor_relation(*f.context, peer()), MonitorRelation::SameMonitorProven);

  // Another key under the same node id neither replaces the pinned one nor gets accepted.
  EXPECT_FALSE(accept_monitor_proof(*f.store, "pc", "Impostor", key_b(), "MON"));
  EXPECT_EQ(find_trusted(*f.store, "pc")->key, key_a());
  EXPECT_FALSE(is_accepted_peer(*f.store, "pc", key_b()));
  EXPECT_FALSE(accept_monitor_proof(*f.store, "other", "X", "not-a-key", "MON"));
  EXPECT_FALSE(find_trusted(*f.store, "other"));

  // A later failed check takes the acceptance back.
  record_monitor_proof(*f.store, "pc", "Desk", key_a(), "MON", false);
  EXPECT_FALSE(is_accepted_peer(*f.store, "pc", key_a()));
}

// ---- Session grant ----

struct GrantFixture : TrustFixture {
  std::vector<PeerIdentity> all;         // discovery tables A then B
  std::vector<PeerIdentity> table_a;     // keys of table A
  std::vector<std::string> a_addresses;  // addresses of table A
  std::vector<std::string> clipboard;    // the engine's clipboard peer addresses
  bool layout = false;                   // the layout places us, the peer and its key

  GrantContext grant() {
    context->tables.all_peers = [this] { return all; };
    context->tables.is_discovered_key = [this](std::string_view id, std::string_view key) {
      return std::any_of(table_a.begin(), table_a.end(), [&](const PeerIdentity& p) {
        return p.node_id == id && p.node_key == key;
      });
    };
    context->tables.table_a_has_address = [this](std::string_view ip) {
      return std::find(a_addresses.begin(), a_addresses.end(), ip) != a_addresses.end();
    };
    GrantContext g;
    g.trust = context;
    g.layout_admits = [this](std::string_view id, std::string_view key) {
      return layout && id == "PC" && key == key_a();
    };
    g.is_clipboard_peer = [this](std::string_view ip) {
      return std::find(clipboard.begin(), clipboard.end(), ip) != clipboard.end();
    };
    return g;
  }
};

TEST(TrustGrant, EachBit) {
  using enum PeerAccess;
  struct Case {
    const char* name;
    std::function<void(GrantFixture&)> setup;
    PeerAccessBits expected;
  };
  const std::vector<Case> cases = {
      {"unknown computer", [](GrantFixture&) {}, 0},
      // What a computer announces of itself makes it a candidate: the monitor check only.
      {"in table A, not accepted: monitor check only",
       [](GrantFixture& f) { f.all = f.table_a = {peer()}; }, access_bit(MonitorCheck)},
      {"in table A with only its key pinned",
       [](GrantFixture& f) {
         f.all = f.table_a = {peer()};
         f.add({.node_id = "pc", .key = key_a()});
       },
       access_bit(MonitorCheck)},
      {"in table A, on this monitor by the user's word",
       [](GrantFixture& f) {
         f.all = f.table_a = {peer()};
         f.add({.node_id = "pc", .key = key_a(), .same_monitor = true});
       },
       MonitorCheck | Tools},
      {"in table B, proven by a monitor check",
       [](GrantFixture& f) {
         f.all = {peer(key_a(), "X")};
         f.add({.node_id = "pc", .key = key_a(), .proven_utc = kNow});
       },
       access_bit(Tools)},
      {"in table B only, no trust", [](GrantFixture& f) { f.all = {peer(key_a(), "X")}; }, 0},
      {"in table B, trusted for tools",
       [](GrantFixture& f) {
         f.all = {peer(key_a(), "X")};
         f.add({.node_id = "PC", .key = key_a(), .allow_tools = true});
       },
       access_bit(Tools)},
      {"trusted for tools with another key",
       [](GrantFixture& f) {
         f.all = {peer(key_a(), "X")};
         f.add({.node_id = "pc", .key = key_b(), .allow_tools = true});
       },
       0},
      {"trusted for tools but not discovered",
       [](GrantFixture& f) { f.add({.node_id = "pc", .key = key_a(), .allow_tools = true}); }, 0},
      {"discovered with another key", [](GrantFixture& f) { f.all = f.table_a = {peer(key_b())}; },
       0},
      {"announces this computer's monitor: monitor check",
       [](GrantFixture& f) {
         f.all = {peer(key_a(), "MON", false)};
         f.config.detected_monitor_keys = {"MON"};
       },
       access_bit(MonitorCheck)},
      {"announces the override",
       [](GrantFixture& f) {
         f.all = {peer(key_a(), "GRP")};
         f.config.MonitorGroupOverride = "GRP";
       },
       access_bit(MonitorCheck)},
      {"first match by id and key wins over an earlier record with another key",
       [](GrantFixture& f) {
         f.all = {peer(key_b(), "MON"), peer(key_a(), "X")};
         f.config.detected_monitor_keys = {"MON"};
       },
       0},
      {"layout", [](GrantFixture& f) { f.layout = true; }, access_bit(Layout)},
      // The clipboard needs both: an address that may share it and the user's trust.
      {"address in table A, not trusted", [](GrantFixture& f) { f.a_addresses = {"10.0.0.7"}; },
       0},
      {"address in table A, trusted",
       [](GrantFixture& f) {
         f.a_addresses = {"10.0.0.7"};
         f.add({.node_id = "pc", .key = key_a(), .same_monitor = true});
       },
       access_bit(Clipboard)},
      {"address in the clipboard peers, trusted for tools",
       [](GrantFixture& f) {
         f.clipboard = {"10.0.0.7"};
         f.add({.node_id = "PC", .key = key_a(), .allow_tools = true});
       },
       access_bit(Clipboard)},
      {"address in the clipboard peers, trusted with another key",
       [](GrantFixture& f) {
         f.clipboard = {"10.0.0.7"};
         f.add({.node_id = "PC", .key = key_b(), .allow_tools = true});
       },
       0},
      {"another address",
       [](GrantFixture& f) {
         f.clipboard = f.a_addresses = {"10.0.0.8"};
         f.add({.node_id = "PC", .key = key_a(), .allow_tools = true});
       },
       0},
      {"everything",
       [](GrantFixture& f) {
         f.all = f.table_a = {peer()};
         f.layout = true;
         f.clipboard = {"10.0.0.7"};
         f.add({.node_id = "PC", .key = key_a(), .allow_tools = true});
       },
       MonitorCheck | Tools | Layout | Clipboard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantFixture f;
    GrantContext g = f.grant();
    c.setup(f);
    EXPECT_EQ(grant_peer_access(g, "PC", key_a(), "10.0.0.7"), c.expected);
  }
}

TEST(TrustGrant, AnotherKeyCountsAsAChangedIdentityOnlyOnceProvenInASession) {
  GrantFixture f;
  GrantContext g = f.grant();
  f.add({.node_id = "pc", .key = key_a(), .allow_tools = true});
  f.all = {peer(key_b(), "X")};
  EXPECT_FALSE(identity_changed(*f.context, "PC", key_b())) << "only announced so far";
  EXPECT_EQ(grant_peer_access(g, "PC", key_b(), "10.0.0.7"), 0u);
  EXPECT_TRUE(identity_changed(*f.context, "PC", key_b())) << "proven: the grant is asked after";
  EXPECT_FALSE(identity_changed(*f.context, "PC", key_a())) << "the pinned key is no change";
  f.all = {peer(key_a(), "X")};
  EXPECT_EQ(grant_peer_access(g, "PC", key_a(), "10.0.0.7"), access_bit(PeerAccess::Tools));
  EXPECT_FALSE(identity_changed(*f.context, "other", key_b())) << "nothing pinned for it";
}

TEST(TrustGrant, NeverGrantsDeskOrLayoutOffer) {
  GrantFixture f;
  GrantContext g = f.grant();
  f.all = f.table_a = {peer()};
  f.layout = true;
  f.clipboard = {"10.0.0.7"};
  PeerAccessBits bits = grant_peer_access(g, "pc", key_a(), "10.0.0.7");
  EXPECT_FALSE(has_access(bits, PeerAccess::Desk));
  EXPECT_FALSE(has_access(bits, PeerAccess::LayoutOffer));
}

TEST(TrustGrant, EmptyContextGrantsNothing) {
  EXPECT_EQ(grant_peer_access(GrantContext{}, "pc", key_a(), "10.0.0.7"), 0u);
  PeerTrustContext empty;
  EXPECT_EQ(monitor_relation(empty, peer()), MonitorRelation::Other);
  EXPECT_FALSE(pin_peer_key(empty, peer()));
}

}  // namespace
}  // namespace veldrune
