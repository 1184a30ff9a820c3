#include "tests/harness/input_files.hpp"

#include <fstream>
#include <sstream>

#include "core/config.hpp"
#include "core/files.hpp"
#include "core/input/input_packet.hpp"
#include "core/layout/screen_layout.hpp"
#include "core/peers/trust.hpp"

namespace veldrune::testing {

InputComputer prepare_input_computer(const ComputerFolders& folders, const std::string& node_id) {
  InputComputer out{folders, node_id, generate_identity()};
  Config config = Config::defaults();
  config.NodeId = node_id;
  config.MachineName = folders.name;
  save_config(config, folders.config_path);
  (void)write_file_atomic(identity_key_path(folders.data_dir), secret_key_text(*out.identity),
                          0600);
  return out;
}

void write_trusted(const InputComputer& at, const std::vector<const InputComputer*>& trusted) {
  std::vector<TrustedPeer> entries;
  for (const InputComputer* t : trusted) {
    entries.push_back(TrustedPeer{.node_id = t->node_id,
                                  .machine = t->folders.name,
                                  .key = t->identity->public_key_text(),
                                  .same_monitor = true});
  }
  (void)write_file_atomic(trusted_computers_path(at.folders.data_dir),
                          json_to_pretty_text(trusted_peers_json(entries)), 0600);
}

void write_layout(const InputComputer& at, const std::vector<const InputComputer*>& placed,
                  std::int64_t step_mm) {
  Layout layout;
  layout.version = utc_now_ticks();
  layout.author = at.node_id;
  std::int64_t x = 0;
  for (const InputComputer* p : placed) {
    layout.placements[p->node_id] = {x, 0, p->identity->public_key_text()};
    x += step_mm;
  }
  (void)save_screen_layout(layout, screen_layout_path(at.folders.data_dir));
}

std::vector<std::uint8_t> tagged_packet(const InputComputer& from, const InputComputer& to,
                                        const InputEvent& event, std::int64_t minute_offset) {
  auto key = input_pair_key(*from.identity, to.identity->public_key_text());
  InputBody body = encode_input_body(event);
  InputPacket packet =
      seal_input_packet(body, signin_packet_tag(*key, body, unix_minutes_now() + minute_offset));
  return {packet.begin(), packet.end()};
}

void append_script(const std::filesystem::path& script, const std::vector<std::string>& lines) {
  std::ofstream out(script, std::ios::app);
  for (const std::string& line : lines) out << line << '\n';
}

std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace veldrune::testing
