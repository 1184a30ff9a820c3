#include "app/model/engine_settings.hpp"

#include <gtest/gtest.h>

namespace veldrune::app {
namespace {

TEST(EngineSettingsReading, EachSettingFallsBackOnItsOwn) {
  struct Case {
    std::string bytes;
    EngineSettings expected;
  };
  const EngineSettings defaults;
  const Case cases[] = {
      {"", defaults},
      {"not json", defaults},
      {"[true]", defaults},
      {R"({"EnableSmartClipboard": false, "EnableGlobalHotkeys": false})",
       {false, false, "Ctrl+Alt+S", {}}},
      {"\xEF\xBB\xBF"
       R"({"EnableSmartClipboard": false})",
       {false, true, "Ctrl+Alt+S", {}}},
      {R"({"EnableSmartClipboard": "yes"})", defaults},
      {R"({"QuickSwitchHotkey": "   "})", defaults},
      {R"({"QuickSwitchHotkey": " \t"})", defaults},
      {R"({"QuickSwitchHotkey": " Ctrl+Q "})", {true, true, " Ctrl+Q ", {}}},
      {R"({"QuickSwitchHotkey": "\n"})", {true, true, "\n", {}}},
      {R"({"QuickSwitchHotkey": 5})", defaults},
      {R"({"NodeHotkeys": {"a": "", "b": " ", "c": "Ctrl+1"}})",
       {true, true, "Ctrl+Alt+S", {{"c", "Ctrl+1"}}}},
      {R"({"NodeHotkeys": {"a": "Ctrl+1", "b": 2}})", defaults},
      {R"({"NodeHotkeys": ["Ctrl+1"]})", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(EngineSettings::from_bytes(c.bytes), c.expected);
  }
}

}  // namespace
}  // namespace veldrune::app
