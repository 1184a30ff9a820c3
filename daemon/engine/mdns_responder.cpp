#include "daemon/engine/mdns_responder.hpp"

namespace veldrune {

std::string mdns_label(std::string_view machine_name) {
  std::string label;
  for (char c : machine_name) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    label += keep ? lower : '-';
  }
  auto first = label.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return label.substr(first, label.find_last_not_of('-') - first + 1);
}

std::string computer_specific_mdns_name(std::string_view machine_name) {
  return "veldrune-" + mdns_label(machine_name) + ".local";
}

std::expected<std::unique_ptr<MdnsResponder>, std::string> MdnsResponder::start(
    const std::string&, Log) {
  return std::unexpected("The name responder is not built yet.");
}

}  // namespace veldrune
