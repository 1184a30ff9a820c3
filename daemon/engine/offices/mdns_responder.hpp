// Answers multicast DNS for the install page's name, so people on the network can open it as
// veldrune.local (or veldrune-<computer>.local when another computer answers for that name).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veldrune {

// The computer's name as one DNS label: lower case, every character other than a-z and 0-9
// made "-", with "-" trimmed from both ends ("Studio iMac #2" -> "studio-imac--2").
std::string mdns_label(std::string_view machine_name);
// "veldrune-<label>.local": the name used when "veldrune.local" is taken. A label too long for
// one DNS label is cut (and "-" trimmed again) so the name can always be answered for.
std::string computer_specific_mdns_name(std::string_view machine_name);

class MdnsResponder {
 public:
  using Log = std::function<void(const std::string&)>;

  // Opens the shared mDNS socket, probes whether "veldrune.local" is taken (about 1.2 s),
  // then answers for the chosen name and announces it twice ("[Rollout] Answering for {}" is
  // logged after the second), with this computer's LAN addresses as they are at each answer.
  // Fails with the OS error text when the socket cannot be opened, or joined to the group on
  // any of the LAN addresses.
  static std::expected<std::unique_ptr<MdnsResponder>, std::string> start(
      const std::string& machine_name, Log log);

  virtual ~MdnsResponder() = default;  // stops answering; returns within one receive time-out
  virtual const std::string& name() const = 0;

 protected:
  MdnsResponder() = default;
};

}  // namespace veldrune
