#include "core/layout/layout_words.hpp"

#include "core/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace veldrune {
namespace {

constexpr Ticks kNow = 638'000'000'000'000'000;

// This computer "me"; discovered: "pc-2" (ready), "old" (no layout support), "far" (another
// desk), "moved" (its identity changed); "gone" is placed but offline.
LayoutSetContext context() {
  LayoutSetContext c;
  c.current.version = kNow + 50;  // ahead of the clock
  c.current.placements["gone"] = {7, 8, "key-gone"};
  c.current.placements["far"] = {0, 0, "key-far"};
  c.current.screens["me/1"] = {"Left", 0, 0, 0};
  c.current.screens_version = 3;
  c.own_node_id = "me";
  c.own_key = "key-me";
  c.find_peer = [](std::string_view id) -> std::optional<LayoutCandidate> {
    for (const char* known : {"PC-2", "old", "far", "other-desk", "moved"}) {
      if (eq_ignore_case(id, known)) {
        return LayoutCandidate{known, std::string("Name of ") + known,
                               std::string_view(known) == "old" ? 0u : 1u,
                               std::string("key-") + known};
      }
    }
    return std::nullopt;
  };
  c.identity_changed = [](const LayoutCandidate& p) { return p.node_id == "moved"; };
  c.allowed_by_desk = [](const LayoutCandidate& p) {
    return p.node_id != "far" && p.node_id != "other-desk";
  };
  c.now = kNow;
  ScreenInfo me1;
  me1.id = "1";
  me1.width = 1000, me1.height = 1000, me1.width_mm = 250, me1.height_mm = 250;
  ScreenInfo me2 = me1;
  me2.id = "2";
  me2.x = 1000;
  c.screens = layout_geometry(Layout{}, {{"me", {me1, me2}}}).screens;
  return c;
}

std::string layout_with_placements(int n) {
  std::string out = R"({"placements":{)";
  for (int i = 0; i < n; ++i) out += fmt::format(R"({}"pc-{}":{{"x":0,"y":0}})", i ? "," : "", i);
  return out + "}}";
}

TEST(LayoutWords, LayoutSetRefusals) {
  struct Case {
    std::string argument;
    std::string refusal;
  };
  const Case cases[] = {
      {"{not json", "The screen layout could not be read."},
      {"", "The screen layout could not be read."},
      {"{}", "The screen layout has no placements."},
      {R"({"placements":[]})", "The screen layout has no placements."},
      {R"([1])", "The screen layout has no placements."},
      {layout_with_placements(33), "Too many computers in the screen layout."},
      {R"({"placements":{"me":{"x":100001,"y":0}}})", "A placement is out of range."},
      {R"({"placements":{"me":{"x":0,"y":-100001}}})", "A placement is out of range."},
      {R"({"placements":{"me":{"x":1.5,"y":0}}})", "A placement is out of range."},
      {R"({"placements":{"me":{"x":"1","y":0}}})", "A placement is out of range."},
      {R"({"placements":{"me":{"y":0}}})", "A placement is out of range."},
      {R"({"placements":{"me":5}})", "A placement is out of range."},
      {R"({"placements":{"old":{"x":0,"y":0}}})",
       "Name of old needs a newer Veldrune for the screen layout."},
      {R"({"placements":{"other-desk":{"x":0,"y":0}}})", "Name of other-desk is on someone else's desk."},
      {R"({"placements":{"moved":{"x":0,"y":0}}})",
       "Name of moved's identity changed. Forget it first, then place it again."},
      {R"({"placements":{"nobody":{"x":0,"y":0}}})", "That computer is offline."},
      {R"({"screens":{"me/1":{"x":5}}})", "A screen's position is missing."},
      {R"({"screens":{"me/2":{"x":5,"y":"6"}}})", "A screen's position is missing."},
  };
  const LayoutSetContext c = context();
  for (const Case& k : cases) {
    auto result = build_layout_set(k.argument, c);
    ASSERT_FALSE(result) << k.argument;
    EXPECT_EQ(result.error(), k.refusal) << k.argument;
  }
}

TEST(LayoutWords, LayoutSetBuildsTheNewArrangement) {
  const LayoutSetContext c = context();
  auto built = build_layout_set(
      R"({"placements":{"ME":{"x":-100000,"y":0},"pc-2":{"x":600.0,"y":0},"gone":{"x":1,"y":2},)"
      R"("far":{"x":3,"y":4}},"options":{"corner_px":12,"flash_on_cross":true}})",
      c);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->version, kNow + 51) << "after the current version when the clock is behind";
  EXPECT_EQ(built->author, "me");
  EXPECT_EQ(built->placements.size(), 4u);
  EXPECT_EQ(built->placements.at("me"), (Placement{-100000, 0, "key-me"}));
  EXPECT_EQ(built->placements.at("PC-2"), (Placement{600, 0, "key-PC-2"}))
      << "keyed by the announced node id, with the announced key";
  EXPECT_EQ(built->placements.at("gone"), (Placement{1, 2, "key-gone"})) << "offline keeps its key";
  EXPECT_EQ(built->placements.at("far").key, "key-far") << "already placed: the desk allows it";
  EXPECT_EQ(built->options.corner_px, 12);
  EXPECT_TRUE(built->options.flash_on_cross);
  EXPECT_EQ(built->options.keep_local_shortcut, "ScrollLock");
  EXPECT_EQ(built->screens, c.current.screens);
  EXPECT_EQ(built->screens_version, 3);
}

TEST(LayoutWords, LayoutSetByScreenPositions) {
  const LayoutSetContext c = context();
  // Screen 2 sits 250 mm into "me"; putting it at (300.5, -20.5) puts "me" at (51, -21).
  auto built = build_layout_set(R"({"screens":{"me/2":{"x":300.5,"y":-20.5},"zz/9":{"x":0,"y":0}}})", c);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->placements.at("me"), (Placement{51, -21, "key-me"}));
  EXPECT_EQ(built->placements.at("gone"), (Placement{7, 8, "key-gone"}));
  EXPECT_EQ(built->placements.size(), 3u);
}

TEST(LayoutWords, ScreenSetRefusalsAndChanges) {
  Layout current;
  current.version = 10;
  current.screens_version = kNow + 9;
  current.screens["k"] = {"Desk", 600, 340, 90};
  struct Case {
    std::string argument;
    std::optional<std::string> refusal;
    std::optional<ScreenSize> stored;  // for "k", none when removed
  };
  const Case cases[] = {
      {"nope", "That could not be read.", {}},
      {R"([])", "That could not be read.", {}},
      {R"({"key":"  "})", "Which screen?", {}},
      {R"({"key":7})", "Which screen?", {}},
      {R"({"key":")" + std::string(161, 'k') + R"("})", "Which screen?", {}},
      {R"({"key":"k","width_mm":300})", "Give both the width and the height.", {}},
      {R"({"key":"k","width_mm":19.6,"height_mm":300})", "A screen's size is between 20 and 5000 mm.", {}},
      {R"({"key":"k","width_mm":300,"height_mm":5001})", "A screen's size is between 20 and 5000 mm.", {}},
      {R"({"key":"k","width_mm":"wide","height_mm":300})", "A screen's size is between 20 and 5000 mm.", {}},
      {R"({"key":"k","rotation":45})", "Rotation is 0, 90, 180 or 270.", {}},
      {R"({"key":"k","rotation":"ninety"})", "Rotation is 0, 90, 180 or 270.", {}},
      {R"({"key":"k","width_mm":20.4,"height_mm":"300.5"})", std::nullopt, ScreenSize{"Desk", 20, 301, 90}},
      {R"({"key":" k ","name":"  Big  ","rotation":"180"})", std::nullopt, ScreenSize{"Big", 600, 340, 180}},
      {R"({"key":"k","width_mm":0,"height_mm":0})", std::nullopt, ScreenSize{"Desk", 0, 0, 90}},
      {R"({"key":"k","reset":true,"name":"N"})", std::nullopt, ScreenSize{"N", 0, 0, 0}},
      {R"({"key":"k","reset":"true"})", std::nullopt, std::nullopt},
      {R"({"key":"k","name":"","width_mm":0,"height_mm":0,"rotation":0})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = build_screen_set(c.argument, current, "me", kNow);
    if (c.refusal) {
      ASSERT_FALSE(result) << c.argument;
      EXPECT_EQ(result.error(), *c.refusal) << c.argument;
      continue;
    }
    ASSERT_TRUE(result) << c.argument << ": " << result.error();
    EXPECT_EQ(result->version, kNow);
    EXPECT_EQ(result->screens_version, kNow + 10);
    EXPECT_EQ(result->author, "me");
    auto it = result->screens.find("k");
    if (c.stored) {
      ASSERT_NE(it, result->screens.end()) << c.argument;
      EXPECT_EQ(it->second, *c.stored) << c.argument;
    } else {
      EXPECT_EQ(it, result->screens.end()) << c.argument;
    }
  }
  // A name longer than 64 units is cut; a new screen gets only what was given.
  auto named = build_screen_set(R"({"key":"new","name":")" + std::string(70, 'n') + R"("})",
                                current, "me", kNow);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->screens.at("new"), (ScreenSize{std::string(64, 'n'), 0, 0, 0}));
}

}  // namespace
}  // namespace veldrune
