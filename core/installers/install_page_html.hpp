// The install page a browser on the local network sees, and the install script it offers:
// the visitor's system read from its user agent picks the offer, every outside text is
// escaped, and every file link names a file of the signed installer list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/installers/installer_manifest.hpp"

namespace veldrune {

enum class VisitorSystem { mobile, windows, macos, linux, other };

VisitorSystem visitor_system(std::string_view user_agent);
// "aarch64", "arm64" or "ARM" in the user agent.
bool is_arm_visitor(std::string_view user_agent);

// One Linux download button, in the order the page shows them; the first is the primary one.
struct LinuxOffer {
  std::string label;  // "Ubuntu, Debian, Mint", ...
  const InstallerEntry* entry;
};
// deb, rpm, flatpak (each when the list has it), the kind that suits the visitor first.
std::vector<LinuxOffer> linux_offers(const std::vector<InstallerEntry>& entries,
                                     std::string_view user_agent);

// The Microsoft Store product id of store.json: `store_id` when it is non-empty and only
// ASCII letters and digits.
std::optional<std::string> read_store_id(std::string_view store_json);

struct InstallPageView {
  std::string host;          // as the visitor reached the page
  std::string machine_name;  // this computer
  std::string user_agent;
  std::vector<InstallerEntry> entries;  // the signed list
  std::optional<std::string> store_id;
};

// "curl -fsSL http://{host}/install | sh".
std::string install_command(std::string_view host);
std::string render_install_page(const InstallPageView& view);

// The archives the install script downloads, by the system it runs on.
inline constexpr const char* kMacArchive = "veldrune-macos.tar.gz";
inline constexpr const char* kLinuxX64Archive = "veldrune-linux-x64.tar.gz";
inline constexpr const char* kLinuxArm64Archive = "veldrune-linux-arm64.tar.gz";

// The script with the placeholders __HOST__, __SHA256_MACOS__, __SHA256_LINUX_X64__ and
// __SHA256_LINUX_ARM64__.
std::string_view install_script_template();
// The install script for this host (a page_host text, safe inside single quotes), carrying the
// SHA-256 the signed list gives each archive it may download (an archive the list lacks is refused
// by the script).
std::string render_install_script(std::string_view host,
                                  const std::vector<InstallerEntry>& entries);

// The product icon (SVG).
std::string_view install_page_icon();

}  // namespace veldrune
