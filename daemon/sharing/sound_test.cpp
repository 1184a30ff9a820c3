#include "daemon/sharing/sound.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/peers/peer_services.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

template <class Condition>
bool sound_eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Log lines, safe to add from any thread.
class Lines {
 public:
  SoundLog sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::size_t count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A device that records its calls in order and hands the test the capture callback.
class RecordingAudio final : public AudioDevice {
 public:
  Result start_sound_capture(SoundCallback callback) override {
    std::lock_guard lock(mutex_);
    events_.push_back("capture start");
    if (!fail_capture_.empty()) return std::unexpected(fail_capture_);
    callback_ = std::move(callback);
    return {};
  }
  void stop_sound_capture() override {
    std::lock_guard lock(mutex_);
    events_.push_back("capture stop");
    callback_.reset();
  }
  void play_pcm(std::uint32_t rate, std::uint16_t channels, const Bytes& pcm) override {
    std::lock_guard lock(mutex_);
    events_.push_back(fmt::format("play {} {} {}", rate, channels, pcm.size()));
    played_.insert(played_.end(), pcm.begin(), pcm.end());
  }
  void stop_playback() override {
    std::lock_guard lock(mutex_);
    events_.push_back("stop");
  }

  // Delivers one captured buffer as the device's thread would.
  void capture(std::uint32_t rate, std::uint16_t channels, const Bytes& pcm) {
    SoundCallback callback;
    {
      std::lock_guard lock(mutex_);
      callback = callback_;
    }
    if (callback) (*callback)(rate, channels, pcm);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  Bytes played() const {
    std::lock_guard lock(mutex_);
    return played_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    played_.clear();
  }
  void fail_capture_with(std::string text) {
    std::lock_guard lock(mutex_);
    fail_capture_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  Bytes played_;
  SoundCallback callback_;
  std::string fail_capture_;
};

// Loud frames (never silence): a 1 kHz tone at 48 kHz, stereo, from frame `first`.
Bytes tone(std::size_t frames, std::size_t first = 0, std::uint16_t channels = 2) {
  Bytes pcm;
  for (std::size_t f = first; f < first + frames; ++f) {
    auto value = static_cast<std::int16_t>(
        8000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(f) / 48000) + 9000);
    for (std::uint16_t c = 0; c < channels; ++c) {
      pcm.push_back(static_cast<std::uint8_t>(value & 0xFF));
      pcm.push_back(static_cast<std::uint8_t>(value >> 8));
    }
  }
  return pcm;
}

Bytes datagram(std::uint32_t seq, const Bytes& payload, std::uint32_t rate = 48000,
               std::uint8_t channels = 2) {
  Bytes out;
  append_sound_packet(out, channels, rate, seq, payload);
  return out;
}

// ---- playback ----

class PlaybackTest : public ::testing::Test {
 protected:
  void play(std::uint32_t seq, SoundTime at, const IpAddress& from = kA,
            std::uint32_t rate = 48000) {
    Bytes d = datagram(seq, tone(rate / 200), rate);
    playback_.play(from, *read_sound_packet(d), at);
  }

  static inline const IpAddress kA = IpAddress::v4(10, 0, 0, 1);
  static inline const IpAddress kB = IpAddress::v4(10, 0, 0, 2);
  const SoundTime t0_ = SoundTime{} + 1h;
  std::shared_ptr<RecordingAudio> audio_ = std::make_shared<RecordingAudio>();
  Lines log_;
  SoundPlayback playback_{audio_, log_.sink()};
};

TEST_F(PlaybackTest, TheFirstPacketPlaysAfterFortyMillisecondsOfSilence) {
  playback_.prime(kA, t0_);
  play(100, t0_ + 1ms);
  play(101, t0_ + 6ms);
  EXPECT_EQ(audio_->events(), (std::vector<std::string>{"stop", "stop", "play 48000 2 7680",
                                                        "play 48000 2 960", "play 48000 2 960"}));
  Bytes played = audio_->played();
  EXPECT_TRUE(std::all_of(played.begin(), played.begin() + 7680, [](auto b) { return b == 0; }));
  Bytes two = tone(240);
  two.insert(two.end(), two.begin(), two.end());
  EXPECT_EQ(Bytes(played.begin() + 7680, played.end()), two);
  EXPECT_EQ(playback_.stats().played, 2u);
}

TEST_F(PlaybackTest, SequenceGapsCountAsLostAndLatePacketsAreDropped) {
  playback_.prime(kA, t0_);
  struct Step {
    std::uint32_t seq;
    std::uint64_t played, lost;
  };
  SoundTime t = t0_;
  for (Step step : {Step{7, 1, 0}, Step{10, 2, 2},  // 8 and 9 lost
                    Step{7, 2, 2}, Step{10, 2, 2},  // late and repeated: dropped
                    Step{2000, 3, 1991},            // far ahead: plays, the gap counts
                    Step{5, 4, 1991}}) {            // far behind: the sender started over
    play(step.seq, t += 5ms);
    auto stats = playback_.stats();
    EXPECT_EQ(stats.played, step.played) << step.seq;
    EXPECT_EQ(stats.lost, step.lost) << step.seq;
  }
}

TEST_F(PlaybackTest, AnotherSourceFlushesAndRestartsTheSequence) {
  playback_.prime(kA, t0_);
  play(50, t0_ + 5ms);
  audio_->clear();
  // Far behind 50, but from a new source, once the first has gone quiet: it plays.
  play(9, t0_ + 5ms + 250ms, kB);
  EXPECT_EQ(audio_->events(),
            (std::vector<std::string>{"stop", "play 48000 2 7680", "play 48000 2 960"}));
  EXPECT_EQ(playback_.stats().source, kB);
  EXPECT_EQ(playback_.stats().lost, 0u);
}

// Two senders at once: the one the plan puts first (the one in use) is played throughout,
// without a flush; the other only once that one has gone quiet (silence is not sent), and
// the first takes over again as soon as it sends.
TEST_F(PlaybackTest, OfTwoSendersAtOnceTheOneInUseIsPlayed) {
  playback_.prime(kA, t0_);
  SoundTime t = t0_;
  std::uint32_t seq_a = 0, seq_b = 5000;
  auto stops = [&] {
    auto events = audio_->events();
    return std::count(events.begin(), events.end(), "stop");
  };
  struct Phase {
    const char* what;
    int packets;  // 5 ms apart
    bool a_sends, b_sends;
    IpAddress source_after;
    std::uint64_t held_back;  // of this phase
    long new_stops;           // flushes of the queue in this phase
  };
  const Phase phases[] = {
      {"both for a second", 200, true, true, kA, 200, 1},  // the first packet ends the prime
      {"a quiet: b waits 250 ms, then plays", 60, false, true, kB, 49, 1},
      {"a again: it takes over at once", 20, true, true, kA, 20, 1},
      {"both for a second more", 200, true, true, kA, 200, 0},
  };
  for (const Phase& phase : phases) {
    const auto before = playback_.stats();
    const long stops_before = stops();
    for (int i = 0; i < phase.packets; ++i) {
      t += 5ms;
      if (phase.a_sends) play(seq_a++, t, kA);
      if (phase.b_sends) play(seq_b++, t, kB);
    }
    const auto after = playback_.stats();
    EXPECT_EQ(after.source, phase.source_after) << phase.what;
    EXPECT_EQ(after.held_back - before.held_back, phase.held_back) << phase.what;
    EXPECT_EQ(stops() - stops_before, phase.new_stops) << phase.what;
    EXPECT_EQ(after.flushes, 0u) << phase.what;
  }
}

TEST_F(PlaybackTest, MoreThan150MillisecondsWaitingIsFlushed) {
  playback_.prime(kA, t0_);
  // 40 ms of prime, then 23 packets of 5 ms arriving at once: 150 ms queued, not more.
  for (std::uint32_t seq = 1; seq <= 23; ++seq) play(seq, t0_);
  EXPECT_EQ(playback_.stats().flushes, 0u);
  play(24, t0_);  // finds 155 ms waiting
  auto stats = playback_.stats();
  EXPECT_EQ(stats.flushes, 1u);
  EXPECT_EQ(stats.primes, 2u);
  EXPECT_EQ(audio_->events().back(), "play 48000 2 960");
}

TEST_F(PlaybackTest, ANewFormatRestartsTheClock) {
  playback_.prime(kA, t0_);
  play(1, t0_ + 5ms);
  audio_->clear();
  play(2, t0_ + 10ms, kA, 44100);
  EXPECT_EQ(audio_->events(),
            (std::vector<std::string>{"stop", "play 44100 2 7056", "play 44100 2 880"}));
  EXPECT_EQ(playback_.stats().lost, 0u);
}

TEST_F(PlaybackTest, StopsAfterAMinuteWithoutPackets) {
  playback_.prime(kA, t0_);
  for (std::uint32_t seq : {1u, 4u}) play(seq, t0_ + 5ms);
  playback_.idle(t0_ + 60s);
  EXPECT_TRUE(playback_.stats().playing);
  playback_.idle(t0_ + 61s);
  EXPECT_FALSE(playback_.stats().playing);
  EXPECT_EQ(log_.all(), (std::vector<std::string>{
                            "[Audio] Sound from 10.0.0.1 stopped (2 packets played, 2 lost "
                            "since start)."}));
  playback_.idle(t0_ + 200s);
  EXPECT_EQ(log_.all().size(), 1u);
}

// ---- drift between the sender's sound clock and this computer's clock ----

// Ten minutes of a sender whose sound clock runs `speed` times this computer's, delivering
// 10 ms capture buffers (two packets) up to 3 ms late, as a busy computer does.
SoundPlayback::Stats run_drift(double speed, bool correct) {
  SoundPlayback playback(std::make_shared<RecordingAudio>(), nullptr, correct);
  SoundPacker packer;
  const SoundTime t0 = SoundTime{} + 1h;
  const IpAddress source = IpAddress::v4(10, 0, 0, 1);
  playback.prime(source, t0);
  std::uint32_t jitter_state = 12345;
  std::vector<Bytes> packets;
  const Bytes buffer = tone(480);
  const double period = 0.010 / speed;
  for (std::uint64_t k = 0;; ++k) {
    jitter_state = jitter_state * 1103515245u + 12345u;
    const double jitter = static_cast<double>((jitter_state >> 16) % 3000) / 1e6;
    const double at = static_cast<double>(k) * period + jitter;
    if (at > 600) break;
    const SoundTime now = t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::duration<double>(at));
    packets.clear();
    packer.pack(48000, 2, buffer, packets);
    for (const Bytes& p : packets) playback.play(source, *read_sound_packet(p), now);
  }
  return playback.stats();
}

TEST(SoundDrift, ClocksAPerMilleApartNeedNeitherFlushNorNewPrimeWhenCorrected) {
  struct Case {
    double speed;
    const char* what;
  };
  for (Case c : {Case{1.001, "sender 0.1% fast"}, Case{0.999, "sender 0.1% slow"}}) {
    SoundPlayback::Stats left = run_drift(c.speed, false);
    SoundPlayback::Stats held = run_drift(c.speed, true);
    std::printf(
        "%s over 10 minutes: uncorrected %llu flushes and %llu primes; corrected %llu flushes, "
        "%llu primes, %llu frames dropped, %llu repeated\n",
        c.what, static_cast<unsigned long long>(left.flushes),
        static_cast<unsigned long long>(left.primes), static_cast<unsigned long long>(held.flushes),
        static_cast<unsigned long long>(held.primes),
        static_cast<unsigned long long>(held.frames_dropped),
        static_cast<unsigned long long>(held.frames_repeated));
    // Left alone, the drift empties or overfills the queue again and again.
    EXPECT_GT(left.flushes + left.primes, 5u) << c.what;
    EXPECT_EQ(held.flushes, 0u) << c.what;
    EXPECT_EQ(held.primes, 1u) << c.what;
    // 0.1% of ten minutes is 600 ms, or 28,800 frames at 48 kHz, give or take the band.
    const double net = std::abs(static_cast<double>(held.frames_dropped) -
                                static_cast<double>(held.frames_repeated));
    EXPECT_NEAR(net, 28800, 600) << c.what;
    EXPECT_EQ(held.lost, 0u);
  }
}

// ---- sending and receiving over loopback ----

// A UDP socket of the test on a loopback address.
UniqueFd udp_socket(const IpAddress& ip, std::uint16_t* port = nullptr) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t length = to_sockaddr(SocketAddress{ip, 0}, address);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  set_read_timeout(fd.get(), 5000ms);
  if (port) {
    length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    *port = from_sockaddr(address)->port;
  }
  return fd;
}

Bytes receive(int fd) {
  Bytes buffer(2048);
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return buffer;
}

void send_to(int fd, const Bytes& bytes, std::uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = to_sockaddr(SocketAddress{IpAddress::loopback_v4(), port}, address);
  ASSERT_EQ(
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), length),
      static_cast<ssize_t>(bytes.size()));
}

TEST(SoundSender, SendsFiveMillisecondPacketsToItsTargetUntilItChanges) {
  auto audio = std::make_shared<RecordingAudio>();
  Lines log;
  SoundSender sender(audio, log.sink());
  std::uint16_t port = 0;
  UniqueFd target = udp_socket(IpAddress::loopback_v4(), &port);
  const SocketAddress to{IpAddress::loopback_v4(), port};
  sender.set_sound_target(to);
  sender.set_sound_target(to);  // unchanged: nothing happens
  EXPECT_EQ(audio->events(), std::vector<std::string>{"capture start"});

  const Bytes loud = tone(500);
  audio->capture(48000, 2, loud);  // 2000 bytes: two packets, 80 bytes wait
  for (std::uint32_t seq : {0u, 1u}) {
    Bytes d = receive(target.get());
    ASSERT_EQ(d.size(), 980u);
    auto packet = read_sound_packet(d);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->seq, seq);
    EXPECT_EQ(Bytes(packet->payload.begin(), packet->payload.end()),
              Bytes(loud.begin() + seq * 960, loud.begin() + (seq + 1) * 960));
  }
  audio->capture(48000, 2, Bytes(1920, 0));  // silence: nothing, and the 80 bytes go
  audio->capture(48000, 2, tone(240, 1000));
  const Bytes next_datagram = receive(target.get());
  auto next = read_sound_packet(next_datagram);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 2u);
  EXPECT_EQ(Bytes(next->payload.begin(), next->payload.end()), tone(240, 1000));
  EXPECT_EQ(sender.totals().packets, 3u);
  EXPECT_EQ(sender.totals().bytes, 3u * 980);
  EXPECT_EQ(log.count(fmt::format("[Audio] Sending this computer's sound to 127.0.0.1:{} (48000 "
                                  "Hz, 2 ch, from PCM 16-bit 2 ch)",
                                  port)),
            1u);

  // Another target: capture stops before it starts again, and numbering goes on.
  std::uint16_t other_port = 0;
  UniqueFd other = udp_socket(IpAddress::loopback_v4(), &other_port);
  sender.set_sound_target(SocketAddress{IpAddress::loopback_v4(), other_port});
  EXPECT_EQ(audio->events(),
            (std::vector<std::string>{"capture start", "capture stop", "capture start"}));
  EXPECT_EQ(log.count("[Audio] Stopped sending sound (3 packets, 0.00 MB since start)."), 1u);
  audio->capture(48000, 6, tone(240, 0, 6));
  const Bytes wide_datagram = receive(other.get());
  auto wide = read_sound_packet(wide_datagram);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->seq, 3u);
  EXPECT_EQ(wide->channels, 2);
  EXPECT_EQ(log.count("(48000 Hz, 2 ch, from PCM 16-bit 6 ch)"), 1u);

  sender.set_sound_target(std::nullopt);
  EXPECT_EQ(audio->events().back(), "capture stop");
  EXPECT_EQ(sender.target(), std::nullopt);
  audio->capture(48000, 2, loud);  // a late buffer after the stop sends nothing
  EXPECT_EQ(sender.totals().packets, 4u);
}

TEST(SoundSender, ReportsWhyItCannotCapture) {
  Lines log;
  const SocketAddress to{IpAddress::loopback_v4(), 9};
  {
    SoundSender without_device(nullptr, log.sink());
    without_device.set_sound_target(to);
    EXPECT_EQ(log.count("[Audio] Cannot capture this computer's sound: not supported here"), 1u);
  }
  auto audio = std::make_shared<RecordingAudio>();
  audio->fail_capture_with("the sound server is gone");
  SoundSender sender(audio, log.sink());
  sender.set_sound_target(to);
  EXPECT_EQ(log.count("[Audio] Cannot capture this computer's sound: the sound server is gone"),
            1u);
  EXPECT_EQ(sender.target(), std::nullopt);
  sender.set_sound_target(to);  // a later plan tries again
  EXPECT_EQ(log.count("the sound server is gone"), 2u);
}

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accept_->replace({IpAddress::loopback_v4()});
    receiver_.start(0);
    ASSERT_TRUE(receiver_.running());
    port_ = receiver_.port();
    ASSERT_NE(port_, 0);
  }
  std::uint64_t played() { return receiver_.playback().stats().played; }

  std::shared_ptr<RecordingAudio> audio_ = std::make_shared<RecordingAudio>();
  std::shared_ptr<SoundAcceptList> accept_ = std::make_shared<SoundAcceptList>();
  Lines log_;
  SoundReceiver receiver_{accept_, std::make_shared<SoundPlayback>(audio_, log_.sink()),
                          log_.sink()};
  std::uint16_t port_ = 0;
  UniqueFd accepted_ = udp_socket(IpAddress::loopback_v4());
  UniqueFd stranger_ = udp_socket(IpAddress::v4(127, 0, 0, 2));
};

TEST_F(ReceiverTest, PlaysTheAcceptedSenderThroughAFloodOfEverythingElse) {
  EXPECT_EQ(log_.count(fmt::format("[Audio] Playing sound from the computer on screen through "
                                   "this computer's speakers (UDP {}).",
                                   port_)),
            1u);
  receiver_.start(0);  // already running: nothing happens
  EXPECT_EQ(log_.count("[Audio] Playing sound"), 1u);

  Bytes good = datagram(1, tone(240));
  Bytes bad_version = good;
  bad_version[4] = 2;
  const std::vector<Bytes> junk = {Bytes(19, 'V'), bad_version, datagram(1, tone(240), 7999),
                                   Bytes(good.begin(), good.end() - 2), good};
  for (std::uint32_t seq = 1; seq <= 40; ++seq) {
    for (int i = 0; i < 25; ++i) {
      send_to(stranger_.get(), junk[i % junk.size()], port_);
      if (i % 5 == 0) send_to(accepted_.get(), junk[(i / 5) % 4], port_);
    }
    send_to(accepted_.get(), datagram(seq, tone(240, seq * 240)), port_);
    ASSERT_TRUE(sound_eventually([&] { return played() == seq; })) << seq;
  }
  EXPECT_EQ(receiver_.playback().stats().lost, 0u);
  EXPECT_EQ(log_.count("[Audio] Receiving sound from 127.0.0.1 (48000 Hz, 2 ch)."), 1u);
  EXPECT_EQ(log_.count("[Audio] Ignoring sound from 127.0.0.2: it isn't the computer on screen."),
            1u);
  // One line a minute per address, whatever was wrong with the later ones.
  EXPECT_EQ(log_.count("[Audio] Ignoring sound from 127.0.0.1: a 19-byte packet that isn't "
                       "Veldrune sound."),
            1u);
  EXPECT_EQ(log_.count("Ignoring sound from"), 2u);
}

TEST_F(ReceiverTest, AFloodFromEverNewSourcesAddsOnlyAFewLinesAMinute) {
  // More sources than the addresses remembered, in rounds small enough that no datagram is
  // dropped: the accepted sender's datagram played ends each round, so the round was seen.
  constexpr int kRounds = 24, kPerRound = 25;
  for (std::uint32_t round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      UniqueFd forged = udp_socket(IpAddress::v4(127, 1, static_cast<std::uint8_t>(round),
                                                 static_cast<std::uint8_t>(1 + i)));
      ASSERT_TRUE(forged) << round << " " << i;
      send_to(forged.get(), Bytes(19, 'V'), port_);
    }
    send_to(accepted_.get(), datagram(round, tone(240, round * 240)), port_);
    ASSERT_TRUE(sound_eventually([&] { return played() == round; })) << round;
  }
  EXPECT_GE(log_.count("Ignoring sound from 127.1."), 1u);
  EXPECT_LE(log_.count("Ignoring sound from"), kPeerLinesPerMinute);
}

TEST_F(ReceiverTest, OnlyWhileThePlanAcceptsTheSender) {
  send_to(accepted_.get(), datagram(1, tone(240)), port_);
  ASSERT_TRUE(sound_eventually([&] { return played() == 1; }));
  // As start_audio hands over a new plan: its list, then its first sender primed.
  accept_->replace({IpAddress::v4(127, 0, 0, 2)});
  receiver_.playback().prime(IpAddress::v4(127, 0, 0, 2), std::chrono::steady_clock::now());
  send_to(accepted_.get(), datagram(2, tone(240)), port_);
  send_to(stranger_.get(), datagram(1, tone(240)), port_);
  ASSERT_TRUE(sound_eventually([&] { return played() == 2; }));
  EXPECT_EQ(receiver_.playback().stats().source, IpAddress::v4(127, 0, 0, 2));
  EXPECT_EQ(log_.count("[Audio] Ignoring sound from 127.0.0.1: it isn't the computer on screen."),
            1u);
}

TEST_F(ReceiverTest, StoppingEndsThePlaybackAtOnceAndAStartListensAgain) {
  send_to(accepted_.get(), datagram(1, tone(240)), port_);
  ASSERT_TRUE(sound_eventually([&] { return played() == 1; }));
  receiver_.stop();
  EXPECT_FALSE(receiver_.running());
  ASSERT_TRUE(sound_eventually([&] { return !receiver_.playback().stats().playing; }, 500ms));
  EXPECT_EQ(audio_->events().back(), "stop");
  receiver_.start(0);
  ASSERT_TRUE(receiver_.running());
  send_to(accepted_.get(), datagram(2, tone(240)), receiver_.port());
  EXPECT_TRUE(sound_eventually([&] { return played() == 2; }));
}

}  // namespace
}  // namespace veldrune
