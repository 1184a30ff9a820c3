#include "core/peers/wire.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/utf8.hpp"

namespace veldrune {
namespace {

// Serves the bytes of a text, at most `chunk` bytes per read.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string bytes, std::size_t chunk = SIZE_MAX)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    std::size_t n = std::min({out.size(), bytes_.size() - pos_, chunk_});
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

class MemoryWriter final : public ByteWriter {
 public:
  explicit MemoryWriter(std::string& out) : out_(out) {}
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) override {
    out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes.size();
  }

 private:
  std::string& out_;
};

BufferedReader reader_of(std::string bytes, std::size_t chunk = SIZE_MAX,
                         std::size_t capacity = 256 << 10) {
  return BufferedReader(std::make_unique<MemoryReader>(std::move(bytes), chunk), capacity);
}

std::string frame_of(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(body);
}

IoResult<WireMessage> read_text(std::string_view body, const FrameLimits& limits = {}) {
  auto reader = reader_of(frame_of(body));
  return read_frame(reader, limits);
}

std::string decode_error(std::string_view json) {
  auto message = read_text(json);
  if (message) return "(decoded)";
  EXPECT_EQ(message.error().kind, IoErrorKind::invalid_data) << json;
  return message.error().text;
}

WireMessage full_message() {
  WireMessage m = WireMessage::create("index");
  m.id = "Node-1";
  m.f = "folder";
  m.p = "a/b.txt";
  m.size = -5;
  m.mtime = INT64_MAX;
  m.origin = "o";
  m.mode = 0600;
  m.files = j_from_json(*parse_json(R"({"a":{"s":1},"b":[1.5,"x",null,true]})"));
  m.folders = j_from_json(*parse_json(R"([{"id":"1"},18446744073709551616])"));
  m.err = "";
  m.nonce = "N";
  m.sig = "S";
  m.access = "Tools";
  m.value = INT32_MIN;
  m.monitor = "M";
  m.machine = "Mac \xc3\xa9";
  m.user = "u";
  m.key = "K";
  m.host_keys = std::vector<std::string>{"a", ""};
  m.ssh_port = 22;
  m.os = "linux";
  m.layout = j_from_json(*parse_json(R"({"z":{}})"));
  return m;
}

TEST(WireEncode, KeysInFieldOrderAndZeroesLeftOut) {
  WireMessage m = WireMessage::create("hello");
  m.key = "K";
  m.access = "Desk";
  m.nonce = "N";
  m.id = "I";
  EXPECT_EQ(json_to_text(encode_message(m)),
            R"({"t":"hello","id":"I","nonce":"N","access":"Desk","key":"K"})");

  EXPECT_EQ(json_to_text(encode_message(WireMessage::create(""))), R"({"t":""})");
  WireMessage padded = WireMessage::create(" x ");
  padded.id = " y ";
  EXPECT_EQ(json_to_text(encode_message(padded)), R"({"t":" x ","id":" y "})");

  // Zero integers are not sent and read back as zero.
  auto back = read_text(json_to_text(encode_message(WireMessage::create("x"))));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 0);
  EXPECT_EQ(back->value, 0);

  EXPECT_EQ(frame_bytes(WireMessage::error("not allowed")),
            std::string("\0\0\0\x1f", 4) + R"({"t":"err","err":"not allowed"})");
}

TEST(WireEncode, FullMessageRoundTrips) {
  WireMessage m = full_message();
  // The frame writer's direct text is the J writer's text of the encoded object.
  std::string text = json_to_text(encode_message(m));
  EXPECT_EQ(frame_bytes(m), frame_of(text));
  std::string out;
  BufferedWriter writer(std::make_unique<MemoryWriter>(out), 16);
  ASSERT_TRUE(write_frame(writer, m));
  ASSERT_TRUE(write_frame(writer, WireMessage::error("e")));
  // Byte by byte, through a buffer smaller than a frame.
  auto reader = reader_of(out, 1, 7);
  auto first = read_frame(reader);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, m);
  auto second = read_frame(reader);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, WireMessage::error("e"));
  EXPECT_EQ(read_frame(reader).error().kind, IoErrorKind::unexpected_eof);
}

TEST(WireEncode, LayoutComesBackSortedWithLastDuplicate) {
  auto m = read_text(R"({"t":"x","layout":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(json_to_text(encode_message(*m)), R"({"t":"x","layout":{"a":2,"b":3}})");
}

// Values passed on unread keep every digit of integers beyond 64 bits, wherever they sit.
TEST(WireEncode, NumbersGoOutAsTheyCame) {
  const std::string numbers =
      R"({"big":123456789012345678901234567890,"f":0.1,"i":-9223372036854775808,)"
      R"("neg":-99999999999999999999,"u":18446744073709551615})";
  const std::string body = R"({"t":"x","files":{"a":)" + numbers + R"(},"folders":[)" + numbers +
                           R"(],"layout":{"n":[)" + numbers + "]}}";
  auto framed = read_text(body);
  ASSERT_TRUE(framed);
  EXPECT_EQ(json_to_text(encode_message(*framed)), body);
  auto unframed = decode_frame_body(body);
  ASSERT_TRUE(unframed);
  EXPECT_EQ(json_to_text(encode_message(*unframed)), body);
}

TEST(WireDecode, ErrorsAndDefaults) {
  struct Case {
    const char* json;
    const char* error;  // null: decodes
  };
  const Case cases[] = {
      {R"([])", "message: not an object"},
      {R"("t")", "message: not an object"},
      {R"({"t":5})", "t: not a string"},
      {R"({})", nullptr},
      {R"({"t":null,"id":null})", nullptr},
      {R"({"t":"x","id":1})", "id: not a string"},
      {R"({"t":"x","os":[]})", "os: not a string"},
      {R"({"t":"x","size":1.5})", "size: out of range"},
      {R"({"t":"x","size":null})", "size: not a number"},
      {R"({"t":"x","size":"1"})", "size: not a number"},
      {R"({"t":"x","mtime":9223372036854775808})", "mtime: out of range"},
      {R"({"t":"x","size":123456789012345678901234567890})", "size: out of range"},
      {R"({"t":"x","value":-99999999999999999999})", "value: out of range"},
      {R"({"t":"x","mtime":-9223372036854775808})", nullptr},
      {R"({"t":"x","value":2147483648})", "value: out of range"},
      {R"({"t":"x","value":-2147483648})", nullptr},
      {R"({"t":"x","ssh_port":-2147483649})", "ssh_port: out of range"},
      {R"({"t":"x","host_keys":["a",1]})", "host_keys: not strings"},
      {R"({"t":"x","host_keys":"a"})", "host_keys: not a list"},
      {R"({"t":"x","host_keys":null})", nullptr},
      {R"({"t":"x","files":[]})", "files: wrong type"},
      {R"({"t":"x","folders":{}})", "folders: wrong type"},
      {R"({"t":"x","layout":[]})", "layout: wrong type"},
      {R"({"t":"x","files":null,"other":[1]})", nullptr},
      // host_keys is read first, then t.
      {R"({"t":5,"host_keys":3})", "host_keys: not a list"},
      {R"({"t":5,"id":5})", "t: not a string"},
  };
  for (const Case& c : cases) {
    if (c.error == nullptr) {
      EXPECT_TRUE(read_text(c.json)) << c.json;
    } else {
      EXPECT_EQ(decode_error(c.json), c.error) << c.json;
    }
  }
  auto empty = read_text("{}");
  EXPECT_EQ(empty->t, "");
  EXPECT_FALSE(empty->id);
  auto files_null = read_text(R"({"t":"x","files":null})");
  EXPECT_FALSE(files_null->files);
}

TEST(WireFrames, LengthLimitsAndBrokenStreams) {
  auto too_large = [](std::string bytes, const FrameLimits& limits = {}) {
    auto reader = reader_of(std::move(bytes));
    auto m = read_frame(reader, limits);
    return !m && m.error().kind == IoErrorKind::invalid_data &&
           m.error().text == "message too large";
  };
  EXPECT_TRUE(too_large(std::string("\0\0\0\0", 4)));
  EXPECT_TRUE(too_large(std::string("\x04\0\0\x01", 4) + "{}"));
  EXPECT_TRUE(too_large(std::string("\xff\xff\xff\xff", 4)));
  // Exactly 64 MiB is a valid length: the read goes on and meets the end of the stream.
  {
    auto reader = reader_of(std::string("\x04\0\0\0", 4) + "{}");
    EXPECT_EQ(read_frame(reader).error().kind, IoErrorKind::unexpected_eof);
  }
  for (std::string truncated :
       {std::string(""), std::string("\0\0", 2), std::string("\0\0\0\x0a", 4) + R"({"t":)"}) {
    auto reader = reader_of(truncated);
    EXPECT_EQ(read_frame(reader).error().kind, IoErrorKind::unexpected_eof);
  }

  // Before the peer proved its key: 64 KiB and shallow nesting.
  std::string big = R"({"t":")" + std::string((64 << 10) - 8, 'a') + R"("})";
  ASSERT_EQ(big.size(), 64u << 10);
  EXPECT_TRUE(read_text(big, kPreAuthFrameLimits));
  EXPECT_TRUE(too_large(frame_of(big + " "), kPreAuthFrameLimits));
  EXPECT_TRUE(read_text(big + " "));
  std::string deep = R"({"t":"x","layout":)" + std::string(16, '[') + std::string(16, ']') + "}";
  EXPECT_FALSE(read_text(deep, kPreAuthFrameLimits));
  EXPECT_EQ(decode_error(deep), "layout: wrong type");

  for (std::string_view body : {std::string_view("not json"), std::string_view("{\"t\":\"x\"} x"),
                                std::string_view("{\"t\":\"\xff\"}"),
                                std::string_view("{\"t\":\"x\"}\0", 10), std::string_view(" ")}) {
    auto m = read_text(body);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, IoErrorKind::invalid_data);
    EXPECT_FALSE(m.error().text.empty());
  }
}

// A body of about `bytes` holding `item` over and over in the layout member.
std::string dense_body(std::string_view item, std::size_t bytes, bool object = false) {
  std::string out = object ? R"({"t":"x","files":{)" : R"({"t":"x","layout":{"a":[)";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    if (object) out += fmt::format(R"("k{}":)", i);
    out += item;
  }
  return out + (object ? "}}" : "]}}");
}

TEST(WireFrames, DecodingTakesNoMoreThanASmallMultipleOfTheBody) {
  struct Case {
    const char* name;
    std::string body;
    bool read;
  };
  const std::size_t size = 1 << 20;
  const Case cases[] = {
      {"empty arrays", dense_body("[]", size), false},
      {"empty objects", dense_body("{}", size), false},
      {"zeros", dense_body("0", size), false},
      {"empty strings", dense_body(R"("")", size), false},
      {"small members", dense_body("0", size, true), false},
      {"a small message of the same kind", dense_body("[]", 4 << 10), true},
      {"a folder index",
       dense_body(R"({"m":638400000000000000,"o":"host-abc123","s":12345})", size, true), true},
      {"long texts", dense_body('"' + std::string(1000, 'x') + '"', size), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_text(c.body);
    EXPECT_EQ(m.has_value(), c.read) << (m ? "" : m.error().text);
    if (!c.read) {
      EXPECT_EQ(m.error().kind, IoErrorKind::invalid_data);
      EXPECT_NE(m.error().text.find("JSON holds more values than a text of"), std::string::npos);
    }
    EXPECT_EQ(decode_frame_body(c.body).has_value(), c.read) << "the view path agrees";
  }
}

TEST(WireFrames, LargeFramesWaitForRoomInTheBudget) {
  FrameBudget budget(3 * kLargeFrame, std::chrono::milliseconds(50));
  const std::string large = R"({"t":"x","p":")" + std::string(2 * kLargeFrame, 'x') + R"("})";
  {
    auto held = budget.take(2 * kLargeFrame);
    ASSERT_TRUE(held);
    EXPECT_EQ(budget.in_use(), 2 * kLargeFrame);
    auto m = read_text(large, FrameLimits{.budget = &budget});
    ASSERT_FALSE(m) << "no room within the wait";
    EXPECT_EQ(m.error().kind, IoErrorKind::timed_out);
    EXPECT_TRUE(read_text(R"({"t":"small"})", FrameLimits{.budget = &budget})) << "small: no wait";
  }
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_TRUE(read_text(large, FrameLimits{.budget = &budget}));
  EXPECT_EQ(budget.in_use(), 0u) << "given back once decoded";
}

// Large messages go out in pieces; the bytes must be exactly those of frame_bytes, and both
// reading paths (the consuming one and the one over a view) must agree on what they say.
TEST(WireFrames, LargeMessagesGoOutInPiecesAsTheSameBytes) {
  std::mt19937_64 random(7);
  std::vector<WireMessage> messages;
  {
    // Random bytes: escapes, invalid UTF-8 and every kind of sequence cut between pieces.
    WireMessage noisy = full_message();
    noisy.p = std::string(3 << 19, '\0');
    for (char& c : *noisy.p) c = static_cast<char>(random() & 0xff);
    // Four-byte characters and a row of continuation bytes across the first piece edge.
    noisy.err = "ab";
    while (noisy.err->size() < (256 << 10) - 6) *noisy.err += "\xF0\x9F\x98\x80";
    *noisy.err += std::string(9, '\x80') + "\xE2\x82\xAC" + std::string(300 << 10, 'z');
    messages.push_back(std::move(noisy));
  }
  {
    WireMessage text = WireMessage::create("blob");
    text.p = std::string();
    for (int i = 0; text.p->size() < (3 << 20); ++i) {
      *text.p += "line " + std::to_string(i) + (i % 5 == 0 ? "\t<caf\xC3\xA9>\n" : "\n");
    }
    messages.push_back(std::move(text));
  }
  for (const WireMessage& m : messages) {
    std::string sent;
    BufferedWriter writer(std::make_unique<MemoryWriter>(sent), 256 << 10);
    ASSERT_TRUE(write_frame(writer, m));
    const std::string expected = frame_bytes(m);
    ASSERT_EQ(sent.size(), expected.size());
    EXPECT_TRUE(sent == expected);

    auto reader = reader_of(sent);
    auto read = read_frame(reader);
    ASSERT_TRUE(read) << read.error().text;
    auto viewed = decode_frame_body(std::string_view(expected).substr(4));
    ASSERT_TRUE(viewed) << viewed.error().text;
    EXPECT_TRUE(*read == *viewed);
    EXPECT_EQ(read->p, sanitize_utf8(*m.p));
  }
}

IndexEntry entry(std::int64_t s, std::int64_t m, std::int64_t b, bool d, bool dir,
                 std::optional<std::string> o = std::nullopt) {
  IndexEntry e;
  e.o = std::move(o);
  e.s = s;
  e.m = m;
  e.b = b;
  e.d = d;
  e.dir = dir;
  return e;
}

TEST(ServiceView, FilesFoldersAndHostKeys) {
  ServiceMessage s = ServiceMessage::create("index");
  s.files = std::vector<std::pair<std::string, IndexEntry>>{{"b", entry(3, 4, 0, false, false)},
                                                            {"a", entry(0, 0, 7, true, false, "N")},
                                                            {"b", entry(0, 0, 0, false, true)}};
  s.folders = std::vector<OfferedFolder>{{"1", "L", "r", 0}, {"2", "M", "s", 9}};
  s.host_keys = std::vector<std::string>{"k"};
  s.value = 3;
  auto wire = to_wire_message(s);
  ASSERT_TRUE(wire);
  EXPECT_EQ(json_to_text(encode_message(*wire)),
            R"({"t":"index","files":{"a":{"b":7,"d":true,"o":"N"},"b":{"dir":true}},)"
            R"("folders":[{"id":"1","label":"L","rel":"r"},{"gen":9,"id":"2","label":"M",)"
            R"("rel":"s"}],"value":3,"host_keys":["k"]})");
  auto back = to_service_message(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files->size(), 2u);
  EXPECT_EQ(back->files->front().first, "a");
  EXPECT_EQ(back->files->back().second, entry(0, 0, 0, false, true));
  EXPECT_EQ(back->folders, s.folders);
  EXPECT_EQ(back->host_keys, s.host_keys);
  EXPECT_EQ(back->value, 3);

  EXPECT_EQ(*to_service_message(WireMessage::error("x")), ServiceMessage::error("x"));

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"t":"x","files":{"a":5}})", "entry: not an object"},
      {R"({"t":"x","files":{"a":{"s":"1"}}})", "s: not a number"},
      {R"({"t":"x","files":{"a":{"d":1}}})", "d: not a bool"},
      {R"({"t":"x","folders":[5]})", "folder: not an object"},
      {R"({"t":"x","folders":[{"gen":1.5}]})", "gen: out of range"},
      {R"({"t":"x","folders":[{"label":2}]})", "label: not a string"},
  };
  for (const Case& c : cases) {
    auto m = read_text(c.json);
    ASSERT_TRUE(m) << c.json;
    auto typed = to_service_message(*m);
    ASSERT_FALSE(typed) << c.json;
    EXPECT_EQ(typed.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(typed.error().text, c.error);
  }
  // A wire message built in code with the wrong JSON kinds.
  WireMessage odd = WireMessage::create("x");
  odd.files = J::array();
  EXPECT_EQ(to_service_message(odd).error().text, "files: not an object");
  odd.files.reset();
  odd.folders = J::object();
  EXPECT_EQ(to_service_message(odd).error().text, "folders: not an array");

  // Built in code with its paths out of order, one twice and one not UTF-8: read as the same
  // message arriving as text.
  WireMessage built = WireMessage::create("index");
  built.files = J::object()
                    .f("b", index_entry_json(entry(3, 4, 0, false, false), true))
                    .f("a\xff", index_entry_json(entry(1, 1, 0, false, false), true))
                    .f("b", index_entry_json(entry(0, 0, 0, false, true), true));
  auto direct = to_service_message(built);
  auto arrived = read_text(json_to_text(encode_message(built)));
  ASSERT_TRUE(direct && arrived);
  auto through_text = to_service_message(*arrived);
  ASSERT_TRUE(through_text);
  EXPECT_EQ(*direct, *through_text);
  ASSERT_EQ(direct->files->size(), 2u);
  EXPECT_EQ(direct->files->front().first, "a\xef\xbf\xbd");
  EXPECT_EQ(direct->files->back().second, entry(0, 0, 0, false, true));
}

// A request as the server reads it for a service, and as a message read whole then viewed.
FrameText unread(std::string_view body, std::size_t max_depth = kMaxJsonDepth) {
  FrameText frame;
  frame.body = body;
  frame.max_depth = max_depth;
  return frame;
}
IoResult<ServiceMessage> read_for_service(std::string_view body, std::size_t max_depth) {
  return decode_service_frame(unread(body, max_depth));
}
IoResult<ServiceMessage> read_whole_then_view(std::string_view body, std::size_t max_depth) {
  auto message = decode_frame_body(body, FrameLimits{.max_depth = max_depth});
  if (!message) return std::unexpected(std::move(message.error()));
  return to_service_message(*message);
}
// The same message or the same error, whichever way it was read.
void expect_read_alike(std::string_view body, std::size_t max_depth = kMaxJsonDepth) {
  const auto straight = read_for_service(body, max_depth);
  const auto whole = read_whole_then_view(body, max_depth);
  ASSERT_EQ(straight.has_value(), whole.has_value())
      << body.substr(0, 200) << "\n"
      << (straight ? whole.error().text : straight.error().text);
  if (straight) {
    EXPECT_EQ(*straight, *whole) << body.substr(0, 200);
  } else {
    EXPECT_EQ(straight.error().kind, whole.error().kind) << body.substr(0, 200);
    EXPECT_EQ(straight.error().text, whole.error().text) << body.substr(0, 200);
  }
}

// A folder index read straight into its entries decides as the message read whole does: the
// order of the paths and the last of repeats, which refusal comes first, the nesting and value
// bounds, and every member around the index.
TEST(ServiceFrames, AnIndexReadStraightIntoItsEntriesIsTheMessageReadWhole) {
  std::string many_empty = R"({"t":"index","files":{)";
  for (int i = 0; i < 3000; ++i) many_empty += i == 0 ? R"("":{})" : R"(,"":{})";
  many_empty += "}}";
  struct Case {
    std::string body;
    const char* outcome;  // "" when read, else the error
    std::size_t max_depth = kMaxJsonDepth;
  };
  const Case cases[] = {
      {R"({"t":"index","f":"F","files":{"a":{"s":1,"m":2,"o":"n"},"b":{"d":true,"dir":true,"b":3}}})",
       ""},
      {R"({"t":"index","files":{"c":{"s":1},"a":{"s":2},"c":{"s":3},"b\u00e9":{},"\u0000":{}}})",
       ""},
      {R"({"t":"index","files":{"a":5,"a":{"s":1}}})", ""},
      {R"({"t":"index","files":{"a":{"s":1},"a":5}})", "entry: not an object"},
      {R"({"t":"index","files":{"b":5,"a":{"s":"x"}}})", "s: not a number"},
      {R"({"t":"index","files":{"a":{"o":null,"x":[1,{}]},"b":{"o":5}}})", "o: not a string"},
      {R"({"t":"index","files":{"a":{"s":18446744073709551616}}})", "s: out of range"},
      {R"({"t":"index","files":{"a":{"s":9223372036854775808}}})", "s: out of range"},
      {R"({"t":"index","files":{"a":{"s":-0,"b":-9223372036854775808}}})", ""},
      {R"({"t":"index","files":{"a":{"m":1.5}}})", "m: out of range"},
      {R"({"t":"index","files":{"a":5},"files":{"b":{}}})", ""},
      {R"({"files":{"a":{}},"files":null,"t":"index"})", ""},
      {R"({"files":{"a":{}},"files":7,"t":"index"})", "files: wrong type"},
      {R"({"t":"index","files":[]})", "files: wrong type"},
      {R"({"t":"index","files":{}})", ""},
      {R"({"files":{"a":5},"size":"x","t":"index"})", "size: not a number"},
      {R"({"t":"index","files":{"a":5},"folders":[5]})", "folder: not an object"},
      {R"({"t":"index","files":{"a":5},})",
       "syntax error at offset 29: expected a string key, found '}'"},
      {R"({"t":"index","files":{"a":{"s":1}},"t":"get","\u0066iles":{"z":{}}})", ""},
      {R"({"t":"index","files":{"a":{"x":[[1]]}}})", "JSON nested deeper than 4 levels", 4},
      {R"({"t":"index","files":{"a":{"x":[1]}}})", "", 4},
      {many_empty, "JSON holds more values than a text of 18023 bytes may"},
      {"\xEF\xBB\xBF {\"t\":\"index\",\"files\":{\"a\":{}}}", ""},
      {R"([{"t":"index"}])", "message: not an object"},
      {R"({"t":"index","files":{"a":{"s":1}})",
       "syntax error at offset 34: expected ',' or '}', found the end of the text"},
      {"{\"t\":\"index\",\"files\":{\"a\xff\":{}}}",
       "syntax error at offset 24: invalid UTF-8 in string, found byte 0xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    expect_read_alike(c.body, c.max_depth);
    const auto read = read_for_service(c.body, c.max_depth);
    EXPECT_EQ(read ? std::string() : read.error().text, c.outcome);
  }

  // Large enough that the text behind the reader goes back to the system while it reads:
  // paths out of order, some repeated.
  std::mt19937_64 random(7);
  std::string large = R"({"t":"index","f":"F","files":{)";
  for (int i = 0; large.size() < (3u << 20) + (5u << 20) / 2; ++i) {
    large +=
        fmt::format(R"({}"d{:03}/f{:07}.txt":{{"s":{},"m":{},"o":"peer-pc"}})", i == 0 ? "" : ",",
                    random() % 1000, random() % 90000, 1000 + i, 133700000000000000 + i);
  }
  large += R"(},"p":"end"})";
  const auto straight = read_for_service(large, kMaxJsonDepth);
  ASSERT_TRUE(straight) << straight.error().text;
  EXPECT_EQ(straight->p, "end");
  EXPECT_EQ(std::adjacent_find(straight->files->begin(), straight->files->end(),
                               [](const auto& a, const auto& b) { return a.first >= b.first; }),
            straight->files->end());
  expect_read_alike(large);
}

TEST(ServiceFrames, TheKindIsTheOneDecodingFinds) {
  struct Case {
    const char* body;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {R"({"t":"index","files":{"t":"x"}})", "index"},
      {R"({"files":{"a":{"t":"x"}},"t":"get"})", "get"},
      {R"({"t":"index","x":["t","}"],"t":"get"})", "get"},
      {R"( {"\u0074":"fol\u0064ers"})", "folders"},
      {R"({"t":"index","t":null})", std::nullopt},
      {R"({"t":5})", std::nullopt},
      {R"({"x":{"t":"index"}})", std::nullopt},
      {R"(["t","index"])", std::nullopt},
      {R"({"t":"index")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_kind(unread(c.body)), c.kind) << c.body;
    auto whole = decode_frame_body(c.body);
    if (whole && !whole->t.empty()) {
      EXPECT_EQ(whole->t, c.kind) << c.body;
    }
  }
}

// Random and mutated frames through the whole reading path: every outcome is a message or an
// error, and every message read re-encodes to one that reads back the same.
TEST(WireFuzz, RandomAndMutatedFrames) {
  std::mt19937_64 random(20240611);
  const std::string seeds[] = {
      frame_bytes(full_message()),
      frame_bytes(WireMessage::error("not allowed")),
      frame_of(R"({"t":"x","files":{"a":{"s":1,"o":"n"}},"folders":[{"id":"1","gen":2}]})"),
      frame_of(R"({"t":"x","host_keys":["a","b"],"value":-1,"size":1e3})"),
  };
  auto byte = [&] { return static_cast<char>(random() & 0xff); };
  const char* tokens[] = {
      "{",     "}",  "[",       "]",       "\"",   ",",     ":",         "null",
      "1e999", "-0", "\\u0000", "\\ud800", "\xc3", "\"t\"", "\"files\"", "\"host_keys\"",
      "9e18"};
  int decoded = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string bytes;
    switch (random() % 4) {
      case 0: {  // random bytes, a plausible length in front
        std::string body(random() % 64, '\0');
        for (char& c : body) c = byte();
        bytes = frame_of(body);
        break;
      }
      case 1: {  // flipped bytes in a valid frame (length included)
        bytes = seeds[random() % std::size(seeds)];
        for (int n = 1 + random() % 4; n > 0; --n) bytes[random() % bytes.size()] ^= byte();
        break;
      }
      case 2: {  // tokens spliced into a valid body, length fixed up
        std::string body = seeds[random() % std::size(seeds)].substr(4);
        for (int n = 1 + random() % 3; n > 0; --n) {
          body.insert(random() % (body.size() + 1), tokens[random() % std::size(tokens)]);
        }
        bytes = frame_of(body);
        break;
      }
      default: {  // a valid frame cut short
        const std::string& seed = seeds[random() % std::size(seeds)];
        bytes = seed.substr(0, random() % seed.size());
        break;
      }
    }
    FrameLimits limits = (i % 2 == 0) ? FrameLimits{} : kPreAuthFrameLimits;
    if (bytes.size() > 4 && bytes.substr(0, 4) == frame_of(bytes.substr(4)).substr(0, 4)) {
      expect_read_alike(bytes.substr(4), limits.max_depth);
    }
    auto reader = reader_of(bytes, 1 + random() % 64, 1 + random() % 32);
    auto message = read_frame(reader, limits);
    if (!message) {
      EXPECT_NE(message.error().kind, IoErrorKind::other);
      continue;
    }
    ++decoded;
    auto again = read_text(frame_bytes(*message).substr(4));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, *message);
    (void)to_service_message(*message);
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace veldrune
