#include "daemon/sharing/install_page.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "core/net.hpp"
#include "core/threads.hpp"
#include "daemon/crash.hpp"

namespace veldrune {

InstallPage::~InstallPage() { stop_install_page(*this); }

std::expected<std::unique_ptr<InstallPage>, std::string> start_install_page(
    const std::string&, std::function<void(const std::string&)>, std::uint16_t first_port) {
  for (std::uint16_t port : {first_port, std::uint16_t{54326}}) {
    auto bound = listen_tcp({IpAddress::v4(0, 0, 0, 0), port});
    if (!bound) continue;
    auto page = std::unique_ptr<InstallPage>(new InstallPage());
    page->listener_ = std::move(bound->first);
    page->port_ = bound->second;
    page->thread_ = std::thread(&InstallPage::accept_loop, page.get());
    return page;
  }
  return std::unexpected(kNoInstallPagePort);
}

void stop_install_page(InstallPage& page) {
  if (page.stop_.exchange(true)) return;
  // Ends the accept at once without the network (a wake by connecting to ourselves waits
  // forever when loopback is down).
  ::shutdown(page.listener_.get(), SHUT_RDWR);
  if (page.thread_.joinable()) page.thread_.join();
}

void InstallPage::accept_loop() {
  set_thread_name("Veldrune install page");
  install_thread_signal_stack();
  while (!stop_.load()) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection && errno != EINTR && errno != ECONNABORTED) break;
  }
}

}  // namespace veldrune
