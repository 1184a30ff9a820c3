// Sound sharing over real sound servers: two engines on the desktop platform, each in its own
// namespace and with a PulseAudio server of its own whose only output is a null sink. A tone
// played into A's output comes out of B's output at the same pitch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/linux/testing/pulse_server.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Left-channel samples of raw 48 kHz stereo s16le.
std::vector<std::int16_t> left_channel(const std::string& raw) {
  std::vector<std::int16_t> left;
  for (std::size_t i = 0; i + 3 < raw.size(); i += 4) {
    left.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[i]) |
                                             (static_cast<std::uint8_t>(raw[i + 1]) << 8)));
  }
  return left;
}

// The longest run of samples with no quiet stretch longer than 10 ms in it.
std::pair<std::size_t, std::size_t> loudest_run(const std::vector<std::int16_t>& samples) {
  std::pair<std::size_t, std::size_t> best{0, 0};
  std::size_t start = 0, last_loud = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(static_cast<int>(samples[i])) < 2000) {
      if (in_run && i - last_loud > 480) in_run = false;
      continue;
    }
    if (!in_run) start = i;
    in_run = true;
    last_loud = i;
    if (last_loud - start > best.second - best.first) best = {start, last_loud};
  }
  return best;
}

double frequency_of(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  return crossings / 2.0 / (static_cast<double>(to - from) / 48000);
}

TEST(SoundOverPulseAudio, AToneIntoOneComputersOutputComesOutOfTheOthers) {
  for (const char* program : {"pulseaudio", "paplay", "parec", "sox"}) {
    if (!have_program(program)) GTEST_SKIP() << program << " is not installed";
  }
  PulseServer server_a, server_b;
  ASSERT_TRUE(server_a.ok()) << server_a.error();
  ASSERT_TRUE(server_b.ok()) << server_b.error();
  auto rig = Rig::create(2);
  ASSERT_TRUE(rig) << rig.error();
  RigHost& a = (*rig)->host(0);
  RigHost& b = (*rig)->host(1);
  for (auto [host, server] : {std::pair{&a, &server_a}, std::pair{&b, &server_b}}) {
    host->box().unset_env("VELDRUNE_TEST_PLATFORM");  // the desktop platform, without a display
    host->box().set_env("PULSE_SERVER", server->address());
  }
  fs::create_directories(a.box().config_dir());
  fs::create_directories(b.box().config_dir());
  std::ofstream(a.box().config_path()) << R"({"MonitorGroupOverride":"room-a"})";
  std::ofstream(b.box().config_path())
      << R"({"MonitorGroupOverride":"room-b","PlaySharedAudioHere":true})";

  std::vector<Child> engines;
  for (RigHost* host : {&a, &b}) engines.push_back(host->start_engine());
  for (RigHost* host : {&a, &b}) ASSERT_TRUE(host->box().wait_until_listening());
  const std::string b_id = node_id_of(b);
  ASSERT_TRUE(eventually(
      [&] {
        return listed_computers(a).contains(b_id) && listed_computers(b).contains(node_id_of(a));
      },
      15s));
  // Sound goes only between computers that accept each other.
  auto allowed = allow_each_other(a, b, "tools");
  ASSERT_TRUE(allowed) << allowed.error();
  ASSERT_TRUE(b.box().wait_for_log("[Audio] Playing sound from the computer on screen", 15s))
      << b.box().log_text();
  ASSERT_EQ(a.client({"send", "set_sound_speakers:" + b_id}).status, 0);
  ASSERT_TRUE(a.box().wait_for_log("[Audio] Sending this computer's sound to " + b.address(), 15s))
      << a.box().log_text();

  const fs::path wav = server_a.folder() / "tone.wav";
  const fs::path recorded = server_b.folder() / "recorded.raw";
  Env env = a.box().env();
  ASSERT_EQ(run_command({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(), "synth",
                         "3", "sine", "1000", "vol", "0.5"},
                        env)
                .status,
            0);
  Child recorder({"parec", "--server=" + server_b.address(), "--device=nullsink.monitor", "--raw",
                  "--format=s16le", "--rate=48000", "--channels=2"},
                 env, recorded, server_b.folder() / "parec.err");
  Child player({"paplay", "--server=" + server_a.address(), wav.string()}, env,
               server_a.folder() / "paplay.out", server_a.folder() / "paplay.err");

  std::vector<std::int16_t> left;
  std::pair<std::size_t, std::size_t> run;
  const bool heard = eventually(
      [&] {
        left = left_channel(read_text(recorded));
        run = loudest_run(left);
        return run.second - run.first > 48000;  // a whole second of the tone
      },
      20s);
  recorder.signal(SIGTERM);
  recorder.wait_for(5s);
  player.signal(SIGTERM);
  player.wait_for(5s);
  ASSERT_TRUE(heard) << "loudest stretch " << (run.second - run.first) << " samples\n"
                     << b.box().log_text();
  EXPECT_NEAR(frequency_of(left, run.first, run.second), 1000, 15);

  for (std::size_t i = 0; i < engines.size(); ++i) {
    (*rig)->host(i).client({"send", "quit"});
    EXPECT_EQ(engines[i].wait_for(10s), 0);
  }
}

}  // namespace
}  // namespace veldrune::testing
