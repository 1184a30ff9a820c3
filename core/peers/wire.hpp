// Peer wire messages and their frames.
//
// A frame is a four-byte big-endian length N (1 .. 64 MiB) followed by N bytes: the compact
// JSON text of one message object. Every message kind shares one flat record, WireMessage;
// ServiceMessage is the typed view that the monitor check, folder sync and SSH services use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_stream.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/sync/index_entry.hpp"

namespace veldrune {

inline constexpr std::uint32_t kMaxFrameLength = 64u << 20;  // 67,108,864

class FrameBudget;

// What read_frame accepts. Sessions use kPreAuthFrameLimits until the peer has proved its key,
// and keep them unless it was granted access that exposes something (PeerSession).
struct FrameLimits {
  std::uint32_t max_length = kMaxFrameLength;
  std::size_t max_depth = kMaxJsonDepth;
  // Large frames wait for room here before their bodies are read (none: no wait).
  FrameBudget* budget = nullptr;
};
inline constexpr FrameLimits kPreAuthFrameLimits{64u << 10, 16};

// What decoding a frame body may build, in the JSON reader's units (about 16 bytes of memory
// each): twelve times the body's bytes and 256 KiB. A folder index with short paths, the
// densest message peers send, costs about eleven; text such as "[],[]," or "0,0," would cost
// thirty to forty, and is refused as soon as it passes the bound.
constexpr std::size_t frame_json_units(std::size_t body_bytes) {
  return ((256u << 10) + 12 * body_bytes) / kJsonUnit;
}

// Frames of at least kLargeFrame bytes hold a share of one budget while they are read and
// decoded, so however many sessions send large frames at once, their bodies and values stay
// within a bound. A frame that finds no room within the wait fails as timed out.
inline constexpr std::uint32_t kLargeFrame = 1u << 20;
class FrameBudget {
 public:
  explicit FrameBudget(std::size_t capacity, std::chrono::milliseconds wait)
      : capacity_(capacity), wait_(wait) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Holds its bytes of the budget until destroyed.
  class Lease {
   public:
    Lease(FrameBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Lease(Lease&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();

   private:
    FrameBudget* budget_;
    std::size_t bytes_;
  };
  // Room for `bytes` (at most the capacity), waiting up to the budget's wait; none when it did
  // not come free in time.
  std::optional<Lease> take(std::size_t bytes);
  std::size_t in_use() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex lock_;
  std::condition_variable freed_;
  std::size_t in_use_ = 0;  // guarded by lock_
};
// The process's budget: one frame of the largest size at a time (or several smaller ones),
// waiting up to 30 s.
FrameBudget& large_frame_budget();
// Hands the memory that large frames left free back to the system. The values of a large frame
// (a folder index: a million small blocks) otherwise stay with the process after they are
// freed, hundreds of MiB of it. Call once a frame's message is gone; nothing happens unless a
// large frame was read since the last call.
void release_large_frame_memory();

// An optional JSON value that copies by cloning.
class OptionalJ {
 public:
  OptionalJ() = default;
  OptionalJ(J value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  OptionalJ(const OptionalJ& other);
  OptionalJ& operator=(const OptionalJ& other);
  OptionalJ(OptionalJ&&) noexcept = default;
  OptionalJ& operator=(OptionalJ&&) noexcept = default;

  explicit operator bool() const { return value_.has_value(); }
  bool has_value() const { return value_.has_value(); }
  const J& operator*() const { return *value_; }
  const J* operator->() const { return &*value_; }
  void reset() { value_.reset(); }
  bool operator==(const OptionalJ& other) const = default;

 private:
  std::optional<J> value_;
};

// One message. Integer fields are absent when 0; texts and JSON values when none.
struct WireMessage {
  std::string t;  // the kind; always written, may be empty
  std::optional<std::string> id;
  std::optional<std::string> f;
  std::optional<std::string> p;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> origin;
  std::int32_t mode = 0;  // a sent file's permission bits
  OptionalJ files;    // an object
  OptionalJ folders;  // an array
  std::optional<std::string> err;
  std::optional<std::string> nonce;
  std::optional<std::string> sig;
  std::optional<std::string> access;
  std::int32_t value = 0;
  std::optional<std::string> monitor;
  std::optional<std::string> machine;
  std::optional<std::string> user;
  std::optional<std::string> key;
  std::optional<std::vector<std::string>> host_keys;
  std::int32_t ssh_port = 0;
  std::optional<std::string> os;
  OptionalJ layout;  // an object

  // `t` set, every other field absent.
  static WireMessage create(std::string kind);
  // {"t":"err","err":text}.
  static WireMessage error(std::string text);

  bool operator==(const WireMessage&) const = default;
};

// The typed view: `files` and `folders` in their folder-sync forms, no `layout`.
struct ServiceMessage {
  std::string t;
  std::optional<std::string> id;
  std::optional<std::string> f;
  std::optional<std::string> p;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> origin;
  std::int32_t mode = 0;
  std::optional<std::vector<std::pair<std::string, IndexEntry>>> files;
  std::optional<std::vector<OfferedFolder>> folders;
  std::optional<std::string> err;
  std::optional<std::string> nonce;
  std::optional<std::string> sig;
  std::optional<std::string> access;
  std::int32_t value = 0;
  std::optional<std::string> monitor;
  std::optional<std::string> machine;
  std::optional<std::string> user;
  std::optional<std::string> key;
  std::optional<std::vector<std::string>> host_keys;
  std::int32_t ssh_port = 0;
  std::optional<std::string> os;

  static ServiceMessage create(std::string kind);
  static ServiceMessage error(std::string text);

  bool operator==(const ServiceMessage&) const = default;
};

// The JSON object, keys in field order; absent fields and zero integers left out.
J encode_message(const WireMessage& message);
// The message, or the first error: "message: not an object", "{key}: not a string",
// "{key}: not a number", "{key}: out of range", "{key}: wrong type", "host_keys: not strings",
// "host_keys: not a list". Unknown members are ignored.
std::expected<WireMessage, std::string> decode_message(const nlohmann::json& value);

// The frame bytes of a message: length, then compact JSON text.
std::string frame_bytes(const WireMessage& message);

// Writes one frame and flushes. The length limit is not checked here: a sender keeps its
// messages below it.
IoResult<> write_frame(BufferedWriter& writer, const WireMessage& message);
// Reads the length and the body of one frame. A length of 0 or above the limit is the
// invalid-data error "message too large".
IoResult<std::string> read_frame_body(BufferedReader& reader, const FrameLimits& limits = {});
// Parses and decodes a frame body; failures are invalid-data errors with the reader's text.
IoResult<WireMessage> decode_frame_body(std::string_view body, const FrameLimits& limits = {});
// read_frame_body, then decode_frame_body. Read errors come back as they came.
IoResult<WireMessage> read_frame(BufferedReader& reader, const FrameLimits& limits = {});

// A frame read but not yet decoded. A large one holds its share of the budget until it is.
struct FrameText {
  std::string body;
  std::size_t max_depth = kMaxJsonDepth;
  std::optional<FrameBudget::Lease> lease;
};
// read_frame in two steps, for a reader that picks how to decode by the message's kind.
IoResult<FrameText> read_frame_text(BufferedReader& reader, const FrameLimits& limits = {});
IoResult<WireMessage> decode_frame(FrameText&& frame);
// The message's kind ("t") as decoding will find it; none when it has none or is not a
// message (decoding then says why).
std::optional<std::string> frame_kind(const FrameText& frame);
// decode_frame, then to_service_message: the same message or the same error, but a folder
// index goes straight into its entries, without a value of the whole text, and the text
// behind the reader is handed back to the system as it goes. A large index so takes less than
// its text and entries together.
IoResult<ServiceMessage> decode_service_frame(FrameText&& frame);

// Conversions between the two views; failures are invalid-data errors with the reader's text.
IoResult<WireMessage> to_wire_message(const ServiceMessage& message);
IoResult<ServiceMessage> to_service_message(const WireMessage& message);

}  // namespace veldrune
