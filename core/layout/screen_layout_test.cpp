#include "core/layout/screen_layout.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using Json = nlohmann::json;

Json parsed_layout(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

std::string placement_map_of(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + fmt::format("\"pc-{}\":{{\"x\":{}}}", i, i);
  return out + "}";
}

TEST(ReadLayout, RefusalTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string long_key(513, 'k');
  const Case cases[] = {
      {"[]", "layout: not an object"},
      {"\"layout\"", "layout: not an object"},
      {R"({"version":"1"})", "version: not a number"},
      {R"({"version":null})", "version: not a number"},
      {R"({"version":-1})", "version: out of range"},
      {R"({"version":1.5})", "version: out of range"},
      {R"({"version":9223372036854775808})", "version: out of range"},
      {R"({"version":1e300})", "version: out of range"},
      {R"({"author":7})", "author: not a string"},
      {R"({"author":")" + std::string(65, 'a') + "\"}", "layout: author too long"},
      {R"({"placements":[]})", "layout: placements: not an object"},
      {R"({"placements":"a"})", "layout: placements: not an object"},
      {R"({"placements":)" + placement_map_of(33) + "}", "layout: too many computers"},
      {R"({"placements":{"   ":{}}})", "layout: bad placement"},
      {R"({"placements":{"":{}}})", "layout: bad placement"},
      {R"({"placements":{")" + std::string(65, 'n') + R"(":{}}})", "layout: bad placement"},
      {R"({"placements":{"a":[]}})", "layout: bad placement"},
      {R"({"placements":{"a":{"x":100001}}})", "x: out of range"},
      {R"({"placements":{"a":{"x":1.5}}})", "x: out of range"},
      {R"({"placements":{"a":{"x":"1"}}})", "x: not a number"},
      {R"({"placements":{"a":{"y":-100001}}})", "y: out of range"},
      {R"({"placements":{"a":{"key":1}}})", "key: not a string"},
      {R"({"placements":{"a":{"key":")" + long_key + "\"}}}", "layout: key too long"},
  };
  for (const Case& c : cases) {
    auto layout = read_layout(parsed_layout(c.text));
    ASSERT_FALSE(layout) << c.text.substr(0, 80);
    EXPECT_EQ(layout.error(), c.error) << c.text.substr(0, 80);
  }
}

TEST(ReadLayout, AcceptsTheEdgesOfEveryLimit) {
  // 32 computers, the longest names and keys, the extreme offsets, null members.
  std::string text = R"({"version":9223372036854775807,"author":null,"placements":)" +
                     placement_map_of(31).substr(0, placement_map_of(31).size() - 1) + R"(,")" +
                     std::string(64, 'z') + R"(":{"x":-100000,"y":100000,"key":")" +
                     std::string(512, 'k') + R"("}}})";
  auto layout = read_layout(parsed_layout(text));
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->version, 9223372036854775807);
  EXPECT_EQ(layout->author, "");
  EXPECT_EQ(layout->placements.size(), 32u);
  const Placement* last = layout_placement(*layout, std::string(64, 'Z'));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*last, (Placement{-100000, 100000, std::string(512, 'k')}));

  auto nulls = read_layout(parsed_layout(R"({"placements":null,"options":7,"screens":[],
                                      "screens_version":"x","extra":{"a":1}})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, Layout{});
}

TEST(ReadLayout, OptionsKeepTheBaseForWhatDoesNotRead) {
  struct Case {
    std::string options;
    LayoutOptions want;
  };
  auto with = [](auto change) {
    LayoutOptions o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {R"({"corner_px":-3})", with([](auto& o) { o.corner_px = 0; })},
      {R"({"corner_px":1000})", with([](auto& o) { o.corner_px = 400; })},
      {R"({"corner_px":18446744073709551615})", LayoutOptions{}},
      {R"({"corner_px":12.5})", LayoutOptions{}},
      {R"({"corner_px":"12"})", LayoutOptions{}},
      {R"({"keep_local_shortcut":"  F13 \t"})",
       with([](auto& o) { o.keep_local_shortcut = "F13"; })},
      {R"({"keep_local_shortcut":"   "})", with([](auto& o) { o.keep_local_shortcut = ""; })},
      {R"({"find_pointer_shortcut":")" + std::string(65, 'F') + "\"}", LayoutOptions{}},
      {R"({"find_pointer_shortcut":")" + std::string(64, 'F') + "\"}",
       with([](auto& o) { o.find_pointer_shortcut = std::string(64, 'F'); })},
      {R"({"avoid_corners":false,"flash_on_cross":true,"no_cross_while_button":0})",
       with([](auto& o) {
         o.avoid_corners = false;
         o.flash_on_cross = true;
       })},
  };
  for (const Case& c : cases) {
    auto layout = read_layout(parsed_layout(R"({"options":)" + c.options + "}"));
    ASSERT_TRUE(layout) << c.options;
    EXPECT_EQ(layout->options, c.want) << c.options;
  }
  // Over other base options, an absent member keeps that base, not the default.
  LayoutOptions base;
  base.corner_px = 7;
  base.flash_on_cross = true;
  EXPECT_EQ(read_layout_options(parsed_layout(R"({"avoid_corners":false})"), base).corner_px, 7);
  EXPECT_TRUE(read_layout_options(parsed_layout(R"({"avoid_corners":false})"), base).flash_on_cross);
}

TEST(LayoutJson, WritesInOrderAndReadsBackEqual) {
  Layout empty;
  EXPECT_EQ(json_to_text(layout_json(empty)),
            R"({"version":0,"author":"","placements":{},"options":{"no_cross_while_button":true,)"
            R"("avoid_corners":true,"corner_px":40,"keep_local_shortcut":"ScrollLock",)"
            R"("find_pointer_shortcut":"Ctrl\u002BAlt\u002BF","flash_on_cross":false}})");

  Layout layout;
  layout.version = 638'000'000'000'000'000;
  layout.author = "desk-b";
  layout.placements["b-1"] = {-20, 0, "KEYB"};
  layout.placements["a-1"] = {0, 35, ""};
  layout.options.corner_px = 0;
  layout.options.keep_local_shortcut = "";
  layout.screens["a-1/1"] = ScreenSize{"Left", 600, 340, 90};
  layout.screens_version = 12;
  std::string text = json_to_pretty_text(layout_json(layout));
  EXPECT_LT(text.find("\"a-1\""), text.find("\"b-1\""));
  EXPECT_LT(text.find("\"options\""), text.find("\"screens\""));
  EXPECT_LT(text.find("\"screens\""), text.find("\"screens_version\""));
  auto back = read_layout(parsed_layout(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, layout);
}

TEST(LayoutQueries, IncludesKeyMatchesAndOrder) {
  Layout one;
  one.placements["Desk-A"] = {0, 0, "KA"};
  EXPECT_FALSE(layout_includes(one, "desk-a")) << "a layout of one computer includes nobody";
  EXPECT_TRUE(layout_has_placement(one, "DESK-A"));

  Layout two = one;
  two.placements["desk-b"] = {500, 0, ""};
  EXPECT_TRUE(layout_includes(two, "desk-a"));
  EXPECT_TRUE(layout_includes(two, "DESK-B"));
  EXPECT_FALSE(layout_includes(two, "desk-c"));
  EXPECT_TRUE(layout_key_matches(two, "desk-a", "KA"));
  EXPECT_FALSE(layout_key_matches(two, "desk-a", "ka"));
  EXPECT_FALSE(layout_key_matches(two, "desk-b", "")) << "an empty key never matches";
  EXPECT_FALSE(layout_key_matches(two, "desk-c", "KA"));

  auto at = [](std::int64_t version, std::string author) {
    Layout l;
    l.version = version;
    l.author = std::move(author);
    return l;
  };
  struct Case {
    Layout a, b;
    bool newer;
  };
  const Case cases[] = {
      {at(2, "a"), at(1, "z"), true},
      {at(1, "z"), at(2, "a"), false},
      {at(5, "b"), at(5, "azzz"), true},
      {at(5, "ab"), at(5, "a"), true},
      {at(5, "a"), at(5, "a"), false},
      {at(5, "\xC3\xA9"), at(5, "z"), true},  // bytes above 0x7F sort after ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_is_newer(c.a, c.b), c.newer) << c.a.author << " vs " << c.b.author;
  }
  EXPECT_EQ(next_layout_version(100, 250), 250);
  EXPECT_EQ(next_layout_version(300, 250), 301);
  EXPECT_EQ(next_layout_version(300, 300), 301);
}

TEST(ScreenLayoutFile, LoadsSavesAndNeverRewritesABadFile) {
  testing::TempDir dir;
  auto path = screen_layout_path(dir.path());
  EXPECT_EQ(load_screen_layout(path), Layout{}) << "missing file";

  Layout layout;
  layout.version = 42;
  layout.placements["a"] = {1, 2, "K"};
  layout.placements["b"] = {3, 4, "L"};
  ASSERT_TRUE(save_screen_layout(layout, path));
  EXPECT_EQ(load_screen_layout(path), layout);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string hostile[] = {
      "{not json",
      std::string(100'000, '[') + std::string(100'000, ']'),
      R"({"placements":)" + placement_map_of(10'000) + "}",
      R"({"version":123456789012345678901234567890})",
      std::string(kMaxLayoutFileBytes + 1, ' ') + "{}",
  };
  for (const std::string& text : hostile) {
    ASSERT_TRUE(write_file_atomic(path, text));
    EXPECT_EQ(load_screen_layout(path), Layout{}) << text.substr(0, 40);
    EXPECT_EQ(read_file(path).value_or(""), text) << "the file stays as it was";
  }
}

}  // namespace
}  // namespace veldrune
