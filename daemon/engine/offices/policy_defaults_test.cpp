#include "daemon/engine/offices/policy_defaults.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

TEST(PolicyDefaultsFile, OnlyBooleanMembersOfAnObjectCount) {
  struct Case {
    const char* text;  // null: no file
    std::optional<PolicyDefaultValues> read;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"{not json", std::nullopt},
      {"[true]", std::nullopt},
      {"null", std::nullopt},
      {"{}", PolicyDefaultValues{}},
      {R"({"EnableSmartClipboard":false,"AllowSsh":"true"})",
       PolicyDefaultValues{{"EnableSmartClipboard", false}}},
      {R"({"b":true,"a":false,"c":1,"d":null,"e":{"x":true}})",
       PolicyDefaultValues{{"a", false}, {"b", true}}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    if (c.text != nullptr) std::ofstream(policy_defaults_path(dir.path())) << c.text;
    EXPECT_EQ(read_policy_defaults(dir.path()), c.read) << (c.text ? c.text : "(no file)");
  }
}

}  // namespace
}  // namespace veldrune
