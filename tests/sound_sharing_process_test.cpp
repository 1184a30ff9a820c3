// Sound sharing between computers on one LAN, each engine in its own namespace, on the test
// platform's scripted capture and recording playback: the sound of one computer plays on the
// other's speakers, in order, after the 40 ms prime; silence is not sent; a computer the
// sound plan does not name (one the player never accepted) is not heard; and turning a sender
// into a player stops capture first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One play_pcm call of the recording device.
struct Chunk {
  unsigned rate = 0, channels = 0;
  std::vector<std::int16_t> samples;
  bool silent() const {
    return std::all_of(samples.begin(), samples.end(), [](std::int16_t s) { return s == 0; });
  }
  int peak() const {
    int peak = 0;
    for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return peak;
  }
};

// What the host's recording device was given, in order.
std::vector<Chunk> played_chunks(const fs::path& sound_dir) {
  std::istringstream lines(read_text(sound_dir / "played.txt"));
  const std::string pcm = read_text(sound_dir / "played.pcm");
  std::vector<Chunk> chunks;
  std::size_t at = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    std::size_t bytes = 0;
    Chunk chunk;
    if (!(words >> word) || word != "play" || !(words >> chunk.rate >> chunk.channels >> bytes)) {
      continue;
    }
    if (at + bytes > pcm.size()) break;
    for (std::size_t i = at; i + 1 < at + bytes; i += 2) {
      chunk.samples.push_back(static_cast<std::int16_t>(
          static_cast<std::uint8_t>(pcm[i]) | (static_cast<std::uint8_t>(pcm[i + 1]) << 8)));
    }
    at += bytes;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

constexpr std::size_t kPrimeSamples = 1920 * 2;  // 40 ms of 48 kHz stereo

bool is_prime(const Chunk& c) { return c.samples.size() == kPrimeSamples && c.silent(); }

// The stretches of the tone, one a round of the sender's script: each begins after a prime,
// since the queue runs dry in the sender's 300 ms of silence, with the tone at its quietest
// step. A sender held up for longer than the 40 ms a prime covers (a loaded machine) lets the
// queue run dry within the tone as well; the tone then goes on at the step it was at, and that
// prime stays inside the stretch.
std::vector<std::vector<Chunk>> bursts_of(const std::vector<Chunk>& chunks) {
  std::vector<std::vector<Chunk>> bursts;
  bool after_prime = false;
  int last_peak = 0;
  for (const Chunk& c : chunks) {
    if (is_prime(c)) {
      after_prime = true;
      continue;
    }
    if (after_prime && (bursts.empty() || c.peak() + 50 < last_peak)) bursts.emplace_back();
    after_prime = false;
    if (bursts.empty()) continue;
    bursts.back().push_back(c);
    last_peak = c.peak();
  }
  return bursts;
}

// Zero crossings of the left channel per second, halved: the tone's frequency.
double frequency_of(const std::vector<Chunk>& burst) {
  std::vector<std::int16_t> left;
  for (const Chunk& c : burst) {
    for (std::size_t i = 0; i < c.samples.size(); i += 2) left.push_back(c.samples[i]);
  }
  int crossings = 0;
  for (std::size_t i = 1; i < left.size(); ++i) {
    crossings += (left[i - 1] < 0) != (left[i] < 0);
  }
  return crossings / 2.0 / (static_cast<double>(left.size()) / 48000);
}

std::size_t line_of(const std::string& text, const std::string& part) {
  std::size_t at = text.find(part);
  return at == std::string::npos ? std::string::npos
                                 : std::count(text.begin(), text.begin() + at, '\n');
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(SoundSharing, TheSoundOfOneComputerPlaysOnAnothersSpeakers) {
  auto rig = Rig::create(4);
  ASSERT_TRUE(rig) << rig.error();
  RigHost& a = (*rig)->host(0);  // sends its sound to B
  RigHost& b = (*rig)->host(1);  // plays shared sound
  RigHost& c = (*rig)->host(2);  // sends to B too, but shares a monitor with D and is not on
  RigHost& d = (*rig)->host(3);  // screen, so B's plan does not name it
  auto sound_dir = [](RigHost& host) { return host.box().home() / "sound"; };
  for (RigHost* host : {&a, &b, &c}) {
    host->box().set_env("VELDRUNE_TEST_SOUND_DIR", sound_dir(*host).string());
  }
  // A rising 1 kHz tone in five steps of 100 ms, then 300 ms of silence, over and over.
  std::string rising;
  for (int step = 1; step <= 5; ++step)
    rising += "tone 1000 100 " + std::to_string(2000 * step) + "\n";
  write_file(sound_dir(a) / "capture.txt", rising + "silence 300\nloop\n");
  write_file(sound_dir(c) / "capture.txt", "tone 500 1000 20000\nloop\n");
  write_file(a.box().config_path(), R"({"MonitorGroupOverride":"room-a"})");
  write_file(b.box().config_path(),
             R"({"MonitorGroupOverride":"room-b","PlaySharedAudioHere":true})");
  write_file(
      c.box().config_path(),
      R"({"DetectedMonitorFingerprint":"edid:desk","IsDetectedMonitorFingerprintVerified":true})");
  write_file(d.box().config_path(), R"({"DetectedMonitorFingerprint":"edid:desk"})");

  // B knows D before it hears of C, so C is never taken for the only computer at its monitor.
  std::vector<Child> engines;
  for (RigHost* host : {&b, &d}) engines.push_back(host->start_engine());
  for (RigHost* host : {&b, &d}) ASSERT_TRUE(host->box().wait_until_listening());
  ASSERT_TRUE(eventually([&] { return listed_computers(b).contains(node_id_of(d)); }, 15s));
  for (RigHost* host : {&a, &c}) engines.push_back(host->start_engine());
  for (RigHost* host : {&a, &c}) ASSERT_TRUE(host->box().wait_until_listening());
  const std::string b_id = node_id_of(b);
  ASSERT_TRUE(eventually(
      [&] { return listed_computers(a).contains(b_id) && listed_computers(c).contains(b_id); },
      15s));
  // Sound goes only between computers that accept each other: A and B do; C accepts B, but B
  // never accepted C.
  ASSERT_TRUE(eventually([&] { return listed_computers(b).contains(node_id_of(a)); }, 15s));
  auto allowed = allow_each_other(a, b, "tools");
  ASSERT_TRUE(allowed) << allowed.error();
  ASSERT_EQ(c.client({"allow", b_id, "tools"}).status, 0);
  for (RigHost* host : {&a, &c}) {
    ASSERT_EQ(host->client({"send", "set_sound_speakers:" + b_id}).status, 0);
  }

  ASSERT_TRUE(a.box().wait_for_log("[Audio] Sending this computer's sound to " + b.address() +
                                       ":54325 (48000 Hz, 2 ch, from PCM 16-bit 2 ch)",
                                   15s))
      << a.box().log_text();
  ASSERT_TRUE(b.box().wait_for_log(
      "[Audio] Receiving sound from " + a.address() + " (48000 Hz, 2 ch).", 15s))
      << b.box().log_text();
  ASSERT_TRUE(c.box().wait_for_log("[Audio] Sending this computer's sound to " + b.address(), 15s))
      << c.box().log_text();
  ASSERT_TRUE(b.box().wait_for_log(
      "[Audio] Ignoring sound from " + c.address() + ": it isn't the computer on screen.", 15s))
      << b.box().log_text();

  // Four whole bursts of A's sound on B's recording device.
  std::vector<std::vector<Chunk>> bursts;
  ASSERT_TRUE(eventually(
      [&] {
        bursts = bursts_of(played_chunks(sound_dir(b)));
        return bursts.size() >= 6;
      },
      20s))
      << read_text(sound_dir(b) / "played.txt").substr(0, 2000);

  const std::vector<Chunk> chunks = played_chunks(sound_dir(b));
  ASSERT_TRUE(is_prime(chunks.front())) << "the first sound is the 40 ms prime";
  // The first and the last burst may be cut; the others are whole.
  for (std::size_t i = 1; i + 1 < bursts.size(); ++i) {
    const auto& burst = bursts[i];
    // 500 ms of tone in 5 ms packets: 200 a second. A packet may be a frame longer or
    // shorter where the clocks' drift is taken out.
    EXPECT_NEAR(static_cast<double>(burst.size()), 100, 2) << "burst " << i;
    int previous_peak = 0;
    for (const Chunk& chunk : burst) {
      EXPECT_NEAR(static_cast<double>(chunk.samples.size()), 480, 2);
      EXPECT_EQ(chunk.rate, 48000u);
      EXPECT_EQ(chunk.channels, 2u);
      EXPECT_FALSE(chunk.silent()) << "silence is not sent";
      EXPECT_LE(chunk.peak(), 10001) << "C's louder tone was played";
      // In order: the tone only grows within a burst.
      EXPECT_GE(chunk.peak() + 50, previous_peak) << "burst " << i;
      previous_peak = chunk.peak();
    }
    EXPECT_NEAR(frequency_of(burst), 1000, 20) << "burst " << i;
  }
  EXPECT_EQ(b.box().log_text().find("[Audio] Receiving sound from " + c.address()),
            std::string::npos);
  EXPECT_EQ(b.box().log_count("[Audio] Ignoring sound from " + c.address()), 1u)
      << "one line a minute however many packets";

  // A turns from sending to playing: capture stops before the receiver starts.
  const std::string a_id = node_id_of(a);
  ASSERT_EQ(a.client({"send", "set_play_shared_audio:true"}).status, 0);
  ASSERT_EQ(a.client({"send", "set_sound_speakers:" + a_id}).status, 0);
  ASSERT_TRUE(a.box().wait_for_log("[Audio] Playing sound from the computer on screen", 15s))
      << a.box().log_text();
  const std::string a_log = a.box().log_text();
  const std::size_t stopped = line_of(a_log, "[FakePlatform] sound capture stopped");
  ASSERT_NE(stopped, std::string::npos) << a_log;
  EXPECT_LT(stopped, line_of(a_log, "[Audio] Playing sound from the computer on screen"));
  // Every packet on the wire is a 20-byte header and 960 bytes of sound.
  const std::string totals = "[Audio] Stopped sending sound (";
  std::istringstream numbers(a_log.substr(a_log.find(totals) + totals.size()));
  double packets = 0, megabytes = 0;
  std::string word;
  numbers >> packets >> word >> megabytes;  // "N packets, X MB"
  ASSERT_GT(packets, 0);
  EXPECT_NEAR(megabytes * 1e6 / packets, 980, 10);

  for (std::size_t i = 0; i < engines.size(); ++i) {
    RigHost& host = *std::vector<RigHost*>{&b, &d, &a, &c}[i];
    host.client({"send", "quit"});
    EXPECT_EQ(engines[i].wait_for(10s), 0);
  }
}

}  // namespace
}  // namespace veldrune::testing
