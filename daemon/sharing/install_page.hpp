// The install page that other computers on the local network install this program from,
// as the engine starts and stops it. This build opens its port and closes each connection:
// the page, the installers it hands out and its mDNS answers come with roll-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/unique_fd.hpp"

namespace veldrune {

inline constexpr const char* kNoInstallPagePort = "No free port for the install page.";

class InstallPage {
 public:
  ~InstallPage();
  std::uint16_t port() const { return port_; }

 private:
  friend std::expected<std::unique_ptr<InstallPage>, std::string> start_install_page(
      const std::string&, std::function<void(const std::string&)>, std::uint16_t);
  friend void stop_install_page(InstallPage&);
  void accept_loop();

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The responder answering mDNS questions for the page's host names.
struct InstallPageResponder {
  std::string host;  // "veldrune-{label}.local" or "veldrune.local"
  std::atomic<bool> stop{false};
};

// Binds port 80, else 54326 (or `first_port` when given, for tests), and starts the accept
// thread "Veldrune install page".
std::expected<std::unique_ptr<InstallPage>, std::string> start_install_page(
    const std::string& name, std::function<void(const std::string&)> log,
    std::uint16_t first_port = 80);
// Sets the stop flag, wakes the accept loop (shuts the socket down) and joins it.
void stop_install_page(InstallPage& page);
inline std::uint16_t install_page_port(const InstallPage& page) { return page.port(); }

}  // namespace veldrune
