// The install page that other computers on the local network install this program from: a
// small HTTP server that answers only local addresses, offers the installers of the signed
// installer list that suit the visitor's system, hands out only files that match that list,
// and fetches a listed installer it does not carry into its cache on first request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/account/ed25519.hpp"
#include "core/installers/installer_cache.hpp"
#include "core/installers/page_request.hpp"
#include "core/net.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {

inline constexpr const char* kNoInstallPagePort = "No free port for the install page.";
inline constexpr std::uint16_t kInstallPageFallbackPort = 54326;
// Connections served at once; more are closed unanswered until one ends, so a flood of
// connections costs a few threads, never one per connection.
inline constexpr std::size_t kMaxPageConnections = 16;
// One address's share of them, so that its slow connections leave room for everyone else.
inline constexpr std::size_t kMaxPageConnectionsPerAddress = 4;
// A browser sends its whole request head at once: a connection that has not within this long
// only holds a place that others wait for.
inline constexpr std::chrono::milliseconds kRequestHeadLimit{5000};

struct InstallPageOptions {
  std::string machine_name;
  std::function<void(const std::string&)> log;
  std::uint16_t first_port = 80;  // then kInstallPageFallbackPort
  IpAddress listen_address = IpAddress::v4(0, 0, 0, 0);
  std::filesystem::path installers_dir;  // carried with this copy, read only
  std::filesystem::path cache_dir;       // downloads land here
  DownloadFunction download;             // empty: nothing is fetched
  std::string site_base;                 // the download site's installer folder, ending in "/"
  std::string site_name;                 // how log lines name the site
  Ed25519PublicKey key{};                // signs the installer list
  std::size_t max_connections = kMaxPageConnections;
  std::size_t max_per_address = kMaxPageConnectionsPerAddress;
  std::chrono::milliseconds request_limit = kRequestHeadLimit;  // for the whole request head
};

// What connections share: read-only settings and the download bookkeeping.
struct PageShared;

class InstallPage {
 public:
  ~InstallPage();
  std::uint16_t port() const { return port_; }

 private:
  friend std::expected<std::unique_ptr<InstallPage>, std::string> start_install_page(
      InstallPageOptions);
  friend void stop_install_page(InstallPage&);
  friend std::size_t requests_waiting_for_downloads(InstallPage&);
  void accept_loop();

  std::shared_ptr<PageShared> shared_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Binds `first_port`, else 54326, and starts the accept thread "Veldrune install page".
std::expected<std::unique_ptr<InstallPage>, std::string> start_install_page(
    InstallPageOptions options);
// Stops accepting, cuts the connections being served and waits briefly for them to end.
void stop_install_page(InstallPage& page);
inline std::uint16_t install_page_port(const InstallPage& page) { return page.port(); }

// How many requests wait for a download that another request started.
std::size_t requests_waiting_for_downloads(InstallPage& page);

// One answer of the page: an ordinary body, or an open file streamed after the head.
struct PageReply {
  std::string head;
  std::string body;
  UniqueFd file;
  std::uint64_t file_size = 0;
};
// The answer to one request from `peer` on a page at `port` (HEAD: the head alone).
PageReply answer_page_request(PageShared& shared, const PageRequest& request, const IpAddress& peer,
                              std::uint16_t port);
// The shared part of a page made from options, without a server (for tests of the answers).
std::shared_ptr<PageShared> make_page_shared(InstallPageOptions options);

}  // namespace veldrune
