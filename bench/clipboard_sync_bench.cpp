// Clipboard sharing between two engines on the test platform, each in its own network
// namespace on one bridge. Prints figures with their floors from the same run; asserts
// nothing.
//
//   text:   10 MiB of copied text, from the moment the copying engine picks it up to the
//           moment it is on the other computer's clipboard (median of 10), beside a plain TCP
//           transfer of 10 MiB over the same bridge; also from writing the copy to readable,
//           which adds the wait for the watcher's next look (every 0.5 s).
//   input:  round trips of 55-byte UDP packets across the bridge (what an input packet
//           crosses), idle and while the text rounds run.
//   paste:  one 1 GiB file and 10,000 small files fetched on paste, beside `cp -r` of the same
//           tree in the same run.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "copy_floor.hpp"
#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"
#include "tests/harness/rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using veldrune::UniqueFd;
using veldrune::bench::cp_seconds;
using veldrune::testing::Child;
using veldrune::testing::eventually;
using veldrune::testing::read_text;
using veldrune::testing::Rig;
using veldrune::testing::RigHost;

namespace {

constexpr std::size_t kTextSize = 10 << 20;
constexpr int kTextRounds = 10;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  if (!veldrune::write_file_atomic(path, bytes))
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

// Milliseconds of the day of the log line's "[HH:MM:SS.mmm]" stamp.
double stamp_ms(std::string_view line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(std::string(line.substr(0, 14)).c_str(), "[%d:%d:%d.%d]", &h, &m, &s, &ms) != 4) {
    return -1;
  }
  return ((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms;
}

// The stamp of the n-th (from 0) line of the host's log that contains the text; -1 if none.
double nth_stamp(const RigHost& host, const std::string& text, std::size_t n) {
  const std::string log = host.box().log_text();
  std::size_t at = 0;
  for (std::size_t seen = 0;; ++seen, ++at) {
    at = log.find(text, at);
    if (at == std::string::npos) return -1;
    if (seen == n) break;
  }
  return stamp_ms(std::string_view(log).substr(log.rfind('\n', at) + 1));
}

std::size_t count_in_log(const RigHost& host, const std::string& text) {
  return host.box().log_count(text);
}

sockaddr_in address_of(const RigHost& host, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, host.address().c_str(), &out.sin_addr);
  return out;
}

// A plain TCP transfer of `size` bytes from A to B over the bridge, in milliseconds.
double plain_transfer_ms(RigHost& a, RigHost& b, std::size_t size) {
  auto listener = b.socket(SOCK_STREAM);
  auto client = a.socket(SOCK_STREAM);
  if (!listener || !client) return -1;
  sockaddr_in at = address_of(b, 45123);
  int on = 1;
  ::setsockopt(listener->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener->get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener->get(), 1) != 0) {
    return -1;
  }
  const std::string payload(size, 'x');
  const auto start = Clock::now();
  std::thread receiver([&] {
    UniqueFd connection(::accept(listener->get(), nullptr, nullptr));
    std::vector<char> buffer(1 << 20);
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  if (::connect(client->get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    std::string_view rest = payload;
    while (!rest.empty()) {
      ssize_t n = ::send(client->get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  receiver.join();
  return ms_since(start);
}

// Round trips of 55-byte datagrams from A to an echo on B, one every 2 ms while `running`.
class UdpPinger {
 public:
  UdpPinger(RigHost& a, RigHost& b) {
    auto echo = b.socket(SOCK_DGRAM);
    auto ping = a.socket(SOCK_DGRAM);
    if (!echo || !ping) return;
    echo_ = std::move(*echo);
    ping_ = std::move(*ping);
    sockaddr_in at = address_of(b, 45124);
    if (::bind(echo_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    target_ = at;
    ok_ = true;
  }

  // Pings until the flag clears; the round trips in microseconds.
  std::vector<double> run(const std::atomic<bool>& running) {
    std::vector<double> rtts;
    if (!ok_) return rtts;
    std::atomic<bool> echoing{true};
    std::thread echo([&] {
      char buffer[64];
      while (echoing.load()) {
        pollfd p{echo_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(echo_.get(), buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) {
          ::sendto(echo_.get(), buffer, static_cast<std::size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&from), length);
        }
      }
    });
    char packet[55] = {};
    while (running.load()) {
      const auto sent = Clock::now();
      ::sendto(ping_.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&target_),
               sizeof target_);
      pollfd p{ping_.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) == 1 && ::recv(ping_.get(), packet, sizeof packet, 0) > 0) {
        rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
      std::this_thread::sleep_until(sent + 2ms);
    }
    echoing = false;
    echo.join();
    return rtts;
  }

 private:
  UniqueFd echo_, ping_;
  sockaddr_in target_{};
  bool ok_ = false;
};

std::vector<double> ping_for(UdpPinger& pinger, std::chrono::milliseconds how_long) {
  std::atomic<bool> running{true};
  std::thread stopper([&] {
    std::this_thread::sleep_for(how_long);
    running = false;
  });
  auto rtts = pinger.run(running);
  stopper.join();
  return rtts;
}

// Copies the files on A (its clipboard file list) and waits until B has pasted them; the
// paste's seconds by B's log (from the offer to "Fetched"), or -1.
double paste_seconds(RigHost& b, const fs::path& a_clip, const std::vector<fs::path>& copied,
                     std::size_t round) {
  std::string list;
  for (const auto& p : copied) list += p.string() + "\n";
  write_bytes(a_clip / "files.txt", list);
  if (!eventually([&] { return count_in_log(b, "[Clipboard] Fetched ") > round; }, 600s)) {
    std::fprintf(stderr, "the paste did not finish:\n%s\n", b.box().log_text().c_str());
    return -1;
  }
  const double start = nth_stamp(b, "[FakePlatform] clipboard files offered:", round);
  const double end = nth_stamp(b, "[Clipboard] Fetched ", round);
  return (end - start) / 1000.0;
}

}  // namespace

int main() {
  auto rig = Rig::create(2);
  if (!rig) {
    std::fprintf(stderr, "no rig of network namespaces here (needs root): %s\n",
                 rig.error().c_str());
    return 1;
  }
  RigHost& a = (*rig)->host(0);
  RigHost& b = (*rig)->host(1);
  const fs::path a_clip = a.box().home() / "clip";
  const fs::path b_clip = b.box().home() / "clip";
  for (RigHost* host : {&a, &b}) {
    const fs::path dir = host->box().home() / "clip";
    host->box().set_env("VELDRUNE_TEST_CLIP_TEXT", (dir / "copy.txt").string());
    host->box().set_env("VELDRUNE_TEST_CLIP_FILES_FROM", (dir / "files.txt").string());
    host->box().set_env("VELDRUNE_TEST_CLIP_OUT", (dir / "out").string());
    host->box().set_env("VELDRUNE_TEST_AUTOPASTE", "1");
  }
  auto started = veldrune::testing::start_engines_that_meet(**rig);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::vector<Child> engines = std::move(*started);
  a.client({"allow", veldrune::testing::node_id_of(b), "monitor"});
  b.client({"allow", veldrune::testing::node_id_of(a), "monitor"});
  for (RigHost* host : {&a, &b}) {
    if (!host->box().wait_for_log("[ClipboardSync] Peer list updated: 1 peer(s).", 15s)) {
      std::fprintf(stderr, "the computers never became clipboard peers\n");
      return 1;
    }
  }

  // ---- 10 MiB of text ----
  std::vector<double> floor_ms;
  for (int i = 0; i < kTextRounds; ++i) floor_ms.push_back(plain_transfer_ms(a, b, kTextSize));

  UdpPinger pinger(a, b);
  std::vector<double> idle_rtt = ping_for(pinger, 2s);
  std::atomic<bool> pinging{true};
  std::vector<double> busy_rtt;
  std::thread ping_thread([&] { busy_rtt = pinger.run(pinging); });

  std::vector<double> transfer_ms, copy_to_readable_ms;
  const std::string copied_line =
      fmt::format("[FakePlatform] clipboard copied ({} chars)", kTextSize);
  const std::string set_line = fmt::format("[FakePlatform] clipboard set ({} chars)", kTextSize);
  std::mt19937 random(7);
  for (int round = 0; round < kTextRounds; ++round) {
    std::string text(kTextSize, ' ');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    const auto written = Clock::now();
    write_bytes(a_clip / "copy.txt", text);
    const std::string head = text.substr(0, 64);
    if (!eventually(
            [&] {
              std::ifstream in(b_clip / "out" / "text", std::ios::binary);
              std::string got(64, '\0');
              return in.read(got.data(), 64) && got == head;
            },
            30s)) {
      std::fprintf(stderr, "round %d never arrived:\n%s\n", round, a.box().log_text().c_str());
      return 1;
    }
    copy_to_readable_ms.push_back(ms_since(written));
    const double picked = nth_stamp(a, copied_line, static_cast<std::size_t>(round));
    const double applied = nth_stamp(b, set_line, static_cast<std::size_t>(round));
    transfer_ms.push_back(applied - picked);
  }
  pinging = false;
  ping_thread.join();

  std::printf("clipboard text, 10 MiB, median of %d\n", kTextRounds);
  std::printf("  picked up on A -> on B's clipboard: %8.1f ms   (goal <= 150 ms)\n",
              median(transfer_ms));
  std::printf("  floor, plain TCP of 10 MiB A -> B:  %8.1f ms\n", median(floor_ms));
  std::printf(
      "  copy written -> readable on B:      %8.1f ms   (adds the wait for the 0.5 s look)\n",
      median(copy_to_readable_ms));
  std::printf("55-byte UDP round trips A -> B -> A (the input packets' path)\n");
  std::printf("  idle:                    p50 %7.0f us   p99 %7.0f us   (%zu)\n",
              percentile(idle_rtt, 0.5), percentile(idle_rtt, 0.99), idle_rtt.size());
  std::printf("  during the text rounds:  p50 %7.0f us   p99 %7.0f us   (%zu)\n",
              percentile(busy_rtt, 0.5), percentile(busy_rtt, 0.99), busy_rtt.size());

  // ---- pasting files ----
  const fs::path big_dir = a.box().home() / "Big";
  {
    std::string block(1 << 20, '\0');
    for (char& c : block) c = static_cast<char>(random());
    fs::create_directories(big_dir);
    std::ofstream out(big_dir / "one.bin", std::ios::binary);
    for (int i = 0; i < 1024; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const fs::path small_dir = a.box().home() / "Small";
  {
    std::string body(4096, 's');
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = small_dir / fmt::format("d{:03}", d);
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        std::ofstream(folder / fmt::format("f{:03}.txt", f), std::ios::binary) << body;
      }
    }
  }
  const double big_paste = paste_seconds(b, a_clip, {big_dir / "one.bin"}, 0);
  const double big_cp = cp_seconds(big_dir, b.box().home() / "cp-big");
  const double small_paste = paste_seconds(b, a_clip, {small_dir}, 1);
  const double small_cp = cp_seconds(small_dir, b.box().home() / "cp-small");

  std::printf("paste of one 1 GiB file\n");
  std::printf("  paste:   %7.2f s  %8.1f MB/s\n", big_paste, 1073.741824 / big_paste);
  std::printf("  cp -r:   %7.2f s  %8.1f MB/s\n", big_cp, 1073.741824 / big_cp);
  std::printf("paste of 10,000 files of 4 KiB in 100 folders\n");
  std::printf("  paste:   %7.2f s  %8.0f files/s\n", small_paste, 10000 / small_paste);
  std::printf("  cp -r:   %7.2f s  %8.0f files/s\n", small_cp, 10000 / small_cp);

  for (std::size_t i = 0; i < 2; ++i) {
    (*rig)->host(i).client({"send", "quit"});
    engines[i].wait_for(10s);
  }
  return 0;
}
