#include "core/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/crypto.hpp"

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

// The members both views share, in field order; the JSON values come already built.
template <class M>
J encode_fields(const M& m, std::optional<J> files, std::optional<J> folders,
                std::optional<J> layout) {
  J out = J::object();
  out.f("t", m.t);
  auto text = [&out](std::string_view key, const std::optional<std::string>& value) {
    if (value) out.f(key, *value);
  };
  auto number = [&out](std::string_view key, std::int64_t value) {
    if (value != 0) out.f(key, value);
  };
  text("id", m.id);
  text("f", m.f);
  text("p", m.p);
  number("size", m.size);
  number("mtime", m.mtime);
  text("origin", m.origin);
  if (files) out.f("files", std::move(*files));
  if (folders) out.f("folders", std::move(*folders));
  text("err", m.err);
  text("nonce", m.nonce);
  text("sig", m.sig);
  text("access", m.access);
  number("value", m.value);
  text("monitor", m.monitor);
  text("machine", m.machine);
  text("user", m.user);
  text("key", m.key);
  if (m.host_keys) out.f("host_keys", *m.host_keys);
  number("ssh_port", m.ssh_port);
  text("os", m.os);
  if (layout) out.f("layout", std::move(*layout));
  return out;
}

std::optional<J> clone_of(const OptionalJ& value) {
  if (!value) return std::nullopt;
  return value->clone();
}

}  // namespace

J encode_message(const WireMessage& message) {
  return encode_fields(message, clone_of(message.files), clone_of(message.folders),
                       clone_of(message.layout));
}

std::string frame_bytes(const WireMessage& message) {
  std::string text = json_to_text(encode_message(message));
  auto n = static_cast<std::uint32_t>(text.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  out += text;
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
  explicit Decoder(const Json& obj) : obj_(obj) {}

  bool ok() const { return error_.empty(); }
  std::string take_error() { return std::move(error_); }

  void text(std::string_view key, std::optional<std::string>& out) {
    if (!ok()) return;
    auto value = json_nullable_str_or(obj_, key, std::nullopt);
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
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
    const Json* value = member(key);
    if (value == nullptr || value->is_null()) return;
    if (array ? !value->is_array() : !value->is_object()) {
      return fail(fmt::format("{}: wrong type", key));
    }
    out = j_from_json(*value);
  }
  void host_keys(std::optional<std::vector<std::string>>& out) {
    if (!ok()) return;
    const Json* value = member("host_keys");
    if (value == nullptr || value->is_null()) return;
    if (!value->is_array()) return fail("host_keys: not a list");
    std::vector<std::string> keys;
    keys.reserve(value->size());
    for (const Json& item : *value) {
      const auto* s = item.get_ptr<const Json::string_t*>();
      if (s == nullptr) return fail("host_keys: not strings");
      keys.push_back(*s);
    }
    out = std::move(keys);
  }

 private:
  const Json* member(std::string_view key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  void fail(std::string text) { error_ = std::move(text); }

  const Json& obj_;
  std::string error_;
};

}  // namespace

std::expected<WireMessage, std::string> decode_message(const Json& value) {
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

// ---- frames ----

IoResult<> write_frame(BufferedWriter& writer, const WireMessage& message) {
  std::string text = json_to_text(encode_message(message));
  auto n = static_cast<std::uint32_t>(text.size());
  const std::array<std::uint8_t, 4> length = {
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto written = writer.write_all(length); !written) return written;
  if (auto written = writer.write_all(as_bytes(text)); !written) return written;
  return writer.flush();
}

IoResult<std::string> read_frame_body(BufferedReader& reader, const FrameLimits& limits) {
  std::array<std::uint8_t, 4> length{};
  if (auto read = reader.read_exact(length); !read) return std::unexpected(std::move(read.error()));
  std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                    (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  if (n == 0 || n > std::min(limits.max_length, kMaxFrameLength)) {
    return std::unexpected(IoError::invalid_data("message too large"));
  }
  std::string body;
  IoResult<> read;
  // The body is read straight into its one buffer, without clearing it first.
  // GCC 12's library may pass more than n as the size here, so n is used throughout.
  body.resize_and_overwrite(n, [&](char* data, std::size_t) -> std::size_t {
    read = reader.read_exact({reinterpret_cast<std::uint8_t*>(data), n});
    return read ? n : 0;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return body;
}

IoResult<WireMessage> decode_frame_body(std::string_view body, const FrameLimits& limits) {
  // The reader refuses invalid UTF-8 inside strings and any non-ASCII byte outside them.
  auto parsed = parse_json(body, limits.max_depth);
  if (!parsed) return std::unexpected(IoError::invalid_data(std::move(parsed.error())));
  auto message = decode_message(*parsed);
  if (!message) return std::unexpected(IoError::invalid_data(std::move(message.error())));
  return std::move(*message);
}

IoResult<WireMessage> read_frame(BufferedReader& reader, const FrameLimits& limits) {
  auto body = read_frame_body(reader, limits);
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_frame_body(*body, limits);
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

std::expected<ServiceMessage, std::string> read_service_message(const Json& value) {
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
  auto parsed = through_text(encode_fields(message, std::move(files), std::move(folders), {}));
  if (!parsed) return std::unexpected(IoError::invalid_data(std::move(parsed.error())));
  auto decoded = decode_message(*parsed);
  if (!decoded) return std::unexpected(IoError::invalid_data(std::move(decoded.error())));
  return std::move(*decoded);
}

IoResult<ServiceMessage> to_service_message(const WireMessage& message) {
  auto parsed = through_text(encode_message(message));
  if (!parsed) return std::unexpected(IoError::invalid_data(std::move(parsed.error())));
  auto typed = read_service_message(*parsed);
  if (!typed) return std::unexpected(IoError::invalid_data(std::move(typed.error())));
  return std::move(*typed);
}

}  // namespace veldrune
