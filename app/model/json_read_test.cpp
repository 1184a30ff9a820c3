#include "app/model/json_read.hpp"

#include <gtest/gtest.h>

namespace veldrune::app {
namespace {

Json object(const char* text) { return *parse_json(text); }

TEST(JsonRead, ValueKindsAcceptOnlyTheirOwnJson) {
  // Each row: a member's JSON text, and what a flag (default false), an integer (default 0),
  // a decimal (default 0) and a text (default "") member read from it.
  struct Case {
    const char* json;
    bool flag;
    std::int64_t integer;
    double decimal;
    std::string text;
  };
  const Case cases[] = {
      {"true", true, 0, 0, ""},
      {"false", false, 0, 0, ""},
      {"null", false, 0, 0, ""},
      {"1", false, 1, 1, ""},
      {"\"true\"", false, 0, 0, "true"},
      {"\"7\"", false, 0, 0, "7"},
      {"7.0", false, 7, 7, ""},
      {"7.5", false, 0, 7.5, ""},
      {"-3", false, -3, -3, ""},
      {"9223372036854775807", false, INT64_MAX, 9223372036854775807.0, ""},
      {"9223372036854775808", false, 0, 9223372036854775808.0, ""},
      {"-9223372036854775808", false, INT64_MIN, -9223372036854775808.0, ""},
      {"1e19", false, 0, 1e19, ""},
      {"-9.3e18", false, 0, -9.3e18, ""},
      {"[1]", false, 0, 0, ""},
      {"{}", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json doc = object((std::string("{\"m\":") + c.json + "}").c_str());
    auto keys = Keys::of(doc);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->get("m", false), c.flag);
    EXPECT_EQ(keys->get("m", std::int64_t{0}), c.integer);
    EXPECT_EQ(keys->get("m", 0.0), c.decimal);
    EXPECT_EQ(keys->number("m"), c.decimal);
    EXPECT_EQ(keys->get("m", std::string()), c.text);
  }
}

TEST(JsonRead, MissingMembersTakeTheirDefaults) {
  Json doc = object("{}");
  auto keys = Keys::of(doc);
  EXPECT_EQ(keys->get("m", true), true);
  EXPECT_EQ(keys->get("m", std::int64_t{42}), 42);
  EXPECT_EQ(keys->number("m"), 0);
  EXPECT_EQ(keys->get("m", std::string("x")), "x");
  EXPECT_FALSE(keys->maybe<bool>("m"));
  EXPECT_TRUE(keys->list<std::string>("m").empty());
}

TEST(JsonRead, KeysAreCaseSensitive) {
  Json doc = object(R"({"Flag": true})");
  EXPECT_FALSE(Keys::of(doc)->get("flag", false));
  EXPECT_TRUE(Keys::of(doc)->get("Flag", false));
}

TEST(JsonRead, OnlyObjectsMakeKeys) {
  for (const char* text : {"[]", "\"x\"", "3", "true", "null", "{}"}) {
    SCOPED_TRACE(text);
    Json doc = object(text);
    EXPECT_EQ(Keys::of(doc).has_value(), doc.is_object());
  }
}

TEST(JsonRead, KeysListDropsFailingElementsOnly) {
  struct Case {
    const char* json;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"({"l": ["a", 2, null, "d"]})", {"a", "d"}},
      {R"({"l": []})", {}},
      {R"({"l": {"a": "b"}})", {}},
      {R"({"l": "a"})", {}},
      {R"({"l": null})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json doc = object(c.json);
    EXPECT_EQ(Keys::of(doc)->list<std::string>("l"), c.expected);
  }
}

TEST(JsonRead, ListsAndMapsReadAllOrNothing) {
  Json doc = object(R"({"l": ["a", 1], "m": {"a": "x", "b": 2}, "ok": {"a": "x"}})");
  auto keys = Keys::of(doc);
  std::vector<std::string> fallback{"default"};
  EXPECT_EQ(keys->get("l", fallback), fallback);
  std::map<std::string, std::string> none;
  EXPECT_EQ(keys->get("m", none), none);
  EXPECT_EQ((keys->get("ok", none)), (std::map<std::string, std::string>{{"a", "x"}}));
}

TEST(JsonRead, StrictRequiresPresentMembersOfTheirKind) {
  struct Case {
    const char* json;
    bool ok;
  };
  // A required text "r" and an optional flag "o".
  const Case cases[] = {
      {R"({"r": "x"})", true},
      {R"({"r": "x", "o": null})", true},
      {R"({"r": "x", "o": true})", true},
      {R"({"r": "x", "o": "true"})", false},
      {R"({"r": null})", false},
      {R"({"r": 1})", false},
      {R"({})", false},
      {R"([])", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json doc = object(c.json);
    Strict s(doc);
    std::string required;
    std::optional<bool> optional;
    s.required("r", required);
    s.optional("o", optional);
    EXPECT_EQ(s.ok(), c.ok);
  }
}

TEST(JsonRead, MalformedTextDoesNotParse) {
  for (std::string text : {std::string(""), std::string("{"), std::string("{\"a\":}"),
                           std::string("{}\0junk", 7), std::string("{} {}")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_json(text));
  }
}

}  // namespace
}  // namespace veldrune::app
