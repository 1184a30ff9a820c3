#include "core/peers/wire.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <vector>

#include "core/crypto.hpp"
#include "core/huge_pages.hpp"
#include "core/utf8.hpp"

namespace veldrune {

using Json = nlohmann::json;

// ---- OptionalJ ----

OptionalJ::OptionalJ(const OptionalJ& other) {
  if (other.value_) value_.emplace(other.value_->clone());
}

OptionalJ& OptionalJ::operator=(const OptionalJ& other) {
  if (this != &other) {
    value_.reset();
    if (other.value_) value_.emplace(other.value_->clone());
  }
  return *this;
}

// ---- constructors ----

WireMessage WireMessage::create(std::string kind) {
  WireMessage message;
  message.t = std::move(kind);
  return message;
}

WireMessage WireMessage::error(std::string text) {
  WireMessage message = create("err");
  message.err = std::move(text);
  return message;
}

ServiceMessage ServiceMessage::create(std::string kind) {
  ServiceMessage message;
  message.t = std::move(kind);
  return message;
}

ServiceMessage ServiceMessage::error(std::string text) {
  ServiceMessage message = create("err");
  message.err = std::move(text);
  return message;
}

// ---- encoding ----

namespace {

// Calls the sink for each member that is written, in field order. The JSON values of
// `files`, `folders` and `layout` come from the caller, already in their wire form.
template <class M, class Sink>
void visit_fields(const M& m, Sink& sink, const J* files, const J* folders, const J* layout) {
  auto text = [&sink](std::string_view key, const std::optional<std::string>& value) {
    if (value) sink.text(key, *value);
  };
  auto number = [&sink](std::string_view key, std::int64_t value) {
    if (value != 0) sink.number(key, value);
  };
  sink.text("t", m.t);
  text("id", m.id);
  text("f", m.f);
  text("p", m.p);
  number("size", m.size);
  number("mtime", m.mtime);
  text("origin", m.origin);
  number("mode", m.mode);
  if (files) sink.json("files", *files);
  if (folders) sink.json("folders", *folders);
  text("err", m.err);
  text("nonce", m.nonce);
  text("sig", m.sig);
  text("access", m.access);
  number("value", m.value);
  text("monitor", m.monitor);
  text("machine", m.machine);
  text("user", m.user);
  text("key", m.key);
  if (m.host_keys) sink.texts("host_keys", *m.host_keys);
  number("ssh_port", m.ssh_port);
  text("os", m.os);
  if (layout) sink.json("layout", *layout);
}

// Builds the J object.
struct ObjectSink {
  J out = J::object();
  void text(std::string_view key, const std::string& value) { out.f(key, value); }
  void number(std::string_view key, std::int64_t value) { out.f(key, value); }
  void json(std::string_view key, const J& value) { out.f(key, value.clone()); }
  void texts(std::string_view key, const std::vector<std::string>& value) { out.f(key, value); }
};

// Writes the compact text straight into `out`, with no copy of the values in between:
// the same text json_to_text gives for the J object.
struct TextSink {
  std::string& out;
  bool first = true;
  void key(std::string_view name) {
    out += first ? '{' : ',';
    first = false;
    write_json_string(name, out);
    out += ':';
  }
  void text(std::string_view name, const std::string& value) {
    key(name);
    write_json_string(value, out);
  }
  void number(std::string_view name, std::int64_t value) {
    key(name);
    out += std::to_string(value);
  }
  void json(std::string_view name, const J& value) {
    key(name);
    write_json_value(value, out, std::nullopt, 1);
  }
  void texts(std::string_view name, const std::vector<std::string>& value) {
    key(name);
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      write_json_string(value[i], out);
    }
    out += ']';
  }
};

// Messages whose text is at least this long are sent in pieces of about this size, so that
// sending one never builds a second copy of it.
constexpr std::size_t kFramePiece = 256 << 10;

// Counts the bytes TextSink writes. JSON values are written here once and kept for
// StreamSink.
struct SizeSink {
  std::size_t size = 0;
  std::vector<std::string> values;
  // Of each text value of at least a piece, whether it is written as it is (nothing escaped).
  std::vector<bool> verbatim;
  void key(std::string_view name) { size += 3 + json_string_body_size(name) + 1; }
  void text(std::string_view name, const std::string& value) {
    key(name);
    const std::size_t body = json_string_body_size(value);
    // Every escape is longer than what it stands for.
    if (value.size() >= kFramePiece) verbatim.push_back(body == value.size());
    size += 2 + body;
  }
  void number(std::string_view name, std::int64_t value) {
    key(name);
    size += std::to_string(value).size();
  }
  void json(std::string_view name, const J& value) {
    key(name);
    std::string text;
    write_json_value(value, text, std::nullopt, 1);
    size += text.size();
    values.push_back(std::move(text));
  }
  void texts(std::string_view name, const std::vector<std::string>& value) {
    key(name);
    size += 2 + (value.empty() ? 0 : value.size() - 1);
    for (const std::string& text : value) size += 2 + json_string_body_size(text);
  }
};

// Writes what TextSink writes, handing it to the writer a piece at a time.
struct StreamSink {
  BufferedWriter& writer;
  const SizeSink& measured;
  std::string piece;
  IoResult<> sent;
  std::size_t next_value = 0;
  std::size_t next_verbatim = 0;
  bool first = true;

  void send() {
    if (sent && !piece.empty()) sent = writer.write_all(as_bytes(piece));
    piece.clear();
  }
  void send_when_full() {
    if (piece.size() >= kFramePiece) send();
  }
  void string(std::string_view value) {
    piece += '"';
    while (!value.empty() && sent) {
      const std::size_t cut = json_string_cut(value, kFramePiece);
      write_json_string_body(value.substr(0, cut), piece);
      value.remove_prefix(cut);
      send_when_full();
    }
    piece += '"';
  }
  void key(std::string_view name) {
    piece += first ? '{' : ',';
    first = false;
    string(name);
    piece += ':';
  }
  void text(std::string_view name, const std::string& value) {
    key(name);
    if (value.size() >= kFramePiece && measured.verbatim[next_verbatim++]) {
      // Nothing to escape: the text goes to the socket straight from the message.
      piece += '"';
      send();
      if (sent) sent = writer.write_all(as_bytes(value));
      piece += '"';
      return;
    }
    string(value);
  }
  void number(std::string_view name, std::int64_t value) {
    key(name);
    piece += std::to_string(value);
  }
  void json(std::string_view name, const J&) {
    key(name);
    piece += measured.values[next_value++];
    send_when_full();
  }
  void texts(std::string_view name, const std::vector<std::string>& value) {
    key(name);
    piece += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) piece += ',';
      string(value[i]);
    }
    piece += ']';
  }
};

const J* value_of(const OptionalJ& value) { return value ? &*value : nullptr; }

void put_length(char* out, std::uint32_t n) {
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}

// A lower bound of the text's size, so that large messages are written without regrowing.
std::size_t text_size_hint(const WireMessage& m) {
  std::size_t size = 64 + m.t.size();
  for (const auto* text : {&m.id, &m.f, &m.p, &m.origin, &m.err, &m.nonce, &m.sig, &m.access,
                           &m.monitor, &m.machine, &m.user, &m.key, &m.os}) {
    if (*text) size += (*text)->size() + 16;
  }
  return size;
}

}  // namespace

J encode_message(const WireMessage& message) {
  ObjectSink sink;
  visit_fields(message, sink, value_of(message.files), value_of(message.folders),
               value_of(message.layout));
  return std::move(sink.out);
}

std::string frame_bytes(const WireMessage& message) {
  std::string out;
  out.reserve(4 + text_size_hint(message));
  out.append(4, '\0');
  TextSink sink{out};
  visit_fields(message, sink, value_of(message.files), value_of(message.folders),
               value_of(message.layout));
  out += '}';
  put_length(out.data(), static_cast<std::uint32_t>(out.size() - 4));
  return out;
}

// ---- decoding ----

namespace {

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Each step reads one member into the message or records the first error.
class Decoder {
 public:
  // Moves the texts it reads out of `obj`.
  explicit Decoder(Json& obj) : obj_(obj) {}

  bool ok() const { return error_.empty(); }
  std::string take_error() { return std::move(error_); }

  void text(std::string_view key, std::optional<std::string>& out) {
    if (!ok()) return;
    Json* value = member(key);
    if (value == nullptr || value->is_null()) return;
    auto* s = value->get_ptr<Json::string_t*>();
    if (s == nullptr) return fail(fmt::format("{}: not a string", key));
    out = std::move(*s);
  }
  void kind(std::string& out) {
    std::optional<std::string> value;
    text("t", value);
    out = value.value_or("");
  }
  template <class Int>
  void integer(std::string_view key, Int& out, std::int64_t min, std::int64_t max) {
    if (!ok()) return;
    auto value = json_int_in_range(obj_, key, 0, min, max);
    if (!value) return fail(std::move(value.error()));
    out = static_cast<Int>(*value);
  }
  // An object (or, with `array`, an array) held as a J value.
  void json(std::string_view key, OptionalJ& out, bool array) {
    if (!ok()) return;
    Json* value = member(key);
    if (value == nullptr || value->is_null()) return;
    if (array ? !value->is_array() : !value->is_object()) {
      return fail(fmt::format("{}: wrong type", key));
    }
    out = j_from_json_consuming(std::move(*value));
  }
  void host_keys(std::optional<std::vector<std::string>>& out) {
    if (!ok()) return;
    Json* value = member("host_keys");
    if (value == nullptr || value->is_null()) return;
    if (!value->is_array()) return fail("host_keys: not a list");
    std::vector<std::string> keys;
    keys.reserve(value->size());
    for (Json& item : *value) {
      auto* s = item.get_ptr<Json::string_t*>();
      if (s == nullptr) return fail("host_keys: not strings");
      keys.push_back(std::move(*s));
    }
    out = std::move(keys);
  }

 private:
  Json* member(std::string_view key) {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  void fail(std::string text) { error_ = std::move(text); }

  Json& obj_;
  std::string error_;
};

}  // namespace

namespace {

// decode_message on a value it may take apart.
std::expected<WireMessage, std::string> decode_owned(Json& value) {
  if (!value.is_object()) return std::unexpected("message: not an object");
  WireMessage m;
  Decoder d(value);
  d.host_keys(m.host_keys);
  if (d.ok()) d.kind(m.t);
  d.text("id", m.id);
  d.text("f", m.f);
  d.text("p", m.p);
  d.integer("size", m.size, kI64Min, kI64Max);
  d.integer("mtime", m.mtime, kI64Min, kI64Max);
  d.text("origin", m.origin);
  d.integer("mode", m.mode, kI32Min, kI32Max);
  d.json("files", m.files, false);
  d.json("folders", m.folders, true);
  d.text("err", m.err);
  d.text("nonce", m.nonce);
  d.text("sig", m.sig);
  d.text("access", m.access);
  d.integer("value", m.value, kI32Min, kI32Max);
  d.text("monitor", m.monitor);
  d.text("machine", m.machine);
  d.text("user", m.user);
  d.text("key", m.key);
  d.integer("ssh_port", m.ssh_port, kI32Min, kI32Max);
  d.text("os", m.os);
  d.json("layout", m.layout, false);
  if (!d.ok()) return std::unexpected(d.take_error());
  return m;
}

}  // namespace

std::expected<WireMessage, std::string> decode_message(const Json& value) {
  Json copy = value;
  return decode_owned(copy);
}

// ---- frames ----

IoResult<> write_frame(BufferedWriter& writer, const WireMessage& message) {
  const J* files = value_of(message.files);
  const J* folders = value_of(message.folders);
  const J* layout = value_of(message.layout);
  if (text_size_hint(message) < kFramePiece) {
    const std::string bytes = frame_bytes(message);
    if (auto written = writer.write_all(as_bytes(bytes)); !written) return written;
    return writer.flush();
  }
  // Large: measured first for the length, then written in pieces (the same bytes as
  // frame_bytes).
  SizeSink size;
  visit_fields(message, size, files, folders, layout);
  StreamSink stream{.writer = writer, .measured = size, .piece = {}, .sent = {}};
  stream.piece.assign(4, '\0');
  put_length(stream.piece.data(), static_cast<std::uint32_t>(size.size + 1));
  visit_fields(message, stream, files, folders, layout);
  stream.piece += '}';
  stream.send();
  if (!stream.sent) return stream.sent;
  return writer.flush();
}

namespace {

IoResult<WireMessage> decode_parsed(std::expected<Json, std::string> parsed) {
  if (!parsed) return std::unexpected(IoError::invalid_data(std::move(parsed.error())));
  auto message = decode_owned(*parsed);
  if (!message) return std::unexpected(IoError::invalid_data(std::move(message.error())));
  return std::move(*message);
}

}  // namespace

FrameBudget::Lease::~Lease() {
  if (budget_ == nullptr) return;
  {
    std::lock_guard lock(budget_->lock_);
    budget_->in_use_ -= bytes_;
  }
  budget_->freed_.notify_all();
}

std::optional<FrameBudget::Lease> FrameBudget::take(std::size_t bytes) {
  bytes = std::min(bytes, capacity_);
  std::unique_lock lock(lock_);
  if (!freed_.wait_for(lock, wait_, [&] { return capacity_ - in_use_ >= bytes; })) {
    return std::nullopt;
  }
  in_use_ += bytes;
  return Lease(this, bytes);
}

std::size_t FrameBudget::in_use() const {
  std::lock_guard lock(lock_);
  return in_use_;
}

FrameBudget& large_frame_budget() {
  static FrameBudget budget(kMaxFrameLength, std::chrono::seconds(30));
  return budget;
}

namespace {

std::atomic<bool> large_frame_read{false};

// The C library raises the size below which it keeps freed memory at the top of a heap each
// time it frees a large block, up to 64 MiB, and a session thread's heap is only ever trimmed
// from its top as blocks are freed: after a large frame's values the thread would keep tens of
// MiB. Fixing the threshold once, before the first large frame is decoded, lets each heap shrink
// again as its blocks are freed.
void keep_trim_threshold() {
#if defined(__GLIBC__)
  static const bool kept = [] { return ::mallopt(M_TRIM_THRESHOLD, 128 << 10) == 1; }();
  (void)kept;
#endif
}

}  // namespace

void release_large_frame_memory() {
  if (!large_frame_read.exchange(false)) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

namespace {

IoResult<std::uint32_t> read_frame_length(BufferedReader& reader, const FrameLimits& limits) {
  std::array<std::uint8_t, 4> length{};
  if (auto read = reader.read_exact(length); !read) return std::unexpected(std::move(read.error()));
  std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                    (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  if (n == 0 || n > std::min(limits.max_length, kMaxFrameLength)) {
    return std::unexpected(IoError::invalid_data("message too large"));
  }
  return n;
}

IoResult<std::string> read_body(BufferedReader& reader, std::uint32_t n) {
  std::string body;
  IoResult<> read;
  // The body is read straight into its one buffer, without clearing it first.
  // GCC 12's library may pass more than n as the size here, so n is used throughout.
  body.resize_and_overwrite(n, [&](char* data, std::size_t) -> std::size_t {
    ask_for_huge_pages(data, n);
    read = reader.read_exact({reinterpret_cast<std::uint8_t*>(data), n});
    return read ? n : 0;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return body;
}

}  // namespace

IoResult<std::string> read_frame_body(BufferedReader& reader, const FrameLimits& limits) {
  auto n = read_frame_length(reader, limits);
  if (!n) return std::unexpected(std::move(n.error()));
  return read_body(reader, *n);
}

IoResult<WireMessage> decode_frame_body(std::string_view body, const FrameLimits& limits) {
  // The reader refuses invalid UTF-8 inside strings and any non-ASCII byte outside them.
  return decode_parsed(read_json(body, std::min(limits.max_depth, kMaxJsonDepth),
                                 frame_json_units(body.size()), BigIntegers::as_digits));
}

IoResult<FrameText> read_frame_text(BufferedReader& reader, const FrameLimits& limits) {
  auto n = read_frame_length(reader, limits);
  if (!n) return std::unexpected(std::move(n.error()));
  std::optional<FrameBudget::Lease> lease =
      limits.budget != nullptr && *n >= kLargeFrame ? limits.budget->take(*n) : std::nullopt;
  if (limits.budget != nullptr && *n >= kLargeFrame) {
    if (!lease) {
      return std::unexpected(IoError{IoErrorKind::timed_out, "too many large messages at once"});
    }
  }
  if (*n >= kLargeFrame) {
    keep_trim_threshold();
    large_frame_read = true;
  }
  auto body = read_body(reader, *n);
  if (!body) return std::unexpected(std::move(body.error()));
  return FrameText{.body = std::move(*body),
                   .max_depth = std::min(limits.max_depth, kMaxJsonDepth),
                   .lease = std::move(lease)};
}

IoResult<WireMessage> decode_frame(FrameText&& frame) {
  // The body is not needed afterwards: its largest text may become a field without a copy,
  // and the rest is released before the value is converted.
  const std::size_t units = frame_json_units(frame.body.size());
  auto parsed =
      parse_json_consuming(std::move(frame.body), frame.max_depth, units, BigIntegers::as_digits);
  std::string().swap(frame.body);
  return decode_parsed(std::move(parsed));
}

IoResult<WireMessage> read_frame(BufferedReader& reader, const FrameLimits& limits) {
  auto frame = read_frame_text(reader, limits);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return decode_frame(std::move(*frame));
}

std::optional<std::string> frame_kind(const FrameText& frame) {
  return json_top_string(frame.body, "t");
}

// ---- the typed view ----

namespace {

J files_json(const std::vector<std::pair<std::string, IndexEntry>>& files) {
  J out = J::object();
  for (const auto& [path, entry] : files) out.f(path, index_entry_json(entry, true));
  return out;
}

J folders_json(const std::vector<OfferedFolder>& folders) {
  J out = J::array();
  for (const OfferedFolder& folder : folders) out.push(offered_folder_json(folder));
  return out;
}

// The JSON text of a value, parsed again: the form the wire would carry.
std::expected<Json, std::string> through_text(const J& value) {
  return parse_json(json_to_text(value));
}

std::expected<ServiceMessage, std::string> read_service_message(Json& value) {
  if (!value.is_object()) return std::unexpected("not an object");
  ServiceMessage m;
  Decoder d(value);
  d.kind(m.t);
  for (auto [key, slot] : {std::pair{"id", &m.id},
                           {"f", &m.f},
                           {"p", &m.p},
                           {"origin", &m.origin},
                           {"err", &m.err},
                           {"nonce", &m.nonce},
                           {"sig", &m.sig},
                           {"access", &m.access},
                           {"monitor", &m.monitor},
                           {"machine", &m.machine},
                           {"user", &m.user},
                           {"key", &m.key},
                           {"os", &m.os}}) {
    d.text(key, *slot);
  }
  d.integer("size", m.size, kI64Min, kI64Max);
  d.integer("mtime", m.mtime, kI64Min, kI64Max);
  d.integer("mode", m.mode, kI32Min, kI32Max);
  d.integer("value", m.value, kI32Min, kI32Max);
  d.integer("ssh_port", m.ssh_port, kI32Min, kI32Max);
  if (!d.ok()) return std::unexpected(d.take_error());

  if (auto it = value.find("files"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected("files: not an object");
    std::vector<std::pair<std::string, IndexEntry>> files;
    for (const auto& [path, entry_value] : it->items()) {
      auto entry = read_index_entry(entry_value);
      if (!entry) return std::unexpected(std::move(entry.error()));
      files.emplace_back(path, std::move(*entry));
    }
    m.files = std::move(files);
  }
  if (auto it = value.find("folders"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected("folders: not an array");
    auto folders = read_offered_folders(*it);
    if (!folders) return std::unexpected(std::move(folders.error()));
    m.folders = std::move(*folders);
  }
  if (auto it = value.find("host_keys"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected("host_keys: not an array");
    std::vector<std::string> keys;
    for (const Json& item : *it) {
      const auto* s = item.get_ptr<const Json::string_t*>();
      if (s == nullptr) return std::unexpected("host_keys: not a string");
      keys.push_back(*s);
    }
    m.host_keys = std::move(keys);
  }
  return m;
}

}  // namespace

IoResult<WireMessage> to_wire_message(const ServiceMessage& message) {
  std::optional<J> files;
  if (message.files) files = files_json(*message.files);
  std::optional<J> folders;
  if (message.folders) folders = folders_json(*message.folders);
  ObjectSink sink;
  visit_fields(message, sink, files ? &*files : nullptr, folders ? &*folders : nullptr, nullptr);
  auto parsed = through_text(sink.out);
  if (!parsed) return std::unexpected(IoError::invalid_data(std::move(parsed.error())));
  auto decoded = decode_owned(*parsed);
  if (!decoded) return std::unexpected(IoError::invalid_data(std::move(decoded.error())));
  return std::move(*decoded);
}

namespace {

// The folder index of a message, entry by entry, as read_service_message reads it from text:
// in ascending byte order of the paths, the last of repeated paths winning.
std::expected<std::vector<std::pair<std::string, IndexEntry>>, std::string> read_files(
    const J& files) {
  if (files.kind() != JKind::object) return std::unexpected("files: not an object");
  std::vector<std::pair<std::string, IndexEntry>> out;
  out.reserve(files.members().size());
  for (const JMember& member : files.members()) {
    auto entry = read_index_entry(member.value.to_value());
    if (!entry) return std::unexpected(std::move(entry.error()));
    std::string path = member.key;
    if (!is_valid_utf8(path)) {
      // What the text would carry: the writer's replacement characters.
      auto read = parse_json(json_to_text(J::str(path)));
      path = read && read->is_string() ? read->get<std::string>() : std::string();
    }
    out.emplace_back(std::move(path), std::move(*entry));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last_of_each = std::unique(out.rbegin(), out.rend(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; });
  out.erase(out.begin(), last_of_each.base());
  return out;
}

}  // namespace

namespace {

// Hands the pages of a text that its reader has passed back to the system, a few MiB at a
// time (the text reads as zeros there afterwards), so that a large folder index and the
// entries made of it are never both whole in memory.
class PassedPages {
 public:
  explicit PassedPages(std::string& text)
      : page_(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE))),
        data_(reinterpret_cast<std::uintptr_t>(text.data())),
        released_((data_ + page_ - 1) & ~(page_ - 1)),
        active_(text.size() >= kLargeFrame) {}

  void passed(std::size_t offset) {
    if (!active_) return;
    const std::uintptr_t end = (data_ + offset) & ~(page_ - 1);
    if (end < released_ + kStep) return;
    (void)::madvise(reinterpret_cast<void*>(released_), end - released_, MADV_DONTNEED);
    released_ = end;
  }

 private:
  static constexpr std::uintptr_t kStep = 4 << 20;
  const std::uintptr_t page_;
  const std::uintptr_t data_;
  std::uintptr_t released_;
  const bool active_;
};

using IndexEntries = std::vector<std::pair<std::string, IndexEntry>>;
// Entries whose value is no index entry: their place in the text's order, and why.
using RefusedEntries = std::vector<std::pair<std::size_t, std::string>>;

// The entries of an index in text order as a parsed object holds them: in ascending byte order
// of the paths, the last of repeated paths winning. The error is that of the first refused
// entry in that order. Sorted in place: an index of a million entries has no room for a copy.
std::expected<void, std::string> settle_index(IndexEntries& entries,
                                              const RefusedEntries& refused) {
  const bool ascending =
      std::adjacent_find(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first >= b.first;
      }) == entries.end();
  if (ascending) {
    if (!refused.empty()) return std::unexpected(refused.front().second);
    return {};
  }
  // The order of the text breaks ties, so each run of one path ends with its last entry.
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = entries[a].first.compare(entries[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  auto last_of_its_path = [&](std::size_t k) {
    return k + 1 == order.size() || entries[order[k + 1]].first != entries[order[k]].first;
  };
  if (!refused.empty()) {
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (!last_of_its_path(k)) continue;
      auto why = std::lower_bound(refused.begin(), refused.end(), std::size_t{order[k]},
                                  [](const auto& r, std::size_t at) { return r.first < at; });
      if (why != refused.end() && why->first == order[k]) return std::unexpected(why->second);
    }
  }
  // Each cycle of the permutation moves along with one entry held aside.
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    auto held = std::move(entries[i]);
    std::uint32_t at = i;
    while (order[at] != i) {
      const std::uint32_t from = order[at];
      entries[at] = std::move(entries[from]);
      order[at] = at;
      at = from;
    }
    entries[at] = std::move(held);
    order[at] = at;
  }
  std::size_t kept = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k + 1 < entries.size() && entries[k + 1].first == entries[k].first) continue;
    if (kept != k) entries[kept] = std::move(entries[k]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  return {};
}

bool is_object_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t at = text.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && text[at] == '{';
}

}  // namespace

IoResult<ServiceMessage> decode_service_frame(FrameText&& frame) {
  std::string& text = frame.body;
  if (!is_object_text(text)) {
    auto message = decode_frame(std::move(frame));
    if (!message) return std::unexpected(std::move(message.error()));
    return to_service_message(*message);
  }
  // Every member but the index is read as decode_frame reads it; the index goes entry by entry
  // into its records, each entry's small value read and dropped.
  Json top(Json::value_t::object);
  auto& members = *top.get_ptr<Json::object_t*>();
  bool index = false;
  IndexEntries entries;
  RefusedEntries refused;
  PassedPages pages(text);
  const JsonMembers::Each each_entry = [&](std::string&& path, JsonMembers& value) {
    Json entry_value;
    if (!value.value(entry_value)) return false;
    auto entry = read_index_entry(entry_value);
    if (!entry) {
      refused.emplace_back(entries.size(), std::move(entry.error()));
      entries.emplace_back(std::move(path), IndexEntry{});
    } else {
      entries.emplace_back(std::move(path), std::move(*entry));
    }
    pages.passed(value.offset());
    return true;
  };
  auto read = read_json_members(text, frame.max_depth, frame_json_units(text.size()),
                                BigIntegers::as_digits, [&](std::string&& key, JsonMembers& value) {
                                  if (key == "files") {
                                    // The last of repeated members wins.
                                    members.erase(key);
                                    entries = {};
                                    refused = {};
                                    index = value.is_object();
                                    if (index) return value.members(each_entry);
                                  }
                                  auto [slot, fresh] = members.try_emplace(std::move(key));
                                  if (!fresh) slot->second = Json();
                                  return value.value(slot->second);
                                });
  std::string().swap(text);
  frame.lease.reset();
  if (!read) return std::unexpected(IoError::invalid_data(std::move(read.error())));
  if (index) members.emplace("files", Json::object());
  auto message = decode_owned(top);
  if (!message) return std::unexpected(IoError::invalid_data(std::move(message.error())));
  auto typed = to_service_message(*message);
  if (!typed) return std::unexpected(std::move(typed.error()));
  if (index) {
    if (auto settled = settle_index(entries, refused); !settled) {
      return std::unexpected(IoError::invalid_data(std::move(settled.error())));
    }
    typed->files = std::move(entries);
  }
  return std::move(*typed);
}

IoResult<ServiceMessage> to_service_message(const WireMessage& message) {
  // A folder index can be nearly all of a large frame: it is read from the message's own value,
  // without a copy of it, a second text and a second parsed tree beside the first.
  const J* files = value_of(message.files);
  if (files != nullptr && files->kind() == JKind::null) files = nullptr;
  ObjectSink sink;
  visit_fields(message, sink, nullptr, value_of(message.folders), value_of(message.layout));
  auto parsed = through_text(sink.out);
  if (!parsed) return std::unexpected(IoError::invalid_data(std::move(parsed.error())));
  auto typed = read_service_message(*parsed);
  if (!typed) return std::unexpected(IoError::invalid_data(std::move(typed.error())));
  if (files != nullptr) {
    auto read = read_files(*files);
    if (!read) return std::unexpected(IoError::invalid_data(std::move(read.error())));
    typed->files = std::move(*read);
  }
  return std::move(*typed);
}

}  // namespace veldrune
