// Pasting copied files with both computers in one process, over a socket pair: what the
// copying and the pasting code cost without a network between them. Prints files/s for
// 10,000 small files and MB/s for one 256 MiB file, beside `cp -r` of the same tree.
#include <fmt/format.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "copy_floor.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/sharing/clip_files.hpp"

namespace fs = std::filesystem;
using namespace veldrune;
using SteadyClock = std::chrono::steady_clock;
using veldrune::bench::cp_seconds;

namespace {

const IpAddress kCopierIp = IpAddress::v4(10, 0, 0, 5);

class Pair {
 public:
  explicit Pair(const fs::path& root) {
    ClipFilesParts copier;
    copier.data_dir = root / "copier";
    copier.own_names = [] { return std::pair<std::string, std::string>("copier", "Copier"); };
    copier_ = ClipFiles::create(copier);
    for (auto& r : copier_->handlers()) handlers_[r.name] = r.handler;
    ClipFilesParts paster;
    paster.data_dir = root / "paster";
    paster.find_peer = [](const std::string&) {
      PeerInfo peer;
      peer.node_id = "copier";
      peer.address = SocketAddress{kCopierIp, 9};
      return std::optional(peer);
    };
    paster.open_session = [this](const PeerInfo&) { return open(); };
    paster_ = ClipFiles::create(paster);
  }
  ~Pair() {
    for (auto& t : servers_) t.join();
  }

  double paste_seconds(const fs::path& copied) {
    auto offer = copier_->register_local_copy({copied.string()});
    if (!offer) return -1;
    const auto start = SteadyClock::now();
    auto pasted = paster_->paste(*offer, kCopierIp);
    if (!pasted) {
      std::fprintf(stderr, "paste failed: %s\n", pasted.error().c_str());
      return -1;
    }
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  }

 private:
  std::expected<std::unique_ptr<PeerSession>, std::string> open() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected("");
    auto client = PeerSession::over_socket(UniqueFd(fds[0]), IpAddress::loopback_v4(), true);
    auto server = PeerSession::over_socket(UniqueFd(fds[1]), kCopierIp, false);
    if (!client || !server) return std::unexpected(std::string("no session"));
    (*client)->establish("copier", "key", kAccessClipboard);
    servers_.emplace_back([this, server = std::shared_ptr<PeerSession>(std::move(*server))] {
      server->establish("paster", "key", kAccessClipboard);
      for (;;) {
        auto request = server->receive();
        if (!request || request->t == "bye") break;
        if (!handlers_.at(request->t)(*server, *request)) break;
      }
      server->say_bye();
    });
    return std::move(*client);
  }

  std::shared_ptr<ClipFiles> copier_, paster_;
  std::map<std::string, PeerHandler> handlers_;
  std::vector<std::thread> servers_;
};

}  // namespace

int main() {
  veldrune::testing::TempDir dir;
  const fs::path small = dir / "Small";
  const std::string body(4096, 's');
  for (int d = 0; d < 100; ++d) {
    const fs::path folder = small / fmt::format("d{:03}", d);
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) std::ofstream(folder / fmt::format("f{:03}.txt", f)) << body;
  }
  const fs::path big = dir / "big.bin";
  {
    std::string block(1 << 20, 'b');
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 256; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  Pair pair(dir.path());
  const double small_paste = pair.paste_seconds(small);
  const double small_cp = cp_seconds(small, dir / "cp-small");
  const double big_paste = pair.paste_seconds(big);
  const double big_cp = cp_seconds(big, dir / "cp-big.bin");
  std::printf("in one process over a socket pair\n");
  std::printf("  10,000 files of 4 KiB: paste %7.0f files/s   cp -r %7.0f files/s\n",
              10000 / small_paste, 10000 / small_cp);
  std::printf("  one 256 MiB file:      paste %7.0f MB/s      cp -r %7.0f MB/s\n",
              268.435456 / big_paste, 268.435456 / big_cp);
  return 0;
}
