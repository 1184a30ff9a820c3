#include "app/model/command_text.hpp"

#include <gtest/gtest.h>

#include <set>

namespace veldrune::app {
namespace {

TEST(CommandText, RequestIdsAreTwelveLowercaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_request_id();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CommandText, FieldsAreCompactWithSortedKeysAtEveryLevel) {
  Json fields = {{"screens", {{"b", {{"y", 2}, {"x", -3}}}, {"a", {{"y", 0}, {"x", 1}}}}},
                 {"options", {{"flash_on_cross", true}}}};
  EXPECT_EQ(command_line("layout_set", fields),
            R"(layout_set:{"options":{"flash_on_cross":true},)"
            R"("screens":{"a":{"x":1,"y":0},"b":{"x":-3,"y":2}}})");
  EXPECT_EQ(command_line("sync_share", {{"path", "/a b/\"q\":c"}}),
            R"(sync_share:{"path":"/a b/\"q\":c"})");
  EXPECT_EQ(command_line("ssh_enable", Json::object()), "ssh_enable:{}");
}

TEST(CommandText, FieldsThatCannotBeWrittenGoOutAsAnEmptyObject) {
  EXPECT_EQ(command_line("sync_share", {{"path", "\xff\xfe"}, {"rid", "0123456789ab"}}),
            "sync_share:{}");
}

TEST(CommandText, ByteCounts) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {532'000, "532 KB"},
      {999'999, "1 MB"},
      {1'500'000, "1.5 MB"},
      {1'000'000, "1 MB"},
      {2'250'000'000, "2.25 GB"},
      {3'000'000'000'000, "3 TB"},
      {-1'500'000, "-1.5 MB"},
      {INT64_MIN, "-9.22 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace veldrune::app
