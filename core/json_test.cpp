#include "core/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core/utf8.hpp"

namespace veldrune {
namespace {

using Json = nlohmann::json;

std::string compact(const J& j) { return json_to_text(j); }

Json parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error());
  return value ? std::move(*value) : Json();
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7E || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// ---- Writing ----

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"a<b", R"("a\u003Cb")"},
      {"it's", R"("it\u0027s")"},
      {"\"", R"("\u0022")"},
      {"&+>`", R"("\u0026\u002B\u003E\u0060")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {" ~", R"(" ~")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01\x1F", R"("\u0001\u001F")"},
      {"\x7F", R"("\u007F")"},
      {"\xC3\xA9", R"("\u00E9")"},                // é
      {"\xEF\xBF\xBF", R"("\uFFFF")"},            // U+FFFF
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},  // U+1F600
      {"\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},  // U+10FFFF
      {"a\xFF"
       "b",
       R"("a\uFFFDb")"},                            // invalid byte
      {"\xC3", R"("\uFFFD")"},                      // truncated sequence
      {"\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")"},  // encoded surrogate
      {"\xC0\xAF", R"("\uFFFD\uFFFD")"},            // overlong "/"
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(J::str(c.text)), c.written) << c.text;
    // Keys are escaped the same way.
    EXPECT_EQ(compact(J::object().f(c.text, 1)), std::string("{") + c.written + ":1}");
  }
}

TEST(JsonWrite, ScalarsAndRaw) {
  EXPECT_EQ(compact(J()), "null");
  EXPECT_EQ(compact(J::boolean(true)), "true");
  EXPECT_EQ(compact(J::boolean(false)), "false");
  EXPECT_EQ(compact(J::integer(0)), "0");
  EXPECT_EQ(compact(J::integer(-42)), "-42");
  EXPECT_EQ(compact(J::integer(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(compact(J::integer(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(compact(J::raw("2.5e10")), "2.5e10");
}

TEST(JsonWrite, ObjectsKeepInsertionOrderAndDuplicates) {
  J obj = J::object().f("z", 1).f("a", 2).f("z", 3);
  EXPECT_EQ(compact(obj), R"({"z":1,"a":2,"z":3})");
  EXPECT_EQ(obj.find("z")->as_int(), 1);
}

TEST(JsonWrite, EmptyContainersInBothForms) {
  for (auto write : {json_to_text, json_to_pretty_text}) {
    EXPECT_EQ(write(J::array()), "[]");
    EXPECT_EQ(write(J::object()), "{}");
  }
  EXPECT_EQ(json_to_pretty_text(J::object().f("a", J::array()).f("b", J::object())),
            "{\n  \"a\": [],\n  \"b\": {}\n}");
}

TEST(JsonWrite, IndentedObjectInArray) {
  J doc = J::array().push(J::object().f("a", 1).f("b", J::array().push(J::str("x")))).push(J());
  EXPECT_EQ(json_to_pretty_text(doc),
            "[\n"
            "  {\n"
            "    \"a\": 1,\n"
            "    \"b\": [\n"
            "      \"x\"\n"
            "    ]\n"
            "  },\n"
            "  null\n"
            "]");
  EXPECT_EQ(compact(doc), R"([{"a":1,"b":["x"]},null])");
}

TEST(JsonWrite, AppendsAtTheGivenDepth) {
  std::string out = "x";
  write_json_value(J::array().push(J::integer(1)), out, "\n", 2);
  EXPECT_EQ(out, "x[\n      1\n    ]");
}

TEST(JsonWrite, NestingBeyondTheLimitIsWrittenAsNull) {
  auto build = [](std::size_t depth) {
    J j = J::integer(7);
    for (std::size_t i = 0; i < depth; ++i) j = J::array().push(std::move(j));
    return j;
  };
  EXPECT_EQ(compact(build(kMaxJsonDepth)),
            nested(kMaxJsonDepth, "[", "]").insert(kMaxJsonDepth, "7"));
  std::string deeper = compact(build(kMaxJsonDepth + 3));
  EXPECT_EQ(deeper, nested(kMaxJsonDepth, "[", "]").insert(kMaxJsonDepth, "null"));
  EXPECT_TRUE(parse_json(deeper));
  EXPECT_TRUE(parse_json(json_to_pretty_text(build(kMaxJsonDepth + 3))));
}

// ---- Building ----

TEST(JsonBuild, MemberKindsByValueType) {
  std::optional<std::string> none;
  std::string owned = "owned";
  std::string_view borrowed = "borrowed";
  J obj = J::object()
              .f("j", J::integer(1))
              .f("list", std::vector<std::string>{"a", "b"})
              .f("opt_some", std::optional<std::string>("x"))
              .f("opt_none", none)
              .f("owned", owned)
              .f("moved", std::string("m"))
              .f("borrowed", borrowed)
              .f("literal", "lit")
              .f("bool", true)
              .f("u8", std::uint8_t{255})
              .f("u16", std::uint16_t{65535})
              .f("i32", std::int32_t{-2147483647 - 1})
              .f("u32", std::uint32_t{4294967295u})
              .f("size", std::size_t{12})
              .f("u64", std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(compact(obj),
            R"({"j":1,"list":["a","b"],"opt_some":"x","opt_none":null,"owned":"owned",)"
            R"("moved":"m","borrowed":"borrowed","literal":"lit","bool":true,"u8":255,)"
            R"("u16":65535,"i32":-2147483648,"u32":4294967295,"size":12,"u64":-1})");
  EXPECT_EQ(owned, "owned");
}

TEST(JsonBuild, OptionalMembersAreWrittenOnlyWhenPresent) {
  J obj = J::object()
              .f_opt("j", std::optional<J>(J::str("v")))
              .f_opt("no_j", std::optional<J>())
              .f_opt("text", std::optional<std::string>("t"))
              .f_opt("view", std::optional<std::string_view>("v"))
              .f_opt("no_text", std::optional<std::string>())
              .f_opt("bool", std::optional<bool>(false))
              .f_opt("no_bool", std::optional<bool>())
              .f_opt("i32", std::optional<std::int32_t>(-3))
              .f_opt("u32", std::optional<std::uint32_t>())
              .f_opt("u64", std::optional<std::uint64_t>(9));
  EXPECT_EQ(compact(obj), R"({"j":"v","text":"t","view":"v","bool":false,"i32":-3,"u64":9})");

  J in_place = J::object();
  in_place.f_opt("port", std::optional<std::uint16_t>());
  EXPECT_EQ(compact(in_place), "{}");
}

TEST(JsonBuild, TimesAsText) {
  EXPECT_EQ(compact(ticks_json(0)), R"("0001-01-01T00:00:00")");
  EXPECT_EQ(compact(ticks_json(kUnixEpochTicks + 5'000'000)), R"("1970-01-01T00:00:00.5Z")");
  EXPECT_EQ(compact(ticks_or_null_json(std::nullopt)), "null");
  EXPECT_EQ(compact(ticks_or_null_json(kUnixEpochTicks)), R"("1970-01-01T00:00:00Z")");
  EXPECT_EQ(compact(J::array(strings_to_json(std::vector<std::string>{"a", "b"}))), R"(["a","b"])");
}

TEST(JsonBuild, CloneIsDeepAndEqual) {
  J original = J::object().f("a", J::array().push(J::raw("1.5")).push(J::str("s"))).f("a", false);
  J copy = original.clone();
  EXPECT_EQ(copy, original);
  copy.f("extra", 1);
  EXPECT_NE(copy, original);
  EXPECT_EQ(compact(original), R"({"a":[1.5,"s"],"a":false})");
}

TEST(JsonBuildDeathTest, MemberOnANonObjectStopsTheProgram) {
  EXPECT_DEATH(
      {
        J value = J::integer(1);
        value.f("a", 1);
      },
      "J::f on a non-object");
  EXPECT_DEATH(
      {
        J value = J::object();
        value.push(J());
      },
      "J::push on a non-array");
}

// ---- Reading ----

TEST(JsonRead, ParsedValuesBecomeJ) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2.5})", R"({"a":2.5,"b":1})"},
      {"18446744073709551615", "18446744073709551615"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-0", "0"},
      {"1e2", "100.0"},
      {"-1.25E-3", "-0.00125"},
      {R"(["\u00e9\ud83d\ude00", "a\"b", true, null])",
       R"(["\u00E9\uD83D\uDE00","a\u0022b",true,null])"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"\u00e9":1,"Z":2,"a":3})", R"({"Z":2,"a":3,"\u00E9":1})"},
      {" [ ] ", "[]"},
  };
  for (const Case& c : cases) {
    J j = j_from_json(parsed(c.text));
    EXPECT_EQ(compact(j), c.written) << c.text;
  }
  EXPECT_EQ(j_from_json(parsed("9223372036854775808")).kind(), JKind::raw);
  EXPECT_EQ(j_from_json(parsed("9223372036854775807")).kind(), JKind::integer);
  EXPECT_EQ(j_from_json(parsed("2.5")).kind(), JKind::raw);
}

TEST(JsonRead, RefusedTextGivesAMessage) {
  const std::string refused[] = {
      "",
      "{",
      "[1,]",
      "{\"a\" 1}",
      "nul",
      "1e999",
      "-1e999",
      "\"\xFF\"",
      "\"\xED\xA0\x80\"",
      "\"\\ud800\"",
      "\"a\nb\"",
      "01",
      "NaN",
      "[] x",
      "{\"a\":1}}",
      std::string("[1]\0", 4),
  };
  for (const std::string& text : refused) {
    auto result = parse_json(text);
    ASSERT_FALSE(result) << text;
    EXPECT_FALSE(result.error().empty());
    EXPECT_FALSE(json_ok(parse_json(text)));
  }
  EXPECT_NE(parse_json("[1,]").error().find("syntax error"), std::string::npos)
      << parse_json("[1,]").error();
  EXPECT_TRUE(json_ok(parse_json("[1]")));
}

TEST(JsonRead, NestingLimit) {
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  std::string objects;
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"k\":";
  EXPECT_FALSE(parse_json(objects + "{}" + std::string(kMaxJsonDepth, '}')));
  EXPECT_TRUE(parse_json(objects + "1" + std::string(kMaxJsonDepth, '}')));
  for (const std::string& deep :
       {nested(kMaxJsonDepth + 1), nested(100'000), nested(kMaxJsonDepth + 1, "{\"a\":[", "]}"),
        std::string(100'000, '[')}) {
    auto result = parse_json(deep);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "JSON nested deeper than 512 levels");
  }
  // Brackets inside strings are text, not nesting.
  std::string in_string = "[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]";
  EXPECT_TRUE(parse_json(in_string));
}

TEST(JsonRead, ConversionStopsAtTheNestingLimit) {
  // A parsed value built by code can be deeper than any accepted text.
  Json deep = Json::array();
  for (std::size_t i = 0; i < kMaxJsonDepth + 100; ++i) deep = Json::array({std::move(deep)});
  std::string text = compact(j_from_json(deep));
  EXPECT_EQ(text, nested(kMaxJsonDepth).insert(kMaxJsonDepth, "null"));
}

TEST(JsonRead, ToValueParsesTheCompactText) {
  J obj = J::object().f("b", 1).f("a", J::array().push(J::raw("2.5")));
  Json value = obj.to_value();
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.dump(), R"({"a":[2.5],"b":1})");
  EXPECT_TRUE(J::raw("not json").to_value().is_null());
}

// ---- Field readers ----

// The error text, so that an unexpected success fails the check instead of the test binary.
template <class T>
std::string err(const std::expected<T, std::string>& result) {
  return result ? "(no error)" : result.error();
}

class JsonFields : public ::testing::Test {
 protected:
  Json obj = parsed(R"({
    "s": "text", "n": null, "i": 7, "neg": -5, "big": 300, "f": 3.7, "one_f": 1.0,
    "u64": 18446744073709551615, "b": true, "str7": "7", "arr": [1], "obj": {},
    "date": "2024-01-01T00:00:00Z", "bad_date": "yesterday", "zero": 0, "port": 443,
    "p65535": 65535, "p65536": 65536, "i32min": -2147483648, "i32over": 2147483648,
    "list": ["a", null, "b"], "badlist": ["a", 1], "dim": 100000, "dim_over": 100001,
    "coord": -1000000, "coord_over": 1000001, "u32max": 4294967295, "u32over": 4294967296
  })");
  Json not_object = parsed(R"([{"s":"text"}])");
};

TEST_F(JsonFields, RequireObject) {
  EXPECT_TRUE(require_object(obj));
  EXPECT_EQ(err(require_object(not_object)), "not an object");
  EXPECT_EQ(err(require_object(Json())), "not an object");
}

TEST_F(JsonFields, StringReaders) {
  EXPECT_EQ(json_opt_str(obj, "s").value(), (OptStr{OptStr::State::text, "text"}));
  EXPECT_EQ(json_opt_str(obj, "n").value(), (OptStr{OptStr::State::null, ""}));
  EXPECT_EQ(json_opt_str(obj, "missing").value(), OptStr{});
  EXPECT_EQ(json_opt_str(not_object, "s").value(), OptStr{});
  EXPECT_EQ(err(json_opt_str(obj, "i")), "i: not a string");

  EXPECT_EQ(json_nullable_str_or(obj, "s", "d").value(), "text");
  EXPECT_EQ(json_nullable_str_or(obj, "n", "d").value(), std::nullopt);
  EXPECT_EQ(json_nullable_str_or(obj, "missing", "d").value(), "d");
  EXPECT_EQ(err(json_nullable_str_or(obj, "b", "d")), "b: not a string");

  EXPECT_EQ(json_str_or(obj, "s", "d").value(), "text");
  EXPECT_EQ(json_str_or(obj, "n", "d").value(), "");
  EXPECT_EQ(json_str_or(obj, "missing", "d").value(), "d");
  EXPECT_EQ(json_str_or(not_object, "s", "d").value(), "d");
  EXPECT_EQ(err(json_str_or(obj, "arr", "d")), "arr: not a string");

  EXPECT_EQ(json_str_not_null(obj, "s").value(), "text");
  EXPECT_EQ(json_str_not_null(obj, "missing").value(), "");
  EXPECT_EQ(err(json_str_not_null(obj, "n")), "n: null");
  EXPECT_EQ(err(json_str_not_null(obj, "obj")), "obj: not a string");

  EXPECT_EQ(json_text(obj, "s"), "text");
  for (const char* key : {"missing", "n", "i", "arr"}) EXPECT_EQ(json_text(obj, key), "") << key;
}

TEST_F(JsonFields, BoolReader) {
  EXPECT_EQ(json_bool_or(obj, "b", false).value(), true);
  EXPECT_EQ(json_bool_or(obj, "missing", true).value(), true);
  EXPECT_EQ(err(json_bool_or(obj, "n", true)), "n: not a bool");
  EXPECT_EQ(err(json_bool_or(obj, "zero", true)), "zero: not a bool");
  EXPECT_EQ(err(json_bool_or(obj, "s", true)), "s: not a bool");
}

TEST_F(JsonFields, IntegerReaders) {
  EXPECT_EQ(json_int_in_range(obj, "neg", 0, -10, 10).value(), -5);
  EXPECT_EQ(json_int_in_range(obj, "missing", 99, -10, 10).value(), 99);
  EXPECT_EQ(err(json_int_in_range(obj, "i", 0, 8, 10)), "i: out of range");
  EXPECT_EQ(err(json_int_in_range(obj, "f", 0, 0, 10)), "f: out of range");
  EXPECT_EQ(err(json_int_in_range(obj, "one_f", 0, 0, 10)), "one_f: out of range");
  EXPECT_EQ(err(json_int_in_range(obj, "u64", 0, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max())),
            "u64: out of range");
  EXPECT_EQ(err(json_int_in_range(obj, "n", 0, 0, 10)), "n: not a number");

  EXPECT_EQ(json_u8_or(obj, "i", 1).value(), 7);
  EXPECT_EQ(json_u8_or(obj, "missing", 9).value(), 9);
  EXPECT_EQ(err(json_u8_or(obj, "big", 1)), "big: out of range");
  EXPECT_EQ(err(json_u8_or(obj, "neg", 1)), "neg: out of range");
  EXPECT_EQ(err(json_u8_or(obj, "str7", 1)), "str7: not a number");
  EXPECT_EQ(err(json_u8_or(obj, "f", 1)), "f: out of range");

  EXPECT_EQ(json_i32_or(obj, "i32min", 0).value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(err(json_i32_or(obj, "i32over", 0)), "i32over: out of range");
  EXPECT_EQ(err(json_i32_or(obj, "arr", 0)), "arr: not a number");
}

TEST_F(JsonFields, DateReaders) {
  Ticks expected = *parse_iso_time("2024-01-01T00:00:00Z");
  EXPECT_EQ(json_date(obj, "date").value(), expected);
  EXPECT_EQ(json_date(obj, "missing").value(), std::nullopt);
  for (const char* key : {"n", "bad_date", "i"}) {
    EXPECT_EQ(err(json_date(obj, key)), std::string(key) + ": not a date");
  }
  EXPECT_EQ(json_date_or_zero(obj, "date"), expected);
  for (const char* key : {"missing", "n", "bad_date", "i"}) {
    EXPECT_EQ(json_date_or_zero(obj, key), 0) << key;
  }
}

TEST_F(JsonFields, LenientNumberReaders) {
  EXPECT_EQ(json_port(obj, "port"), 443);
  EXPECT_EQ(json_port(obj, "p65535"), 65535);
  for (const char* key : {"zero", "p65536", "neg", "f", "s", "n", "missing", "u64"}) {
    EXPECT_EQ(json_port(obj, key), 0) << key;
  }

  EXPECT_EQ(json_u32_max(obj, "big", 300), 300u);
  EXPECT_EQ(json_u32_max(obj, "big", 299), 0u);
  EXPECT_EQ(json_u32_max(obj, "u32max", 0xFFFFFFFF), 0xFFFFFFFFu);
  for (const char* key : {"u32over", "u64", "neg", "f", "s", "missing"}) {
    EXPECT_EQ(json_u32_max(obj, key, 0xFFFFFFFF), 0u) << key;
  }

  EXPECT_EQ(json_dimension(obj, "dim"), 100000u);
  EXPECT_EQ(json_dimension(obj, "zero"), 0u);
  for (const char* key : {"dim_over", "neg", "f", "s", "n", "missing", "u64"}) {
    EXPECT_EQ(json_dimension(obj, key), std::nullopt) << key;
  }

  EXPECT_EQ(json_coord(obj, "coord"), -1000000);
  EXPECT_EQ(json_coord(obj, "dim"), 100000);
  for (const char* key : {"coord_over", "f", "s", "n", "missing", "u64"}) {
    EXPECT_EQ(json_coord(obj, key), std::nullopt) << key;
  }
}

TEST_F(JsonFields, StringListReader) {
  EXPECT_EQ(json_str_list(obj, "list").value(), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(json_str_list(obj, "missing").value().empty());
  EXPECT_TRUE(json_str_list(obj, "n").value().empty());
  EXPECT_EQ(err(json_str_list(obj, "badlist")), "badlist: not a string list");
  EXPECT_EQ(err(json_str_list(obj, "s")), "s: not a list");
}

// ---- Hostile input ----

// Every parsed text survives conversion and writing, and what is written reads back as the
// same J, in pure ASCII, in both forms.
void check_round_trip(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return;
  J j = j_from_json(*value);
  ASSERT_TRUE(is_ascii(json_to_text(j))) << json_to_text(j);
  for (auto write : {json_to_text, json_to_pretty_text}) {
    std::string written = write(j);
    auto again = parse_json(written);
    ASSERT_TRUE(again) << written << ": " << again.error();
    ASSERT_EQ(j_from_json(*again), j) << written;
  }
}

TEST(JsonFuzz, MutatedAndRandomTextNeverCrashes) {
  const std::string seeds[] = {
      R"({"a":[1,2.5,-3e-2,true,false,null],"b":{"c":"d\u00e9\ud83d\ude00","e":[]}})",
      R"([18446744073709551615,-9223372036854775809,1e308,"\\\"\/\b\f\n\r\t"])",
      R"({"":{"":{"":[[[{}]]]}}, "x\u0000y": "<&'+>`"})",
      nested(kMaxJsonDepth - 1),
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
  };
  std::mt19937 rng(1234);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::string alphabet =
      "{}[]\":,\\-+.eE0123456789tfnulrasx \n\x01\x7F\xC3\xA9\xF0\x9F\xED\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    if (round % 4 == 0) {
      std::size_t len = pick(64);
      for (std::size_t i = 0; i < len; ++i) text += alphabet[pick(alphabet.size())];
    } else {
      text = seeds[pick(std::size(seeds))];
      for (std::size_t edits = 1 + pick(4); edits > 0 && !text.empty(); --edits) {
        std::size_t at = pick(text.size());
        switch (pick(4)) {
          case 0:
            text[at] = alphabet[pick(alphabet.size())];
            break;
          case 1:
            text.insert(at, 1, alphabet[pick(alphabet.size())]);
            break;
          case 2:
            text.erase(at, 1);
            break;
          case 3:
            text.insert(at, text.substr(at, pick(text.size() - at + 1)));
            break;
        }
      }
    }
    check_round_trip(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(JsonFuzz, BuiltValuesWithAnyBytesReadBackSanitized) {
  std::mt19937 rng(99);
  auto random_bytes = [&] {
    std::string s(std::uniform_int_distribution<int>(0, 12)(rng), '\0');
    for (char& c : s) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    J built = J::object();
    J expected = J::object();
    for (int i = 0; i < 20; ++i) {
      std::string key = random_bytes(), value = random_bytes();
      std::int64_t n = static_cast<std::int64_t>(rng()) << 32 | rng();
      built.f(key, J::array().push(J::str(value)).push(J::integer(n)));
      expected.f(sanitize_utf8(key),
                 J::array().push(J::str(sanitize_utf8(value))).push(J::integer(n)));
    }
    std::string text = json_to_text(built);
    ASSERT_TRUE(is_ascii(text));
    auto back = parse_json(text);
    ASSERT_TRUE(back) << back.error();
    // Compare as parsed values: the reader sorts keys and keeps the last duplicate.
    EXPECT_EQ(*back, expected.to_value());
  }
}

}  // namespace
}  // namespace veldrune
