// Floods that a computer on the network can aim at this one, against the engine's own sound
// receiver and install page, in a private network namespace of this process: what each costs
// in log bytes a minute, and whether one address's slow connections keep others out of the
// install page.
//
// Baselines from the same run: the flood's own count (a line per forged source or per broken
// request is what an unlimited log writes), and the install page with no share per address and
// the longer head deadline it had, under the same slow connections.
// Prints figures; asserts nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net.hpp"
#include "daemon/sharing/install_page.hpp"
#include "daemon/sharing/sound.hpp"
#include "private_network.hpp"

namespace {

using namespace std::chrono_literals;
using veldrune::IpAddress;
using veldrune::SocketAddress;
using veldrune::UniqueFd;
using BenchClock = std::chrono::steady_clock;

// Bytes a line takes in agent.log: "[HH:MM:SS.mmm] " before it and a newline after.
struct LogMeter {
  std::atomic<std::uint64_t> lines{0}, bytes{0};
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      ++lines;
      bytes += line.size() + 16;
    };
  }
};

UniqueFd socket_from(int type, const IpAddress& source) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_storage from{};
  const socklen_t length = veldrune::to_sockaddr({source, 0}, from);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), length) != 0) return {};
  return fd;
}

bool connect_to(int fd, std::uint16_t port) {
  sockaddr_storage to{};
  const socklen_t length = veldrune::to_sockaddr({IpAddress::loopback_v4(), port}, to);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0;
}

IpAddress source_number(std::uint32_t n) {
  return IpAddress::v4(127, static_cast<std::uint8_t>(1 + n / 62500 % 250),
                       static_cast<std::uint8_t>(n / 250 % 250),
                       static_cast<std::uint8_t>(1 + n % 250));
}

double per_minute(std::uint64_t count, BenchClock::duration took) {
  return static_cast<double>(count) * 60.0 / std::chrono::duration<double>(took).count();
}

// A sound card that plays nothing: only the receiver's own work is measured.
class SilentAudio : public veldrune::AudioDevice {
 public:
  veldrune::Result start_sound_capture(veldrune::SoundCallback) override { return {}; }
  void stop_sound_capture() override {}
  void play_pcm(std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>&) override {}
  void stop_playback() override {}
};

// Sound datagrams from ever new sources, none of them the computer on screen.
void forged_sound_sources(std::chrono::seconds window) {
  using namespace veldrune;
  LogMeter log;
  auto accept = std::make_shared<SoundAcceptList>();
  accept->replace({IpAddress::loopback_v4()});
  SoundReceiver receiver(accept,
                         std::make_shared<SoundPlayback>(std::make_shared<SilentAudio>(), nullptr),
                         log.sink());
  receiver.start(0);
  const std::uint64_t start_lines = log.lines.load();
  const std::uint64_t start_bytes = log.bytes.load();
  const std::vector<std::uint8_t> datagram(980, 'V');
  std::uint32_t sent = 0;
  const auto started = BenchClock::now();
  while (BenchClock::now() - started < window) {
    UniqueFd fd = socket_from(SOCK_DGRAM, source_number(sent));
    sockaddr_storage to{};
    const socklen_t length = to_sockaddr({IpAddress::loopback_v4(), receiver.port()}, to);
    if (fd && ::sendto(fd.get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), length) > 0) {
      ++sent;
    }
  }
  const auto took = BenchClock::now() - started;
  receiver.stop();
  const std::uint64_t lines = log.lines.load() - start_lines;
  const std::uint64_t bytes = log.bytes.load() - start_bytes;
  std::printf("sound, forged sources: %u datagrams from %u sources in %.1f s\n", sent, sent,
              std::chrono::duration<double>(took).count());
  std::printf(
      "  log: %llu lines, %.0f bytes/min (a line per source would be %.0f bytes/min)\n",
      static_cast<unsigned long long>(lines), per_minute(bytes, took),
      per_minute(static_cast<std::uint64_t>(sent) * (bytes / std::max<std::uint64_t>(lines, 1)),
                 took));
}

veldrune::InstallPageOptions page_options(LogMeter& log) {
  veldrune::InstallPageOptions options;
  options.machine_name = "Bench";
  options.log = log.sink();
  options.first_port = 0;
  options.listen_address = IpAddress::loopback_v4();
  return options;
}

// Connections that send half a request and are cut with a reset.
void broken_page_requests(std::chrono::seconds window) {
  using namespace veldrune;
  LogMeter log;
  auto page = start_install_page(page_options(log));
  if (!page) return;
  const std::uint16_t port = install_page_port(**page);
  std::uint32_t sent = 0;
  const auto started = BenchClock::now();
  while (BenchClock::now() - started < window) {
    UniqueFd fd = socket_from(SOCK_STREAM, source_number(sent % 4));
    if (!fd || !connect_to(fd.get(), port)) continue;
    (void)::send(fd.get(), "GET / HT", 8, MSG_NOSIGNAL);
    linger cut{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
    ++sent;
  }
  const auto took = BenchClock::now() - started;
  stop_install_page(**page);
  std::printf("install page, broken requests: %u in %.1f s\n", sent,
              std::chrono::duration<double>(took).count());
  std::printf("  log: %llu lines, %.0f bytes/min (a line per request would be %.0f lines/min)\n",
              static_cast<unsigned long long>(log.lines.load()), per_minute(log.bytes.load(), took),
              per_minute(sent, took));
}

// Twenty slow connections from one address, kept up as the page cuts them; meanwhile twenty
// requests from another address, one every two seconds: how many are answered.
void slow_connections(const char* name, std::size_t per_address, std::chrono::milliseconds limit) {
  using namespace veldrune;
  LogMeter log;
  auto options = page_options(log);
  options.max_per_address = per_address;
  options.request_limit = limit;
  auto page = start_install_page(options);
  if (!page) return;
  const std::uint16_t port = install_page_port(**page);
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> slow_made{0};
  std::thread attacker([&] {
    std::vector<UniqueFd> slow;
    while (!done.load()) {
      std::erase_if(slow, [](const UniqueFd& fd) {
        char byte;
        return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
      });
      while (slow.size() < 20) {
        UniqueFd fd = socket_from(SOCK_STREAM, IpAddress::v4(127, 0, 0, 2));
        if (!fd || !connect_to(fd.get(), port)) break;
        (void)::send(fd.get(), "GET / HTTP/1.1\r\nHost: x", 23, MSG_NOSIGNAL);
        slow.push_back(std::move(fd));
        ++slow_made;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(1s);
  int answered = 0;
  constexpr int kTries = 20;
  for (int i = 0; i < kTries; ++i) {
    UniqueFd fd = socket_from(SOCK_STREAM, IpAddress::loopback_v4());
    if (fd && connect_to(fd.get(), port)) {
      set_read_timeout(fd.get(), 2s);
      const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
      (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
      char head[16] = {};
      if (::recv(fd.get(), head, 12, MSG_WAITALL) == 12 &&
          std::string(head, 12) == "HTTP/1.1 200") {
        ++answered;
      }
    }
    std::this_thread::sleep_for(2s);
  }
  done = true;
  attacker.join();
  stop_install_page(**page);
  std::printf(
      "install page, %s: %d of %d requests answered beside 20 slow connections "
      "(%u slow connections made)\n",
      name, answered, kTries, slow_made.load());
}

}  // namespace

int main() {
  if (!veldrune::bench::enter_private_network()) {
    std::printf(
        "hostile_load_bench needs a private network namespace of its own (run it as "
        "root)\n");
    return 1;
  }
  int seconds = 20;
  if (const char* secs = std::getenv("VELDRUNE_BENCH_FLOOD_SECS")) seconds = std::atoi(secs);
  const std::chrono::seconds window(seconds);
  forged_sound_sources(window);
  broken_page_requests(window);
  slow_connections("no share per address, 15 s head deadline (before)",
                   veldrune::kMaxPageConnections, 15s);
  slow_connections("a share per address, short head deadline (now)",
                   veldrune::kMaxPageConnectionsPerAddress, veldrune::kRequestHeadLimit);
  return 0;
}
