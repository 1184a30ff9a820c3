// Peer sessions on loopback: how long opening an authenticated session takes (median of every
// round), and how fast 64 MiB frames travel compared with copying the same bytes through a
// plain TCP socket in the same run. The frame figures include what a frame costs by design:
// the sender measures the text before its length goes out (a text with nothing to escape is
// then sent straight from the message), the receiver reads each body into a fresh 64 MiB
// buffer (its page faults: huge pages are asked for, which Linux grants when THP is "always"
// or "madvise"), and, for the whole request, the JSON reader scans the body and hands the
// string the body's own buffer. The plain copy parses nothing and receives into one reused
// buffer, or into a fresh one as a frame must (with and without the huge-page advice): on
// virtual machines where fresh memory is slow that is most of the difference. Frames run a
// dozen rounds so that the first round's warm-up (the pages' first mapping) does not decide
// the median.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/identity.hpp"
#include "core/net.hpp"
#include "core/peer_client.hpp"
#include "core/peer_services.hpp"
#include "core/wire.hpp"

namespace {

using namespace veldrune;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The largest body a reader accepts, as one message: {"t":"blob","p":"xxx..."}.
WireMessage big_message() {
  WireMessage m = WireMessage::create("blob");
  const std::size_t overhead = std::string(R"({"t":"blob","p":""})").size();
  m.p = std::string(kMaxFrameLength - overhead, 'x');
  return m;
}

struct Loopback {
  std::shared_ptr<const Identity> server_key = generate_identity();
  std::shared_ptr<const Identity> client_key = generate_identity();
  std::shared_ptr<PeerServices> services;
  std::optional<PeerListener> listener;

  Loopback() {
    services = PeerServices::create(
        "Bench-Server", server_key,
        [](const IpAddress&, const std::optional<std::string>&, const std::optional<std::string>&) {
          return true;
        },
        [](const std::string&, const std::string&, const IpAddress&) { return kAccessTools; });
    services->register_handler("blob", kAccessTools, [](PeerSession& s, const WireMessage&) {
      return s.send(WireMessage::create("ok"));
    });
    auto opened = services->listen(0, {});
    if (opened) listener.emplace(std::move(*opened));
  }
  ~Loopback() {
    listener.reset();
    services->wait_for_no_sessions(milliseconds(5000));
  }
  std::expected<std::unique_ptr<PeerSession>, std::string> open() {
    return open_peer_session(IpAddress::loopback_v4(), listener->port(), *client_key,
                             "Bench-Client", "Bench-Server", public_key_text(*server_key),
                             milliseconds(1000));
  }
};

double median(std::vector<double> values) {
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

void BM_PeerSessionOpen(benchmark::State& state) {
  Loopback loop;
  if (!loop.listener) return state.SkipWithError("could not listen");
  std::vector<double> rounds_ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto session = loop.open();
    if (!session) return state.SkipWithError(session.error().c_str());
    rounds_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.PauseTiming();
    session->reset();
    state.ResumeTiming();
  }
  state.counters["median_ms"] = median(rounds_ms);
}
BENCHMARK(BM_PeerSessionOpen)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole request path: encode, frame, send, read, parse and decode, then a small reply.
void BM_PeerFrame64MiB(benchmark::State& state) {
  Loopback loop;
  if (!loop.listener) return state.SkipWithError("could not listen");
  auto session = loop.open();
  if (!session) return state.SkipWithError(session.error().c_str());
  const WireMessage message = big_message();
  for (auto _ : state) {
    auto reply = peer_request(**session, message, milliseconds(30000));
    if (!reply) return state.SkipWithError(reply.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t{kMaxFrameLength});
}
BENCHMARK(BM_PeerFrame64MiB)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);

// A connected TCP pair on loopback with the session's socket options.
std::pair<UniqueFd, UniqueFd> tcp_pair() {
  auto bound = listen_tcp({IpAddress::loopback_v4(), 0});
  if (!bound) return {};
  auto client = connect_tcp({IpAddress::loopback_v4(), bound->second}, milliseconds(1000));
  if (!client) return {};
  UniqueFd server(::accept(bound->first.get(), nullptr, nullptr));
  for (int fd : {client->get(), server.get()}) {
    set_no_delay(fd);
    set_socket_timeouts(fd, milliseconds(30000));
  }
  return {std::move(*client), std::move(server)};
}

// Frames only: write_frame against read_frame_body, without parsing the body.
void BM_FrameBytes64MiB(benchmark::State& state) {
  auto [a, b] = tcp_pair();
  if (!a) return state.SkipWithError("no TCP pair");
  BufferedWriter writer(std::make_unique<SocketWriter>(std::move(a)), kSessionBufferSize);
  BufferedReader reader(std::make_unique<SocketReader>(std::move(b)), kSessionBufferSize);
  const WireMessage message = big_message();
  for (auto _ : state) {
    std::thread sender([&] { (void)write_frame(writer, message); });
    auto body = read_frame_body(reader);
    sender.join();
    if (!body) return state.SkipWithError(body.error().text.c_str());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t{kMaxFrameLength});
}
BENCHMARK(BM_FrameBytes64MiB)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the same number of bytes through a plain socket, send() and recv() in 256 KiB
// pieces. The range argument says where each round receives: into one reused buffer (0), or
// into a buffer the kernel has not handed out before, as a message that owns its bytes must,
// either plain (1) or with the huge-page advice that read_frame_body gives (2). The
// difference between 0 and 2 is what fresh memory costs on this machine.
void BM_PlainSocketCopy64MiB(benchmark::State& state) {
  auto [a, b] = tcp_pair();
  if (!a) return state.SkipWithError("no TCP pair");
  const bool fresh = state.range(0) != 0;
  const bool huge = state.range(0) == 2;
  const std::string bytes(kMaxFrameLength, 'x');
  std::string reused(kMaxFrameLength, '\0');
  for (auto _ : state) {
    std::string fresh_buffer;
    if (fresh) {
      // Sized without being written, as read_frame_body does.
      fresh_buffer.resize_and_overwrite(kMaxFrameLength, [huge](char* data, std::size_t n) {
        if (huge) ask_for_huge_pages(data, n);
        return n;
      });
    }
    std::string& received = fresh ? fresh_buffer : reused;
    std::thread sender([&] {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        ssize_t n = ::send(a.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    });
    std::size_t got = 0;
    while (got < received.size()) {
      std::size_t piece = std::min<std::size_t>(received.size() - got, kSessionBufferSize);
      ssize_t n = ::recv(b.get(), received.data() + got, piece, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    sender.join();
    if (got != received.size()) return state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t{kMaxFrameLength});
}
BENCHMARK(BM_PlainSocketCopy64MiB)
    ->ArgName("fresh_buffer")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
