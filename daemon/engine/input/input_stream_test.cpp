#include "daemon/engine/input/input_stream.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "core/input/input_packet.hpp"
#include "core/testing/udp_port.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

// Waits on the condition with a deadline, never a fixed sleep.
template <class F>
bool stream_eventually(F condition, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class RecordingCapture : public InputCapture {
 public:
  Result start_capture(CaptureCallback) override { return {}; }
  void stop_capture() override {}
  void set_suppress(bool on) override {
    std::lock_guard lock(mutex);
    suppress.push_back(on);
  }
  void set_hotkeys(const std::vector<std::string>&) override {}
  void set_hide_pointer(bool) override {}
  void hide_pointer_until_moved(bool) override {}
  std::optional<bool> last() {
    std::lock_guard lock(mutex);
    if (suppress.empty()) return std::nullopt;
    return suppress.back();
  }
  std::mutex mutex;
  std::vector<bool> suppress;
};

class RecordingInjector : public InputInjection {
 public:
  void inject(const InputEvent& event) override {
    std::lock_guard lock(mutex);
    injected.push_back(event);
  }
  void release_all() override { ++releases; }
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_position() override {
    return std::nullopt;
  }
  bool place_pointer(std::int32_t, std::int32_t) override { return false; }
  std::vector<InputEvent> events() {
    std::lock_guard lock(mutex);
    return injected;
  }
  std::mutex mutex;
  std::vector<InputEvent> injected;
  std::atomic<int> releases{0};
};

InputPairKey key_of(std::uint8_t fill) {
  InputPairKey k;
  k.fill(fill);
  return k;
}

// One computer's stream with recording platform objects and fixed keys for loopback.
struct Side {
  // On a port of its own, held until the test lets it go. A sender gives up after
  // `deadline` without an answer (long enough by default for no test to see it).
  explicit Side(InputPairKey key = key_of(7), std::chrono::milliseconds deadline = 10min,
                std::chrono::milliseconds hello_interval = 100ms)
      : port(held.port) {
    InputStreamContext context;
    context.confirm_deadline = deadline;
    context.hello_interval = hello_interval;
    context.capture = capture;
    context.injection = injector;
    context.settings = [this] {
      std::lock_guard lock(mutex);
      return settings;
    };
    context.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      log.push_back(line);
    };
    context.from_group = [this](const IpAddress&) { return group.load(); };
    context.trace = true;
    context.idle_release = 300ms;
    stream = std::make_unique<InputStream>(std::move(context));
    settings.input_port = port;
    stream->set_key_sources(
        {.desks_in_force = [] { return false; },
         .desk_input_keys = [](const IpAddress&) { return std::vector<InputPairKey>{}; },
         .peer_input_keys =
             [key](const IpAddress& ip) {
               return ip == IpAddress::loopback_v4() ? std::vector<InputPairKey>{key}
                                                     : std::vector<InputPairKey>{};
             }});
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& line : log) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  testing::HeldUdpPort held;
  std::uint16_t port;
  std::shared_ptr<RecordingCapture> capture = std::make_shared<RecordingCapture>();
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
  std::mutex mutex;
  InputSettings settings;
  std::vector<std::string> log;
  std::atomic<bool> group{true};
  std::unique_ptr<InputStream> stream;
};

SocketAddress loopback(std::uint16_t port) { return {IpAddress::loopback_v4(), port}; }

TEST(InputStream, ReconcilesOneHalfFromExportControllerFocusAndHandOff) {
  const auto forward = loopback(40001);
  const auto target = loopback(40002);
  struct Case {
    const char* what;
    std::optional<SocketAddress> export_target;
    std::optional<IpAddress> controller;
    std::uint8_t focus;
    bool handoff;
    std::optional<SocketAddress> sending;
    bool receiving;
    bool suppressed;
  };
  const Case cases[] = {
      {"nothing", {}, {}, kStreamNoFocus, false, {}, false, false},
      {"focus here", {}, {}, kStreamFocusHere, false, {}, true, false},
      {"focus away", {}, {}, kStreamFocusAway, false, forward, false, true},
      {"a crossing out wins over everything", target, IpAddress::v4(10, 0, 0, 9), kStreamFocusHere,
       false, target, false, true},
      {"a controller while the focus is away",
       {},
       IpAddress::v4(10, 0, 0, 9),
       kStreamFocusAway,
       false,
       {},
       true,
       false},
      {"the hand-off keeps the receiver off", {}, {}, kStreamFocusHere, true, {}, false, false},
  };
  for (const Case& c : cases) {
    Side side;
    side.stream->input_stream_peer_update(kStreamFocusAway, forward);  // remember the address
    side.stream->set_signin_handoff(c.handoff);
    side.stream->set_input_import(c.controller);
    side.stream->set_input_export(c.export_target);
    side.stream->input_stream_peer_update(c.focus, std::nullopt);
    EXPECT_EQ(side.stream->sending_to(), c.sending) << c.what;
    EXPECT_EQ(side.stream->receiving_on().has_value(), c.receiving) << c.what;
    EXPECT_EQ(side.capture->last(), c.suppressed) << c.what;
  }
}

TEST(InputStream, HandOffStopsTheReceiverUntilItEnds) {
  Side side;
  side.stream->input_stream_peer_update(kStreamFocusHere, std::nullopt);
  ASSERT_EQ(side.stream->receiving_on(), side.port);
  side.stream->set_signin_handoff(true);
  EXPECT_FALSE(side.stream->receiving_on());
  side.stream->refresh_input_stream();
  EXPECT_FALSE(side.stream->start_input_receiver(side.port, true));
  EXPECT_FALSE(side.stream->receiving_on());
  side.stream->set_signin_handoff(false);
  EXPECT_EQ(side.stream->receiving_on(), side.port);
  EXPECT_EQ(effective_input_port(80), 54322);
  EXPECT_EQ(effective_input_port(1025), 1025);
  EXPECT_EQ(effective_input_port(70000), 54322);
}

// A receiver that takes input, the focus being here, and a sender forwarding to it.
struct LoopbackPair {
  LoopbackPair() {
    receiver.stream->input_stream_peer_update(kStreamFocusHere, std::nullopt);
    receiver.held.let_go();
    sender.stream->input_stream_peer_update(kStreamFocusAway, loopback(receiver.port));
  }
  Side receiver;
  Side sender;
};

TEST(InputStream, CarriesKeysFirstAndMergedMovesAcrossLoopback) {
  LoopbackPair pair;
  Side& receiver = pair.receiver;
  Side& sender = pair.sender;
  ASSERT_EQ(sender.stream->sending_to(), loopback(receiver.port));

  std::uint32_t seq = 0;
  auto key = [&](std::uint8_t type, std::uint16_t vk) {
    sender.stream->queue_input_event({.seq = ++seq, .type = type, .vk = vk});
  };
  key(InputEvent::kKeyDown, 0x41);
  key(InputEvent::kKeyUp, 0x41);
  key(InputEvent::kKeyDown, 0x10);
  key(InputEvent::kKeyDown, 0x31);
  key(InputEvent::kKeyUp, 0x31);
  key(InputEvent::kKeyUp, 0x10);
  for (int i = 0; i < 100; ++i) {
    sender.stream->queue_input_event(
        {.seq = ++seq, .type = InputEvent::kMoveRelative, .dx = 3, .dy = -1});
  }
  ASSERT_TRUE(stream_eventually([&] {
    std::int64_t dx = 0;
    for (const auto& e : receiver.injector->events()) dx += e.type == 1 ? e.dx : 0;
    return dx == 300;
  })) << "the moves' motion arrives whole";
  auto events = receiver.injector->events();
  std::vector<std::pair<int, int>> keys;
  std::int64_t dy = 0;
  std::size_t move_packets = 0;
  for (const auto& e : events) {
    if (e.is_key()) keys.emplace_back(e.type, e.vk);
    if (e.type == InputEvent::kMoveRelative) ++move_packets, dy += e.dy;
  }
  const std::vector<std::pair<int, int>> want = {{6, 0x41}, {7, 0x41}, {6, 0x10},
                                                 {6, 0x31}, {7, 0x31}, {7, 0x10}};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(dy, -100);
  EXPECT_LE(move_packets, 100u);
  EXPECT_TRUE(sender.logged("[Input trace] out seq=1 type=6"));
  EXPECT_TRUE(receiver.logged("[Input trace] in from 127.0.0.1:"));
  EXPECT_EQ(receiver.stream->counts().injected, events.size());

  // Nothing left to inject: held keys are let go after the idle time, and again only after
  // another event was injected.
  const int before = receiver.injector->releases.load();  // the focus update released once
  ASSERT_TRUE(stream_eventually([&] { return receiver.injector->releases.load() == before + 1; }));
  key(InputEvent::kKeyDown, 0x42);
  ASSERT_TRUE(
      stream_eventually([&] { return receiver.injector->events().size() == events.size() + 1; }));
  ASSERT_TRUE(stream_eventually([&] { return receiver.injector->releases.load() == before + 2; }));
}

TEST(InputStream, ButtonsKeepTheirPlaceAmongMovesOnceAnswered) {
  LoopbackPair pair;
  Side& receiver = pair.receiver;
  Side& sender = pair.sender;
  std::uint32_t seq = 0;
  auto queue = [&](std::uint8_t type, std::int32_t dx, std::uint32_t button = 0) {
    sender.stream->queue_input_event({.seq = ++seq, .type = type, .dx = dx, .button = button});
  };
  // A key goes only where it is taken: once it arrived, the receiver has answered.
  sender.stream->queue_input_event({.seq = ++seq, .type = InputEvent::kKeyDown, .vk = 0x41});
  ASSERT_TRUE(stream_eventually([&] { return receiver.injector->events().size() == 1; }));

  // A drag: the press must land where the pointer was moved first, the release after the drag.
  queue(InputEvent::kMoveRelative, 5);
  queue(InputEvent::kButtonDown, 0, 1);
  queue(InputEvent::kMoveRelative, 7);
  queue(InputEvent::kMoveRelative, 11);
  queue(InputEvent::kButtonUp, 0, 1);
  queue(InputEvent::kMoveRelative, 13);
  ASSERT_TRUE(stream_eventually([&] {
    std::int64_t dx = 0;
    for (const auto& e : receiver.injector->events()) dx += e.type == 1 ? e.dx : 0;
    return dx == 36;
  }));
  std::vector<std::string> order;
  std::int64_t dx = 0;
  for (const auto& e : receiver.injector->events()) {
    if (e.type == InputEvent::kMoveRelative) {
      dx += e.dx;
      continue;
    }
    if (e.is_key()) continue;
    const char* what = e.type == InputEvent::kButtonDown ? "down" : "up";
    order.push_back(fmt::format("{} after {}", what, dx));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"down after 5", "up after 23"}));
}

// Sends raw datagrams from loopback to the receiver.
class Crafter {
 public:
  explicit Crafter(std::uint16_t to) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(to);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Crafter() { ::close(fd_); }
  void send(std::span<const std::uint8_t> bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  }
  void send(const InputEvent& e, const InputPairKey& key, std::int64_t minute_offset = 0) {
    InputBody body = encode_input_body(e);
    send(seal_input_packet(body, signin_packet_tag(key, body, unix_minutes_now() + minute_offset)));
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

TEST(InputStream, ReceiverDropsWhatItMustAndKeepsRunning) {
  Side receiver;
  receiver.stream->input_stream_peer_update(kStreamFocusHere, std::nullopt);
  receiver.held.let_go();
  Crafter net(receiver.port);
  const InputPairKey key = key_of(7);
  auto counts = [&] { return receiver.stream->counts(); };

  net.send({.seq = 1, .type = InputEvent::kKeyDown, .vk = 0x41}, key);
  ASSERT_TRUE(stream_eventually([&] { return counts().injected == 1; }));

  struct Case {
    const char* what;
    std::function<void()> send;
    std::uint64_t ReceiverCounts::*counter;
    const char* trace;
  };
  InputBody body = encode_input_body({.seq = 50, .type = InputEvent::kKeyDown, .vk = 0x41});
  const Case cases[] = {
      {"a replayed key-down", [&] { net.send({.seq = 1, .type = 6, .vk = 0x41}, key); },
       &ReceiverCounts::repeated, "dropped (sequence) from 127.0.0.1:"},
      {"a 38-byte datagram", [&] { net.send(std::span(body).first(38)); },
       &ReceiverCounts::short_datagrams, nullptr},
      {"a 39-byte datagram", [&] { net.send(body); }, &ReceiverCounts::no_valid_tag,
       "dropped (no valid tag) from 127.0.0.1:"},
      {"a tag two minutes old", [&] { net.send({.seq = 2, .type = 6, .vk = 0x41}, key, -2); },
       &ReceiverCounts::no_valid_tag, nullptr},
      {"a stranger's key", [&] { net.send({.seq = 3, .type = 6, .vk = 0x41}, key_of(8)); },
       &ReceiverCounts::no_valid_tag, nullptr},
      {"wrong magic under a valid tag",
       [&] {
         InputBody bad = body;
         bad[0] = 0x45;
         net.send(seal_input_packet(bad, signin_packet_tag(key, bad, unix_minutes_now())));
       },
       &ReceiverCounts::malformed, nullptr},
      {"keyboard not accepted",
       [&] {
         {
           std::lock_guard lock(receiver.mutex);
           receiver.settings.allow_keyboard = false;
         }
         net.send({.seq = 4, .type = 6, .vk = 0x41}, key);
       },
       &ReceiverCounts::refused, "dropped (from_group=true mouse=true keyboard=false)"},
      {"mouse not accepted: an absolute position too",
       [&] {
         {
           std::lock_guard lock(receiver.mutex);
           receiver.settings.allow_keyboard = true;
           receiver.settings.allow_mouse = false;
         }
         net.send({.seq = 5, .type = 2, .dx = 100, .dy = 100}, key);
       },
       &ReceiverCounts::refused, "mouse=false keyboard=true"},
      {"neither the controller nor the group",
       [&] {
         {
           std::lock_guard lock(receiver.mutex);
           receiver.settings.allow_mouse = true;
         }
         receiver.group = false;
         net.send({.seq = 6, .type = 1, .dx = 1}, key);
       },
       &ReceiverCounts::refused, "dropped (from_group=false mouse=true keyboard=true)"},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = counts().*c.counter;
    c.send();
    EXPECT_TRUE(stream_eventually([&] { return counts().*c.counter == before + 1; })) << c.what;
    if (c.trace) {
      EXPECT_TRUE(receiver.logged(c.trace)) << c.what;
    }
  }

  // A flood from one address leaves the receiver working; then the controller is accepted
  // even outside the group, and an absolute position beyond the display is held to it.
  // Sent in rounds that fit the socket buffer, so the kernel drops none of them.
  for (int round = 0; round < 50; ++round) {
    const std::uint64_t before = counts().no_valid_tag;
    for (int i = 0; i < 100; ++i) net.send(body);
    ASSERT_TRUE(stream_eventually([&] { return counts().no_valid_tag == before + 100; }));
  }
  receiver.stream->set_input_import(IpAddress::loopback_v4());
  net.send({.seq = 7, .type = InputEvent::kMoveAbsolute, .dx = 70000, .dy = -4}, key);
  ASSERT_TRUE(stream_eventually([&] { return counts().injected == 2; }));
  EXPECT_EQ(receiver.injector->events().back(),
            (InputEvent{.seq = 7, .type = InputEvent::kMoveAbsolute, .dx = 65535, .dy = 0}));
  EXPECT_EQ(counts().injected, 2u);
}

TEST(InputStream, ASenderKeepsSendingOnlyWhileItsInputIsTaken) {
  struct Case {
    const char* what;
    bool listening;                // a receiver runs at the destination
    bool in_group;                 // it takes this computer's input
    bool goes_away;                // it stops after it answered
    std::optional<bool> gives_up;  // the listener's `answered`; none: the sender keeps on
  };
  const Case cases[] = {
      {"nobody listens", false, false, false, false},
      {"the receiver does not take this computer's input", true, false, false, false},
      {"the receiver takes it", true, true, false, std::nullopt},
      {"the receiver takes it, then goes away", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Side receiver;
    receiver.group = c.in_group;
    if (c.listening) {
      receiver.stream->input_stream_peer_update(kStreamFocusHere, std::nullopt);
      receiver.held.let_go();
    }
    Side sender(key_of(7), 1s);
    std::mutex mutex;
    std::vector<std::pair<SocketAddress, bool>> gave_up;
    sender.stream->set_unconfirmed_listener([&](const SocketAddress& to, bool answered) {
      std::lock_guard lock(mutex);
      gave_up.emplace_back(to, answered);
    });
    auto given_up = [&] {
      std::lock_guard lock(mutex);
      return gave_up;
    };
    const SocketAddress destination = loopback(receiver.port);
    sender.stream->input_stream_peer_update(kStreamFocusAway, destination);
    ASSERT_EQ(sender.capture->last(), true);
    // Typed at once: it goes where it is taken, or comes back here.
    const InputEvent typed{.seq = 1, .type = InputEvent::kKeyDown, .vk = 0x41};
    sender.stream->queue_input_event(typed);
    if (c.in_group) {
      ASSERT_TRUE(stream_eventually([&] { return receiver.injector->events().size() == 1; }));
      EXPECT_EQ(receiver.injector->events().front().vk, typed.vk);
      // Answered for three times the deadline: ten hellos in the second after the key, then
      // three at the quiet pace.
      ASSERT_TRUE(stream_eventually([&] { return receiver.stream->counts().answered >= 13; }, 20s));
      if (c.goes_away) receiver.stream->stop_input_receiver();
    }
    if (!c.gives_up) {
      EXPECT_TRUE(given_up().empty());
      EXPECT_EQ(sender.stream->sending_to(), destination);
      EXPECT_EQ(sender.capture->last(), true);
      continue;
    }
    ASSERT_TRUE(stream_eventually([&] { return !given_up().empty(); }, 20s));
    EXPECT_EQ(given_up(),
              (std::vector<std::pair<SocketAddress, bool>>{{destination, *c.gives_up}}));
    EXPECT_EQ(sender.capture->last(), false) << "local input is this computer's again";
    EXPECT_EQ(sender.injector->events(),
              c.in_group ? std::vector<InputEvent>{} : std::vector<InputEvent>{typed})
        << "what nobody took happens here";
    EXPECT_FALSE(sender.stream->sending_to());
    sender.stream->refresh_input_stream();
    EXPECT_FALSE(sender.stream->sending_to()) << "nothing goes there until an input changes";
    EXPECT_EQ(sender.capture->last(), false);
    sender.stream->input_stream_peer_update(kStreamFocusAway, destination);
    EXPECT_EQ(sender.stream->sending_to(), destination) << "a new hand-over tries again";
  }
}

// A destination on a plain socket that answers every hello itself, so that a test sees the
// very datagrams a sender sends and when they arrive.
class AnsweringSocket {
 public:
  explicit AnsweringSocket(InputPairKey key) : key_(key) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
  }
  ~AnsweringSocket() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Hellos read so far.
  int hellos() const { return hellos_; }
  // Whether read() answers the hellos it reads.
  bool answering = true;

  // Reads what has arrived without waiting: answers the hellos, returns the events.
  std::vector<InputEvent> read() {
    std::vector<InputEvent> events;
    std::uint8_t bytes[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n;
    while ((n = ::recvfrom(fd_, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from),
                           &length)) > 0) {
      std::span<const std::uint8_t> datagram(bytes, static_cast<std::size_t>(n));
      if (auto hello = decode_stream_signal(datagram)) {
        ++hellos_;
        if (!answering) continue;
        InputBody body = encode_stream_signal({kStreamAnswer, hello->seq});
        InputPacket answer = tag_input_packet(key_, body, TagForm::minute_bound,
                                              unix_minutes_now());
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 length);
      } else if (auto event = decode_input_packet(datagram)) {
        events.push_back(*event);
      }
    }
    return events;
  }

 private:
  InputPairKey key_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int hellos_ = 0;
};

// A sender typing to an AnsweringSocket.
struct TypingToASocket {
  explicit TypingToASocket(std::chrono::milliseconds hello_interval = 100ms)
      : sender(key_of(7), 10min, hello_interval) {
    sender.stream->input_stream_peer_update(kStreamFocusAway, loopback(destination.port()));
  }
  void press() {
    sender.stream->queue_input_event({.seq = ++seq, .type = InputEvent::kKeyDown, .vk = 0x41});
  }
  // The first key is held until the first answer, then sent by the sender thread.
  bool first_key_arrives() {
    press();
    return eventually([&] { return !destination.read().empty(); });
  }
  AnsweringSocket destination{key_of(7)};
  Side sender;
  std::uint32_t seq = 0;
};

TEST(InputStream, OnceAnsweredAKeyLeavesBeforeQueueingReturns) {
  TypingToASocket typing;
  auto& destination = typing.destination;
  ASSERT_TRUE(typing.first_key_arrives());
  // From now on a key needs no other thread: it is on the loopback socket (which takes a
  // datagram before sendto returns) when queue_input_event returns.
  for (int i = 0; i < 20; ++i) {
    typing.press();
    auto events = destination.read();
    ASSERT_EQ(events.size(), 1u) << "key " << i;
    EXPECT_EQ(events.front().vk, 0x41);
  }
}

TEST(InputStream, AfterSilenceAKeyWaitsForAFreshAnswer) {
  // Hellos every 20 ms: an answer is fresh for three of them.
  TypingToASocket typing(20ms);
  auto& destination = typing.destination;
  ASSERT_TRUE(typing.first_key_arrives());

  // The destination falls silent for four hellos: the last answer is stale, what is typed is
  // held.
  destination.answering = false;
  const int answered_until = destination.hellos();
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(destination.read().empty());
    return destination.hellos() >= answered_until + 4;
  }));
  typing.press();
  typing.sender.stream->queue_input_event({.seq = 20, .type = InputEvent::kMoveRelative, .dx = 5});
  typing.sender.stream->queue_input_event({.seq = 21, .type = InputEvent::kButtonDown, .button = 1});
  const int asked_from = destination.hellos();
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(destination.read().empty()) << "a key went into the silence";
    return destination.hellos() >= asked_from + 2;
  }));
  EXPECT_TRUE(typing.sender.injector->events().empty()) << "still waiting, not given up";

  // It answers again: what waited goes, once and in the order typed (the click where the
  // move took the pointer).
  destination.answering = true;
  std::vector<InputEvent> arrived;
  ASSERT_TRUE(eventually([&] {
    auto events = destination.read();
    arrived.insert(arrived.end(), events.begin(), events.end());
    return arrived.size() >= 3;
  }));
  ASSERT_EQ(arrived.size(), 3u);
  EXPECT_EQ(arrived[0].vk, 0x41);
  EXPECT_EQ(arrived[1].type, InputEvent::kMoveRelative);
  EXPECT_EQ(arrived[1].dx, 5);
  EXPECT_EQ(arrived[2].type, InputEvent::kButtonDown);
}

TEST(InputStream, AReceiverUnderAFloodStillStops) {
  Side receiver;
  receiver.stream->input_stream_peer_update(kStreamFocusHere, std::nullopt);
  receiver.held.let_go();
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    Crafter net(receiver.port);
    InputBody body = encode_input_body({.seq = 1, .type = InputEvent::kKeyDown});
    while (flooding) net.send(body);
  });
  ASSERT_TRUE(stream_eventually([&] { return receiver.stream->counts().no_valid_tag > 1000; }));
  auto stopped = std::async(std::launch::async, [&] { receiver.stream->stop_input_receiver(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  flooding = false;
  flood.join();
  EXPECT_FALSE(receiver.stream->receiving_on());
}

}  // namespace
}  // namespace veldrune
