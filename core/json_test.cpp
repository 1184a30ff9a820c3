#include "core/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "core/json_reader.hpp"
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

bool is_printable_ascii(std::string_view text) {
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

// Written for failure messages: an accepted string may hold invalid UTF-8 after all.
std::string shown(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The same value, kind for kind: nlohmann's == takes 1 and 1u and 0.0 and -0.0 as equal.
::testing::AssertionResult same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) {
    return ::testing::AssertionFailure()
           << a.type_name() << " " << shown(a) << " vs " << b.type_name() << " " << shown(b);
  }
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << shown(a) << " vs " << shown(b);
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (a.is_object() && i.key() != j.key()) {
        return ::testing::AssertionFailure() << "key " << i.key() << " vs " << j.key();
      }
      if (auto same = same_value(*i, *j); !same) return same;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_number_float() && std::signbit(a.get<double>()) != std::signbit(b.get<double>())) {
    return ::testing::AssertionFailure() << "signs of " << shown(a) << " and " << shown(b);
  }
  if (a != b) return ::testing::AssertionFailure() << shown(a) << " vs " << shown(b);
  return ::testing::AssertionSuccess();
}

// Our reader against nlohmann's, which the engine used before: same verdict, same value. A
// NUL byte is the one difference: we refuse it anywhere, nlohmann may stop reading at it.
::testing::AssertionResult reads_like_nlohmann(std::string_view text) {
  auto ours = parse_json(text);
  auto consumed = parse_json_consuming(std::string(text), kMaxJsonDepth);
  if (ours.has_value() != consumed.has_value()) {
    return ::testing::AssertionFailure() << "consuming reader disagrees";
  }
  if (ours) {
    if (auto same = same_value(*ours, *consumed); !same) return same << " (consuming reader)";
  } else if (ours.error() != consumed.error()) {
    return ::testing::AssertionFailure() << ours.error() << " vs " << consumed.error();
  }
  if (text.find('\0') != std::string_view::npos) {
    if (ours) return ::testing::AssertionFailure() << "NUL byte accepted";
    return ::testing::AssertionSuccess();
  }
  Json reference = Json::parse(text, nullptr, false);
  if (reference.is_discarded()) {
    if (ours) return ::testing::AssertionFailure() << "accepted: " << shown(*ours);
    return ::testing::AssertionSuccess();
  }
  if (!ours) return ::testing::AssertionFailure() << "refused: " << ours.error();
  return same_value(*ours, reference);
}

std::string hex(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02X} ", c);
  return out;
}

TEST(JsonRead, AcceptsAndRefusesLikeNlohmann) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      // white space and the byte order mark
      {" \t\n\r[ 1 , 2 ]\r\n", true},
      {"\xEF\xBB\xBF{}", true},
      {"\xEF\xBB\xBF", false},
      {"\xEF\xBB{}", false},
      {" \xEF\xBB\xBF{}", false},
      {"\v1", false},
      {"\f1", false},
      {"\xC2\xA0 1", false},
      // numbers: kinds and limits
      {"0", true},
      {"-0", true},
      {"-0.0", true},
      {"18446744073709551615", true},
      {"18446744073709551616", true},
      {"-9223372036854775808", true},
      {"-9223372036854775809", true},
      {"1.5E+2", true},
      {"2e-2", true},
      {"1e-400", true},
      {"-1e-400", true},
      {"123456789012345678901234567890e-10", true},
      {"1e309", false},
      {"-1.8e308", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"1.e5", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"--1", false},
      {"-01", false},
      {"00", false},
      {"0x10", false},
      {"Infinity", false},
      {"-Infinity", false},
      // literals
      {"[true,false,null]", true},
      {"tru", false},
      {"truee", false},
      {"True", false},
      {"nul l", false},
      // escapes
      {R"("\"\\\/\b\f\n\r\t")", true},
      {R"("\u0000\u001f\u00E9\uFFFF")", true},
      {R"("\ud83d\ude00\uDBFF\uDFFF")", true},
      {R"("\x41")", false},
      {R"("\U0041")", false},
      {R"("\u12")", false},
      {R"("\u12G4")", false},
      {R"("\udc00")", false},
      {R"("\ud800")", false},
      {R"("\ud800x")", false},
      {R"("\ud800\n")", false},
      {R"("\ud800\u0041")", false},
      {R"("\ud800\ud800")", false},
      {"\"\\", false},
      // raw UTF-8 at the edges of each length
      {"\"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\"", true},
      {"\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"", true},
      {"\"\xC0\x80\"", false},
      {"\"\xC1\xBF\"", false},
      {"\"\xE0\x9F\xBF\"", false},
      {"\"\xF0\x8F\xBF\xBF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xED\xBF\xBF\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\x80\"", false},
      {"\"\xE2\x82\"", false},
      {"\"\xF0\x9F\x98\"", false},
      {"\"\xFE\"", false},
      {"\"a\x01\"", false},
      {"\"a\tb\"", false},
      {"\"a\x1F\"", false},
      {"\"abc", false},
      {"\xC3\xA9", false},
      // structure
      {R"({"a":{"b":1},"a":[2],"c":{}})", true},
      {R"({"":[[],{}],"\u0061":1,"a":2})", true},
      {"[1 2]", false},
      {"[1,]", false},
      {"[,]", false},
      {"{,}", false},
      {R"({"a":1,})", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {"{1:2}", false},
      {"{'a':1}", false},
      {"[1]]", false},
      {"[", false},
      {"]", false},
      {"{\"a\":", false},
      {"", false},
      {"   ", false},
      // NUL bytes, wherever they are
      {std::string("\0", 1), false},
      {std::string("[\"a\0b\"]", 7), false},
      {std::string("[1]\0", 4), false},
      {std::string("[1,\0]", 5), false},
  };
  for (const Case& c : cases) {
    auto result = parse_json(c.text);
    EXPECT_EQ(result.has_value(), c.accepted) << hex(c.text);
    EXPECT_TRUE(reads_like_nlohmann(c.text)) << hex(c.text);
    if (!result) {
      EXPECT_TRUE(result.error().starts_with("syntax error at offset ")) << result.error();
    }
  }
  EXPECT_EQ(parse_json(std::string("[1,\0]", 5)).error(), "syntax error at offset 3: NUL byte");
  EXPECT_EQ(parse_json("[1 2]").error(),
            "syntax error at offset 3: expected ',' or ']', found '2'");
  EXPECT_EQ(parse_json("\"\xFF\"").error(),
            "syntax error at offset 1: invalid UTF-8 in string, found byte 0xFF");
  EXPECT_EQ(parse_json("{\"a\":").error(),
            "syntax error at offset 5: expected a value, found the end of the text");
}

TEST(JsonRead, NumberKindsForTheFieldReaders) {
  Json value = parsed("[0, 7, -7, -0, 18446744073709551615, 18446744073709551616, 1.0, -0.0]");
  const Json::value_t kinds[] = {Json::value_t::number_unsigned, Json::value_t::number_unsigned,
                                 Json::value_t::number_integer,  Json::value_t::number_integer,
                                 Json::value_t::number_unsigned, Json::value_t::number_float,
                                 Json::value_t::number_float,    Json::value_t::number_float};
  ASSERT_EQ(value.size(), std::size(kinds));
  for (std::size_t i = 0; i < value.size(); ++i) EXPECT_EQ(value[i].type(), kinds[i]) << i;
  EXPECT_TRUE(std::signbit(value[7].get<double>()));
}

// Random documents in every form the grammar allows, and near misses made from them.
TEST(JsonRead, RandomDocumentsReadLikeNlohmann) {
  std::mt19937 rng(777);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto space = [&] {
    static const char* kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return std::string(kSpaces[pick(std::size(kSpaces))]);
  };
  auto string_text = [&] {
    static const char* kPieces[] = {"a",
                                    "plain text ",
                                    "\\\"",
                                    "\\\\",
                                    "\\/",
                                    "\\b",
                                    "\\f",
                                    "\\n",
                                    "\\r",
                                    "\\t",
                                    "\\u0000",
                                    "\\u00e9",
                                    "\\u00C9",
                                    "\\u20ac",
                                    "\\ud83d\\ude00",
                                    "\\uDBFF\\uDFFF",
                                    "\xC3\xA9",
                                    "\xE2\x82\xAC",
                                    "\xF0\x9F\x98\x80",
                                    "\x7F",
                                    "<&'+>`",
                                    "{[,:]}",
                                    "\\ud800",
                                    "\\udc00",
                                    "\xED\xA0\x80",
                                    "\xC0\xAF",
                                    "\x01"};
    std::string s = "\"";
    // Mostly valid pieces; the last four are invalid and come rarely.
    for (std::size_t n = pick(6); n > 0; --n) {
      s += kPieces[pick(20) == 0 ? std::size(kPieces) - 1 - pick(5) : pick(std::size(kPieces) - 5)];
    }
    return s + "\"";
  };
  auto number_text = [&] {
    static const char* kNumbers[] = {"0",
                                     "-0",
                                     "7",
                                     "-7",
                                     "42.5",
                                     "-0.0",
                                     "1e3",
                                     "1E-3",
                                     "2.5e+10",
                                     "9223372036854775807",
                                     "9223372036854775808",
                                     "-9223372036854775808",
                                     "-9223372036854775809",
                                     "18446744073709551615",
                                     "18446744073709551616",
                                     "1e308",
                                     "1e-320",
                                     "0.1000000000000000055511151231257827",
                                     "123456789.987654321e-5"};
    return std::string(kNumbers[pick(std::size(kNumbers))]);
  };
  std::function<std::string(int)> value_text = [&](int depth) -> std::string {
    switch (depth > 5 ? pick(4) : pick(6)) {
      case 0:
        return string_text();
      case 1:
        return number_text();
      case 2: {
        static const char* kLiterals[] = {"true", "false", "null"};
        return kLiterals[pick(3)];
      }
      case 3:
        return "\"k\"";
      case 4: {
        std::string s = "[" + space();
        for (std::size_t n = pick(4); n > 0; --n) {
          s += value_text(depth + 1) + space() + (n > 1 ? "," + space() : "");
        }
        return s + "]";
      }
      default: {
        static const char* kKeys[] = {"\"a\"", "\"b\"", "\"\"", "\"\\u0061\"", "\"\xC3\xA9\""};
        std::string s = "{" + space();
        for (std::size_t n = pick(4); n > 0; --n) {
          s += kKeys[pick(std::size(kKeys))] + space() + ":" + space() + value_text(depth + 1) +
               space() + (n > 1 ? "," + space() : "");
        }
        return s + "}";
      }
    }
  };
  const std::string alphabet = "{}[]\":,\\-+.eE019u \n\x01\x7F\xC3\xA9\xF0\x9F\xED\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string text = (pick(10) == 0 ? "\xEF\xBB\xBF" : "") + space() + value_text(0) + space();
    if (round % 3 == 0) {
      for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
        std::size_t at = pick(text.size() + 1);
        if (pick(2) == 0 && at < text.size()) {
          text.erase(at, 1);
        } else {
          text.insert(at, 1, alphabet[pick(alphabet.size())]);
        }
      }
    }
    ASSERT_TRUE(reads_like_nlohmann(text)) << text;
  }
}

TEST(JsonRead, ConsumingReaderKeepsTheBufferForTheLargestString) {
  // Escapes and non-ASCII spread through a long value, which the reader unescapes in place.
  std::string big;
  for (int i = 0; big.size() < (3 << 20); ++i) {
    big += "line " + std::to_string(i) + (i % 7 == 0 ? " caf\\u00e9 \\ud83d\\ude00\\n" : "\\t") +
           (i % 11 == 0 ? "\xE2\x82\xAC" : "");
  }
  const std::string text = R"({"a":"x\ny","big":")" + big + R"(","z":[1,"\u0041"]})";
  auto plain = parse_json(text);
  ASSERT_TRUE(plain) << plain.error();
  std::string owned = text;
  const char* buffer = owned.data();
  auto consumed = parse_json_consuming(std::move(owned), kMaxJsonDepth);
  ASSERT_TRUE(consumed) << consumed.error();
  EXPECT_TRUE(same_value(*consumed, *plain));
  EXPECT_EQ((*consumed)["big"].get_ref<const std::string&>().data(), buffer);

  // A later duplicate key replaces the long string; the value read is still the last one.
  for (const std::string& dup :
       {R"({"big":")" + big + R"(","big":"short"})", R"({"o":{"big":")" + big + R"("},"o":[1]})"}) {
    auto value = parse_json_consuming(std::string(dup), kMaxJsonDepth);
    ASSERT_TRUE(value) << value.error();
    EXPECT_TRUE(same_value(*value, *parse_json(dup)));
  }
  // A refused text gives the same message either way.
  const std::string broken = R"({"big":")" + big + "\x01\"}";
  EXPECT_EQ(parse_json_consuming(std::string(broken), kMaxJsonDepth).error(),
            parse_json(broken).error());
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

// The top-level string member a reader looks up without reading the whole text, as its value
// and as where it lies when its bytes are its value: the last of that name counts, as when the
// text is read, and a key is matched as it reads, escapes and all.
TEST(JsonRead, TopLevelStringMember) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
    std::optional<std::string> plain;  // the bytes between the quotes, when found
  };
  const Case cases[] = {
      {R"({"k":"v"})", "v", "v"},
      {R"( {"a":{"k":"inner"},"b":["k","x"],"k" : "top"})", "top", "top"},
      {R"({"k":"one","k":"two"})", "two", "two"},
      {R"({"k":"one","k":2})", std::nullopt, std::nullopt},
      {R"({"k":2,"k":"two"})", "two", "two"},
      {R"({"\u006b":"v"})", "v", "v"},
      {R"({"k":"a\"b"})", "a\"b", std::nullopt},
      {R"({"k":"plain","k":"v\u00e9"})", "v\u00e9", std::nullopt},
      {"{\"k\":\"\xc3\xa9t\xc3\xa9\"}", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {R"({"a":1})", std::nullopt, std::nullopt},
      {R"(["k","v"])", std::nullopt, std::nullopt},
      {R"({"k":"v")", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_top_string(c.text, "k"), c.value) << c.text;
    auto span = json_top_plain_text(c.text, "k");
    std::optional<std::string> plain;
    if (span) plain = c.text.substr(span->first, span->second - span->first);
    EXPECT_EQ(plain, c.plain) << c.text;
  }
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
  ASSERT_TRUE(is_printable_ascii(json_to_text(j))) << json_to_text(j);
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
    ASSERT_TRUE(is_printable_ascii(text));
    auto back = parse_json(text);
    ASSERT_TRUE(back) << back.error();
    // Compare as parsed values: the reader sorts keys and keeps the last duplicate.
    EXPECT_EQ(*back, expected.to_value());
  }
}

}  // namespace
}  // namespace veldrune
