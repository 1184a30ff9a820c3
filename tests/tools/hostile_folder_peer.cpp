// A computer that offers one shared folder and answers with what no honest computer sends:
// paths outside the folder or into ignored places, names with NUL, an entry of more than
// 2^40 bytes, and a file it stops sending half-way by ending itself.
//
// It announces itself with heartbeats like an engine, proves its identity in peer sessions
// and grants every computer Tools access. Run inside a test network namespace only:
//   hostile_folder_peer DATA_DIR NODE_ID [MANY]
// DATA_DIR keeps its identity key between runs. Each "get" of the big file prints the line
// "mid-file" on standard output before the process ends.
//
// With MANY, its index lists that many files instead, each in a folder of its own, and every
// "get" is refused; its folder generation changes with every heartbeat. Each reading of its
// folder list prints "listed" and the milliseconds of a steady clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/discovery/heartbeat.hpp"
#include "core/json.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/peer_services.hpp"
#include "core/peers/wire.hpp"
#include "core/time.hpp"

namespace veldrune {
namespace {

constexpr const char* kFolderId = "evil1";
constexpr std::int64_t kBigSize = 8 << 20;
constexpr std::int64_t kTime = 1'600'000'000'000'000'000;  // 2020-09-13, in index units

std::string entry(std::int64_t size) {
  return "{\"s\":" + std::to_string(size) + ",\"m\":" + std::to_string(kTime) + ",\"o\":\"H\"}";
}

std::string index_text() {
  std::string files;
  for (const char* bad :
       {"../outside.txt", "/abs.txt", "a//b.txt", ".git/hooks/post-commit", ".git/config",
        "src/.git/HEAD", "node_modules/x.js", "ok/../../escape.txt", "nul\\u0000name.txt",
        "c:drive.txt", "back\\\\slash.txt", ".veldrune-tmp-0123456789ab", "half.crdownload"}) {
    files += "\"" + std::string(bad) + "\":" + entry(4) + ",";
  }
  files += "\"giant.bin\":" + entry((std::int64_t{1} << 40) + 1) + ",";
  files += "\"good.txt\":" + entry(4) + ",";
  files += "\"zz-big.bin\":" + entry(kBigSize);
  return "{\"t\":\"index\",\"files\":{" + files + "}}";
}

// `count` files that all fail, each in a folder of its own.
std::string failing_index_text(int count) {
  std::string files;
  for (int i = 0; i < count; ++i) {
    if (i > 0) files += ",";
    // As long as entries of an honest index: a denser one is refused whole by the decoder.
    files += "\"folder " + std::to_string(i) + "/a file that never arrives.txt\":" + entry(4);
  }
  return "{\"t\":\"index\",\"files\":{" + files + "}}";
}

long steady_ms() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

IoResult<> send_text_frame(PeerSession& session, const std::string& text) {
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
  frame += text;
  if (auto w =
          session.write_raw({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
      !w) {
    return w;
  }
  return session.flush();
}

IoResult<> send_file(PeerSession& session, std::int64_t size, std::int64_t send) {
  WireMessage reply = WireMessage::create("file");
  reply.size = size;
  reply.mtime = kTime;
  if (auto sent = session.send(reply); !sent) return sent;
  std::string bytes(static_cast<std::size_t>(send), 'b');
  if (auto w =
          session.write_raw({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      !w) {
    return w;
  }
  return session.flush();
}

IoResult<> answer_get(PeerSession& session, const WireMessage& request) {
  const std::string path = request.p.value_or("");
  if (path == "good.txt") return send_file(session, 4, 4);
  if (path == "giant.bin") return send_file(session, (std::int64_t{1} << 40) + 1, 0);
  if (path == "zz-big.bin") {
    (void)send_file(session, kBigSize, kBigSize / 8);
    std::printf("mid-file\n");
    std::fflush(stdout);
    ::_exit(9);  // gone half-way, as a computer switched off mid-transfer
  }
  // Anything else was never offered honestly: the test checks that it is never asked.
  std::printf("asked %s\n", path.c_str());
  std::fflush(stdout);
  return session.send(WireMessage::error("no such file"));
}

void announce_forever(PeerInfo self, bool changing) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDefaultDiscoveryPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  for (long beat = 8;; ++beat) {
    PeerInfo heartbeat = self;
    heartbeat.timestamp_utc = utc_now_ticks();
    if (changing) heartbeat.folders_gen = std::to_string(1'000'000'000'000'000 + beat);
    const std::string text = fitted_heartbeat_text(heartbeat);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

int run(const std::string& data_dir, const std::string& node_id, int many) {
  auto identity = load_or_create_identity(data_dir).identity;
  auto services = PeerServices::create(
      node_id, identity,
      [](const IpAddress&, const std::optional<std::string>&, const std::optional<std::string>&) {
        return true;
      },
      [](const std::string&, const std::string&, const IpAddress&) { return kAccessTools; });
  services->register_handler("folders", kAccessTools, [many](PeerSession& s, const WireMessage&) {
    if (many > 0) {
      std::printf("listed %ld\n", steady_ms());
      std::fflush(stdout);
    }
    return send_text_frame(s, std::string("{\"t\":\"folders\",\"folders\":[{\"id\":\"") +
                                  kFolderId + "\",\"label\":\"Evil\",\"gen\":" +
                                  std::to_string(many > 0 ? steady_ms() : 7) + "}]}");
  });
  auto index =
      std::make_shared<const std::string>(many > 0 ? failing_index_text(many) : index_text());
  services->register_handler("index", kAccessTools, [index](PeerSession& s, const WireMessage&) {
    return send_text_frame(s, *index);
  });
  if (many > 0) {
    services->register_handler("get", kAccessTools, [](PeerSession& s, const WireMessage&) {
      return s.send(WireMessage::error("cannot read file"));
    });
  } else {
    services->register_handler("get", kAccessTools, answer_get);
  }
  auto listener = services->listen(0, {});
  if (!listener) {
    std::fprintf(stderr, "cannot listen: %s\n", listener.error().c_str());
    return 1;
  }
  PeerInfo self = default_heartbeat(utc_now_ticks());
  self.node_id = node_id;
  self.machine_name = "hostile";
  self.services_port = listener->port();
  self.node_key = public_key_text(*identity);
  self.folders_gen = "0000000000000007";
  std::printf("listening %u\n", listener->port());
  std::fflush(stdout);
  announce_forever(self, many > 0);
  return 0;
}

}  // namespace
}  // namespace veldrune

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: hostile_folder_peer DATA_DIR NODE_ID [MANY]\n");
    return 2;
  }
  return veldrune::run(argv[1], argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
}
