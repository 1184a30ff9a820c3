#include "core/clip/file_offer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace veldrune {
namespace {

TEST(PortableFileName, TheRulesInTheirOrder) {
  struct Case {
    std::string name;
    bool portable;
  };
  const std::vector<Case> cases = {
      {"report.txt", true},
      {"", false},
      {".", false},
      {"..", false},
      {".profile", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {std::string(127, 'a') + "\xC3\xA9", true},  // 129 bytes of UTF-8
      {"ends with dot.", false},
      {"ends with space ", false},
      {"tab\there", false},
      {"del\x7F", false},
      {"c1 \xC2\x85", false},  // U+0085
      {"nbsp \xC2\xA0 is fine", true},
      {"a\"b", false},
      {"a*b", false},
      {"a/b", false},
      {"a:b", false},
      {"a<b", false},
      {"a>b", false},
      {"a?b", false},
      {"a\\b", false},
      {"a|b", false},
      {"con.txt", false},
      {"LPT1", false},
      {"aux.tar.gz", false},
      {"Nul", false},
      {"CONSOLE", true},
      {"COM10", true},
      {"com0", true},
      {"bad \xFF utf8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_portable_file_name(c.name), c.portable) << c.name;
}

TEST(OfferPath, SplitsOnlySafeRelativePaths) {
  using Parts = std::optional<std::vector<std::string>>;
  EXPECT_EQ(split_offer_path("a"), (Parts{{"a"}}));
  EXPECT_EQ(split_offer_path("photos/2024/img 1.png"), (Parts{{"photos", "2024", "img 1.png"}}));
  for (const std::string bad : {"", "/etc/passwd", "a/../x", "a/./x", "a//b", "a/", "a\\b",
                                "..\\x", "a/b:c", "a/con"}) {
    EXPECT_EQ(split_offer_path(bad), std::nullopt) << bad;
  }
  std::string longest;
  while (longest.size() < 4096) longest += "a/";
  longest.resize(4096);
  longest.back() = 'b';
  EXPECT_TRUE(split_offer_path(longest));
  EXPECT_FALSE(split_offer_path(longest + "c"));
}

TEST(OfferNames, RepeatedNamesGetANumber) {
  EXPECT_EQ(unique_item_names({"report.txt", "report.txt", "Report.TXT"}),
            (std::vector<std::string>{"report.txt", "report (2).txt", "Report (3).TXT"}));
  EXPECT_EQ(unique_item_names({"README", "README", ".profile", ".profile", "archive.tar.gz",
                               "archive.tar.gz"}),
            (std::vector<std::string>{"README", "README (2)", ".profile", ".profile (2)",
                                      "archive.tar.gz", "archive (2).tar.gz"}));
  // A number already taken by a copied name is skipped.
  EXPECT_EQ(unique_item_names({"a (2)", "a", "a"}),
            (std::vector<std::string>{"a (2)", "a", "a (3)"}));
}

TEST(ItemsSummary, OneNameOrACount) {
  EXPECT_EQ(items_summary({{"report.pdf"}}), "report.pdf");
  EXPECT_EQ(items_summary({{"a"}, {"b", true}}), "2 items");
  EXPECT_EQ(items_summary({}), "0 items");
}

FileOffer sample_offer() {
  return FileOffer{.items = {{"notes.txt", false, 12, 1}, {"photos", true, 4096, 3}},
                   .file_count = 4,
                   .total_bytes = 4108,
                   .offer_id = "0123456789abcdef",
                   .node_id = "laptop-a1b2c3",
                   .machine = "Laptop"};
}

TEST(FileOfferText, KeysInOrderAndReadBack) {
  const FileOffer offer = sample_offer();
  const std::string text = file_offer_text(offer);
  EXPECT_EQ(text,
            R"({"v":1,"offer":"0123456789abcdef","node":"laptop-a1b2c3","machine":"Laptop",)"
            R"("items":[{"name":"notes.txt","dir":false,"size":12,"files":1},)"
            R"({"name":"photos","dir":true,"size":4096,"files":3}],"bytes":4108,"files":4})");
  auto read = read_file_offer(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offer_id, offer.offer_id);
  EXPECT_EQ(read->node_id, offer.node_id);
  EXPECT_EQ(read->machine, offer.machine);
  EXPECT_EQ(read->total_bytes, 4108u);
  EXPECT_EQ(read->file_count, 4u);
  ASSERT_EQ(read->items.size(), 2u);
  EXPECT_EQ(read->items[1].name, "photos");
  EXPECT_TRUE(read->items[1].is_dir);
  EXPECT_EQ(read->items[1].size, 4096u);
  EXPECT_EQ(read->items[1].files, 3u);
}

std::string offer_with(const std::string& id, const nlohmann::json& items) {
  return nlohmann::json{{"offer", id}, {"items", items}}.dump();
}

TEST(ReadFileOffer, RefusesWhatCannotBePasted) {
  const nlohmann::json one = nlohmann::json::array({{{"name", "a.txt"}}});
  EXPECT_TRUE(read_file_offer(offer_with("abc123", one)));
  EXPECT_TRUE(read_file_offer(offer_with(std::string(64, 'a'), one)));
  struct Case {
    const char* why;
    std::string payload;
  };
  const std::vector<Case> refused = {
      {"not JSON", "{\"offer\":"},
      {"not an object", "[1]"},
      {"id of 65", offer_with(std::string(65, 'a'), one)},
      {"id with a hyphen", offer_with("ab-12", one)},
      {"empty id", offer_with("", one)},
      {"no items", offer_with("abc", nlohmann::json::array())},
      {"items not an array", offer_with("abc", {{"name", "a"}})},
      {"a name that climbs", offer_with("abc", nlohmann::json::array({{{"name", ".."}}}))},
      {"a name with a slash", offer_with("abc", nlohmann::json::array({{{"name", "a/b"}}}))},
      {"an item that is no object", offer_with("abc", nlohmann::json::array({1}))},
  };
  for (const Case& c : refused) EXPECT_FALSE(read_file_offer(c.payload)) << c.why;
}

TEST(ReadFileOffer, KeepsTheFirstTenThousandItemsAndDefaultsMistypedFields) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 12000; ++i) items.push_back({{"name", "f" + std::to_string(i)}});
  nlohmann::json value{{"offer", "abc"}, {"items", items}, {"bytes", "many"},
                       {"files", -3},    {"machine", 7}};
  auto offer = read_file_offer(value.dump());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->items.size(), kMaxOfferItems);
  EXPECT_EQ(offer->items.back().name, "f9999");
  EXPECT_EQ(offer->total_bytes, 0u);
  EXPECT_EQ(offer->file_count, 0u);
  EXPECT_EQ(offer->machine, "");
  // Bytes that are not UTF-8 are read as U+FFFD, not refused.
  auto lenient = read_file_offer(R"({"offer":"a","machine":"M)" "\xFF" R"(","items":[{"name":"x"}]})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->machine, "M\xEF\xBF\xBD");
}

TEST(CopyEntries, ReadBackSkippingUnsafePaths) {
  const std::vector<CopyEntry> entries = {{"photos", 0, 1700000000, true},
                                          {"photos/a.png", 5, 1700000001, false}};
  J files = copy_entries_json(entries);
  EXPECT_EQ(json_to_text(files),
            R"({"photos":{"p":"photos","size":0,"mtime":1700000000,"dir":true},)"
            R"("photos/a.png":{"p":"photos/a.png","size":5,"mtime":1700000001,"dir":false}})");
  EXPECT_EQ(read_copy_entries(files), entries);

  J hostile = J::object()
                  .f("x", J::object().f("p", "../etc/passwd").f("size", 1))
                  .f("y", J::object().f("p", "/etc/passwd"))
                  .f("z", J::str("not an object"))
                  .f("w", J::object().f("p", "ok.txt").f("size", "big").f("dir", 1));
  EXPECT_EQ(read_copy_entries(hostile), (std::vector<CopyEntry>{{"ok.txt", 0, 0, false}}));
}

TEST(PathIsWithin, WholeComponentsFromTheStart) {
  EXPECT_TRUE(path_is_within("/d/Pasted/x/y", "/d/Pasted"));
  EXPECT_TRUE(path_is_within("/d/Pasted", "/d/Pasted/"));
  EXPECT_FALSE(path_is_within("/d/Pasted copy/x", "/d/Pasted"));
  EXPECT_FALSE(path_is_within("/d/Past", "/d/Pasted"));
  EXPECT_TRUE(path_is_within("/anything", "/"));
}

}  // namespace
}  // namespace veldrune
