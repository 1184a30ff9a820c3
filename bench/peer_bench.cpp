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
//
// Peak memory: a real engine in a network namespace of its own, and a computer the user allowed
// sending it one frame of the largest size. The figure is how far the engine's resident memory
// peaked above where it stood (VmHWM, restarted from VmRSS just before), beside the frame's own
// size, the least any reader that keeps the frame must hold. Three bodies: one long text (as
// clipboard data comes), a folder index of short paths (the densest message computers send),
// and "[[],[],..." (what no computer sends; refused once it would cost more than its bound).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/net.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/peer_client.hpp"
#include "core/peers/peer_services.hpp"
#include "core/huge_pages.hpp"
#include "core/peers/wire.hpp"
#include "tests/harness/fake_computer.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/rig.hpp"

namespace {

using namespace veldrune;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace vt = veldrune::testing;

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

// One engine and one computer it allows Tools, made at the first use and kept for every body.
struct TrustedPeerRig {
  std::unique_ptr<vt::Rig> rig;
  vt::Child engine;
  std::optional<vt::FakeComputer> peer;
  std::string engine_id;
  std::string error;

  TrustedPeerRig() {
    auto made = vt::Rig::create(2);
    if (!made) {
      error = made.error();
      return;
    }
    rig = std::move(*made);
    vt::RigHost& host = rig->host(0);
    engine = host.start_engine();
    if (!host.box().wait_until_listening()) {
      error = "the engine did not start: " + host.box().log_text();
      return;
    }
    if (!vt::eventually([&] { return !(engine_id = vt::node_id_of(host)).empty(); },
                        milliseconds(15000))) {
      error = "no node id";
      return;
    }
    peer.emplace(rig->host(1), "trusted-pc");
    if (!vt::eventually([&] { return vt::listed_computers(host).contains("trusted-pc"); },
                        milliseconds(15000)) ||
        host.client({"allow", "trusted-pc", "tools"}).status != 0 ||
        !vt::eventually(
            [&] {
              auto access = peer->granted(host, engine_id);
              return access && (*access & kAccessTools) != 0;
            },
            milliseconds(10000))) {
      error = "the computer was not allowed Tools";
    }
  }
  ~TrustedPeerRig() {
    if (engine.started() && engine.running()) {
      (void)rig->host(0).client({"send", "quit"});
      if (!engine.wait_for(milliseconds(10000))) engine.signal(SIGKILL);
    }
  }
};

std::unique_ptr<TrustedPeerRig> trusted_rig;

enum class Body { text, folder_index, empty_lists };

// One frame of exactly kMaxFrameLength bytes, length included.
std::string largest_frame(Body shape) {
  const std::size_t body_size = kMaxFrameLength - 4;
  std::string body;
  body.reserve(body_size);
  switch (shape) {
    case Body::text:
      body = R"({"t":"blob","p":")";
      body.append(body_size - body.size() - 2, 'x');
      body += "\"}";
      break;
    case Body::folder_index: {
      body = R"({"t":"index","f":"none","files":{)";
      for (std::size_t n = 0;; ++n) {
        std::string entry =
            fmt::format(R"({}"d{:03}/f{:07}.txt":{{"s":{},"m":{},"o":"trusted-pc"}})",
                        n == 0 ? "" : ",", n % 1000, n, 1000 + n, 133700000000000000 + n);
        if (body.size() + entry.size() + 2 > body_size) break;
        body += entry;
      }
      body += "}}";
      body.append(body_size - body.size(), ' ');
      break;
    }
    case Body::empty_lists:
      body = R"({"t":"blob","layout":{"a":[[])";
      while (body.size() + 3 + 3 <= body_size) body += ",[]";
      body += "]}}";
      body.append(body_size - body.size(), ' ');
      break;
  }
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(body.size() >> (24 - 8 * i));
  return frame + body;
}

void BM_EnginePeakMemoryForTheLargestFrame(benchmark::State& state) {
  if (!trusted_rig) trusted_rig = std::make_unique<TrustedPeerRig>();
  TrustedPeerRig& setup = *trusted_rig;
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  const auto shape = static_cast<Body>(state.range(0));
  const std::string frame = largest_frame(shape);
  const pid_t pid = setup.engine.pid();
  long before_kib = 0, peak_kib = 0, after_kib = 0;
  std::string ended;
  for (auto _ : state) {
    auto session = setup.peer->open_session(setup.rig->host(0), setup.engine_id, "Tools");
    if (!session) return state.SkipWithError(session.error().c_str());
    (*session)->set_timeouts(milliseconds(60000));
    if (!vt::restart_peak_memory(pid)) return state.SkipWithError("cannot restart VmHWM");
    before_kib = vt::memory_kib(pid, "VmRSS").value_or(0);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
    if (auto sent = (*session)->write_raw({bytes, frame.size()}); !sent || !(*session)->flush()) {
      return state.SkipWithError("the frame was not sent");
    }
    // A reply, or the end of the session when the engine refused the frame.
    auto reply = (*session)->receive();
    ended = reply ? reply->t + " " + reply->err.value_or("") : "closed: " + reply.error().text;
    peak_kib = vt::memory_kib(pid, "VmHWM").value_or(0);
    // What the engine gives back once it is done with the frame (the next body starts there).
    vt::eventually(
        [&] { return vt::memory_kib(pid, "VmRSS").value_or(0) < before_kib + 16 * 1024; },
        milliseconds(10000));
    after_kib = vt::memory_kib(pid, "VmRSS").value_or(0);
  }
  const double frame_mib = kMaxFrameLength / double(1 << 20);
  const double peak_mib = (peak_kib - before_kib) / 1024.0;
  state.counters["frame_MiB"] = frame_mib;
  state.counters["rss_before_MiB"] = before_kib / 1024.0;
  state.counters["peak_above_MiB"] = peak_mib;
  state.counters["x_frame"] = peak_mib / frame_mib;
  state.counters["rss_after_MiB"] = after_kib / 1024.0;
  state.SetLabel(ended);
}
BENCHMARK(BM_EnginePeakMemoryForTheLargestFrame)
    ->ArgName("body")  // 0 text, 1 folder index, 2 empty lists
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  trusted_rig.reset();
  benchmark::Shutdown();
}
