// Sound sharing while it streams: the time from a captured buffer being handed over to the
// moment its first frame is heard, and the CPU of the sending and of the receiving side. The
// sender and the receiver are the engine's own, talking UDP over loopback in a private network
// namespace of this process; the sound devices are stand-ins that stamp every frame, and the
// playback stand-in plays at the sample rate as a sound card does.
//
// Floors from the same run: the 40 ms of silence playback starts with, one datagram's trip
// over loopback, the capture stand-in's own CPU with nothing sending, and an idle receiver.
// Prints figures; asserts nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/sharing/sound.hpp"
#include "private_network.hpp"
#include "proc_stats.hpp"

namespace {

using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;
using veldrune::AudioDevice;
using veldrune::Result;
using veldrune::SoundCallback;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFramesPerBuffer = 480;  // 10 ms
constexpr std::uint32_t kCounterBase = 30000;

// Nanoseconds this thread of this process has run.
long long thread_cpu_ns(pid_t tid) {
  std::string text =
      veldrune::bench::read_all("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  return text.empty() ? -1 : std::atoll(text.c_str());
}

std::optional<pid_t> thread_named(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = veldrune::bench::read_all(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return std::atoi(entry.path().filename().c_str());
  }
  return std::nullopt;
}

// Capture that numbers its frames in the samples, and playback that reads the numbers back.
class StampingAudio final : public AudioDevice {
 public:
  ~StampingAudio() override { stop_sound_capture(); }

  Result start_sound_capture(SoundCallback callback) override {
    stop_sound_capture();
    stop_ = false;
    thread_ = std::thread([this, callback] { capture_loop(callback); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [&] { return capture_tid_ != 0; });
    return {};
  }
  void stop_sound_capture() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void play_pcm(std::uint32_t rate, std::uint16_t channels,
                const std::vector<std::uint8_t>& pcm) override {
    const auto now = BenchClock::now();
    const auto length = std::chrono::duration_cast<BenchClock::duration>(
        std::chrono::duration<double>(double(pcm.size()) / (rate * channels * 2)));
    std::lock_guard lock(mutex_);
    const BenchClock::time_point heard = device_end_ && *device_end_ > now ? *device_end_ : now;
    device_end_ = heard + length;
    auto sample = [&](std::size_t i) {
      return static_cast<std::int16_t>(pcm[i * 2] | (pcm[i * 2 + 1] << 8));
    };
    if (pcm.size() < 4 || sample(0) == 0) return;  // the silence playback starts with
    const std::uint64_t frame =
        std::uint64_t(sample(1) - 1) * kCounterBase + std::uint64_t(sample(0) - 1);
    const std::uint64_t buffer = frame / kFramesPerBuffer;
    if (buffer < handed_over_.size()) {
      latencies_ms_.push_back(
          std::chrono::duration<double, std::milli>(heard - handed_over_[buffer]).count());
    }
  }
  void stop_playback() override {
    std::lock_guard lock(mutex_);
    device_end_.reset();
  }

  pid_t capture_tid() {
    std::lock_guard lock(mutex_);
    return capture_tid_;
  }
  std::vector<double> take_latencies() {
    std::lock_guard lock(mutex_);
    return std::exchange(latencies_ms_, {});
  }

 private:
  void capture_loop(SoundCallback callback) {
    {
      std::lock_guard lock(mutex_);
      capture_tid_ = ::gettid();
    }
    started_.notify_all();
    std::vector<std::uint8_t> buffer;
    std::uint64_t frame = 0;
    auto next = BenchClock::now();
    for (;;) {
      next += 10ms;
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, next, [&] { return stop_; })) return;
      }
      buffer.clear();
      for (std::uint32_t f = 0; f < kFramesPerBuffer; ++f, ++frame) {
        for (std::uint64_t value :
             {frame % kCounterBase + 1, frame / kCounterBase % kCounterBase + 1}) {
          buffer.push_back(static_cast<std::uint8_t>(value & 0xFF));
          buffer.push_back(static_cast<std::uint8_t>(value >> 8));
        }
      }
      {
        std::lock_guard lock(mutex_);
        handed_over_.push_back(BenchClock::now());
      }
      (*callback)(kRate, 2, buffer);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, started_;
  bool stop_ = false;
  pid_t capture_tid_ = 0;
  std::thread thread_;
  std::vector<BenchClock::time_point> handed_over_;
  std::optional<BenchClock::time_point> device_end_;
  std::vector<double> latencies_ms_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// One 980-byte datagram's trip over loopback, median of many, in microseconds.
double loopback_trip_us() {
  using veldrune::IpAddress;
  using veldrune::SocketAddress;
  int in = ::socket(AF_INET, SOCK_DGRAM, 0), out = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage address{};
  socklen_t length = veldrune::to_sockaddr(SocketAddress{IpAddress::loopback_v4(), 0}, address);
  ::bind(in, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(in, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<std::uint8_t> datagram(980, 1);
  std::vector<double> trips;
  for (int i = 0; i < 2000; ++i) {
    auto start = BenchClock::now();
    ::sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
             length);
    ::recv(in, datagram.data(), datagram.size(), 0);
    trips.push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - start).count());
  }
  ::close(in);
  ::close(out);
  return percentile(trips, 0.5);
}

double percent_of_core(long long ns, std::chrono::duration<double> wall) {
  return double(ns) / 1e9 / wall.count() * 100;
}

}  // namespace

int main() {
  using namespace veldrune;
  if (!veldrune::bench::enter_private_network()) {
    std::printf("sound_bench needs a private network namespace of its own (run it as root)\n");
    return 1;
  }
  int seconds = 20;
  if (const char* secs = std::getenv("VELDRUNE_BENCH_SOUND_SECS")) seconds = std::atoi(secs);
  const auto window = std::chrono::seconds(seconds);

  // Floors: the capture stand-in with nothing sending, and a receiver with nothing arriving.
  long long capture_floor_ns = 0, receiver_floor_ns = 0;
  {
    auto audio = std::make_shared<StampingAudio>();
    auto accept = std::make_shared<SoundAcceptList>();
    SoundReceiver idle(accept, std::make_shared<SoundPlayback>(audio, nullptr), nullptr);
    idle.start(0);
    auto nothing = std::make_shared<
        std::function<void(std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>&)>>(
        [](std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>&) {});
    audio->start_sound_capture(nothing);
    const pid_t receiver_tid = thread_named("Veldrune audio ").value_or(0);
    const long long capture0 = thread_cpu_ns(audio->capture_tid());
    const long long receiver0 = thread_cpu_ns(receiver_tid);
    std::this_thread::sleep_for(window);
    capture_floor_ns = thread_cpu_ns(audio->capture_tid()) - capture0;
    receiver_floor_ns = thread_cpu_ns(receiver_tid) - receiver0;
    audio->stop_sound_capture();
  }
  const double trip_us = loopback_trip_us();

  // Streaming: the engine's sender and receiver between the two stand-ins.
  auto audio = std::make_shared<StampingAudio>();
  auto accept = std::make_shared<SoundAcceptList>();
  accept->replace({IpAddress::loopback_v4()});
  auto playback = std::make_shared<SoundPlayback>(audio, nullptr);
  SoundReceiver receiver(accept, playback, nullptr);
  receiver.start(0);
  playback->prime(IpAddress::loopback_v4(), BenchClock::now());
  SoundSender sender(audio, nullptr);
  sender.set_sound_target(SocketAddress{IpAddress::loopback_v4(), receiver.port()});
  std::this_thread::sleep_for(2s);  // past the first prime and the drift corrector's learning
  audio->take_latencies();
  const pid_t receiver_tid = thread_named("Veldrune audio ").value_or(0);
  const long long capture0 = thread_cpu_ns(audio->capture_tid());
  const long long receiver0 = thread_cpu_ns(receiver_tid);
  const auto start = BenchClock::now();
  std::this_thread::sleep_for(window);
  const std::chrono::duration<double> wall = BenchClock::now() - start;
  const long long capture_ns = thread_cpu_ns(audio->capture_tid()) - capture0;
  const long long receiver_ns = thread_cpu_ns(receiver_tid) - receiver0;
  std::vector<double> latencies = audio->take_latencies();
  const auto sent = sender.totals();
  sender.set_sound_target(std::nullopt);
  receiver.stop();
  const auto stats = playback->stats();

  std::printf(
      "sound streaming for %.0f s: %llu packets sent, %llu played, %llu lost, %llu flushes\n",
      wall.count(), static_cast<unsigned long long>(sent.packets),
      static_cast<unsigned long long>(stats.played), static_cast<unsigned long long>(stats.lost),
      static_cast<unsigned long long>(stats.flushes));
  std::printf(
      "capture to playback: median %.1f ms, p99 %.1f ms over %zu packets "
      "(floor: 40.0 ms of priming silence + %.1f us loopback trip)\n",
      percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.size(), trip_us);
  std::printf("sender CPU: %.3f%% of one core (capture stand-in alone: %.3f%%)\n",
              percent_of_core(capture_ns, wall), percent_of_core(capture_floor_ns, window));
  std::printf("receiver CPU: %.3f%% of one core (idle receiver: %.3f%%)\n",
              percent_of_core(receiver_ns, wall), percent_of_core(receiver_floor_ns, window));
  return 0;
}
